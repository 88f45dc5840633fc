// Record operations by record number: new, write, delete, read, and the
// store's user header. The block in use is drawn in isam/vlen3.h.
//
// A write puts the new image in place before the map entry names it, and
// gives the old block up only after that, so a failure part way never leaves
// an entry naming a block that is also on the delete heap.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

using namespace vlen3;

namespace {

bool number_given_out(const VlenFile &f, int32_t number) {
  return number > 0 && static_cast<uint32_t>(number) <= highest(f);
}

int16_t write_through(VlenFile &f) {
  if (!(f.mode & VLEN_MODE_WRITE_CLEAN)) return 0;
  return vlen_flush(&f);
}

// Checks that an entry with data names a block of its own size.
int16_t check_entry(Handle &h, const MapEntry &e, int16_t routine) {
  if (entry_damaged(h, e)) return VLEN_FAIL(routine, kCodeDamaged);
  return check_block_word(h, e, routine);
}

}  // namespace

extern "C" int32_t vlen_new_record(VlenFile *file) {
  if (!handle_ok(file)) return -1;
  if (file->mode & VLEN_MODE_READ_ONLY) return 0;
  Handle &h = handle_of(*file);
  const uint32_t top = highest(*file);
  uint32_t n = 0;
  if (take_number(h, n) != 0) return VLEN_FAIL(kRoutineNewRecord, 0);
  if (mark_changed(*file) != 0 || write_through(*file) != 0) {
    // The caller gets no number, so none may stay given out: it would
    // count as a live record that no one can write or delete.
    const ErrorStatus failure = error_status;
    if (n > top) {
      set_h32(*file, VLEN_H_HIGHEST, top);
    } else {
      free_number(h, n, MapEntry{});
    }
    error_status = failure;
    return VLEN_FAIL(kRoutineNewRecord, 0);
  }
  return static_cast<int32_t>(n);
}

extern "C" int32_t vlen_write(VlenFile *file, int32_t number, const void *data, uint16_t length) {
  if (!handle_ok(file)) return -1;
  VlenFile &f = *file;
  if (f.mode & VLEN_MODE_READ_ONLY) return 0;
  Handle &h = handle_of(f);
  const uint32_t entry_length = uint32_t{length} + 2;
  if (entry_length > max_block(f)) return VLEN_FAIL(kRoutineWrite, kCodeTooLong);
  // Only a number given out, or the next one, has a place in the map.
  if (number < 1 || static_cast<uint32_t>(number) > highest(f) + 1ull ||
      (data == nullptr && length > 0)) {
    return VLEN_FAIL(kRoutineWrite, ERR_BAD_ARGUMENT);
  }
  const auto n = static_cast<uint32_t>(number);
  if (mark_changed(f) != 0) return VLEN_FAIL(kRoutineWrite, 0);

  MapEntry old;
  if (read_entry(f, n, old) != 0) return VLEN_FAIL(kRoutineWrite, ERR_SHORT_READ);
  // An entry with a link and no data is a freed number inside the chain:
  // writing it would cut the chain.
  if (old.length == 0 && old.link != 0) return VLEN_FAIL(kRoutineWrite, ERR_BAD_ARGUMENT);
  if (old.length != 0 && check_entry(h, old, kRoutineWrite) != 0) return -1;

  // A new length of the same block size keeps the block: giving it up and
  // taking one of that size again would hand back this very block.
  const uint32_t s = block_size(f, entry_length);
  const bool in_place = old.length != 0 && block_size(f, old.length) == s;
  uint32_t o = old.link;
  bool appended = false;
  if (!in_place && take_block(h, entry_length, o, appended) != 0) {
    return VLEN_FAIL(kRoutineWrite, 0);
  }

  uint8_t *image = h.scratch;
  isam::put_u16(image, static_cast<uint16_t>(s));
  if (length > 0) std::memcpy(image + 2, data, length);
  std::memset(image + 2 + length, 0, s - entry_length);
  const int32_t put = plat_write_at(f.store_fd, o, image, s);
  // Half a block in place leaves the record neither old nor new; a block
  // just taken is not named by anything yet.
  if (in_place) note_partial_write(f, put, s);
  if (put != static_cast<int32_t>(s)) {
    if (appended) undo_append(h, o);
    return VLEN_FAIL(kRoutineWrite, err_write_code(put));
  }
  if (!(in_place && old.length == entry_length)) {
    if (replace_entry(f, n, old, MapEntry{o, static_cast<uint16_t>(entry_length)}) != 0) {
      if (appended) undo_append(h, o);
      return VLEN_FAIL(kRoutineWrite, 0);
    }
  }
  if (old.length != 0 && !in_place && free_block(h, old.link, old.length) != 0) {
    return VLEN_FAIL(kRoutineWrite, 0);
  }
  if (write_through(f) != 0) return VLEN_FAIL(kRoutineWrite, 0);
  return length;
}

extern "C" int32_t vlen_delete(VlenFile *file, int32_t number) {
  if (!handle_ok(file)) return -1;
  VlenFile &f = *file;
  if (f.mode & VLEN_MODE_READ_ONLY) return 0;
  if (!number_given_out(f, number)) return 0;
  Handle &h = handle_of(f);
  const auto n = static_cast<uint32_t>(number);
  if (mark_changed(f) != 0) return VLEN_FAIL(kRoutineDelete, 0);

  MapEntry e;
  if (read_entry(f, n, e) != 0) return VLEN_FAIL(kRoutineDelete, ERR_SHORT_READ);
  if (e.length == 0) return 0;
  if (check_entry(h, e, kRoutineDelete) != 0) return -1;
  // The number is freed first: should freeing the block fail, the block is
  // lost to the heap but no entry names it.
  if (free_number(h, n, e) != 0) return VLEN_FAIL(kRoutineDelete, 0);
  if (free_block(h, e.link, e.length) != 0) return VLEN_FAIL(kRoutineDelete, 0);
  if (write_through(f) != 0) return VLEN_FAIL(kRoutineDelete, 0);
  return e.length - 2;
}

extern "C" int32_t vlen_read(VlenFile *file, int32_t number, void *buffer, uint16_t max) {
  if (!handle_ok(file)) return -1;
  VlenFile &f = *file;
  if (!number_given_out(f, number)) return 0;
  Handle &h = handle_of(f);
  MapEntry e;
  if (read_entry(f, static_cast<uint32_t>(number), e) != 0) return VLEN_FAIL(kRoutineRead, 0);
  if (e.length == 0) return 0;
  if (entry_damaged(h, e)) return VLEN_FAIL(kRoutineRead, kCodeDamaged);
  if (buffer == nullptr) return e.length;

  uint32_t count = e.length - 2u;
  if (max != 0 && max < count) count = max;
  // The size word comes along in the same transfer and must match the
  // entry; the scratch block holds max_block bytes, and count + 2 <= e.length.
  const int32_t got = plat_read_at(f.store_fd, e.link, h.scratch, count + 2);
  if (got != static_cast<int32_t>(count + 2)) return VLEN_FAIL(kRoutineRead, err_read_code(got));
  if (isam::get_u16(h.scratch) != block_size(f, e.length)) {
    return VLEN_FAIL(kRoutineRead, kCodeDamaged);
  }
  std::memcpy(buffer, h.scratch + 2, count);
  return static_cast<int32_t>(count);
}

extern "C" void vlen_prefetch(VlenFile *file, int32_t number) {
  if (file == nullptr || file->self != file || !number_given_out(*file, number)) return;
  VlenFile &f = *file;
  Handle &h = handle_of(f);
  const auto n = static_cast<uint32_t>(number);
  // The entry as the handle holds it (looked at without counting as a use),
  // else as the mapping of the map file shows it, with the run a read of it
  // will copy.
  uint8_t entry[kEntrySize];
  bool known = false;
  if (const EntryCache::Slot *s = h.entries.find(n)) {
    isam::put_u32(entry, s->link);
    isam::put_u16(entry + 4, s->length);
    known = true;
  } else if (const EntryPages::Page *p = h.pages.peek(n)) {
    std::memcpy(entry, p->bytes + size_t{kEntrySize} * (n - p->first), kEntrySize);
    known = true;
  } else {
    const uint32_t first = EntryPages::first_of(n);
    const uint32_t count = std::min(EntryPages::kEntries, highest(f) - first + 1);
    plat_prefetch(f.map_fd, static_cast<uint32_t>(entry_offset(f, first)), count * kEntrySize);
    known = plat_peek(f.map_fd, static_cast<uint32_t>(entry_offset(f, n)), entry, kEntrySize) != 0;
  }
  if (!known) return;
  const MapEntry e{isam::get_u32(entry), isam::get_u16(entry + 4)};
  if (e.length < 2 || entry_damaged(h, e)) return;
  plat_prefetch(f.store_fd, e.link, e.length);
}

extern "C" int32_t vlen_read_user_header(VlenFile *file, void *buffer) {
  if (!handle_ok(file)) return -1;
  if (buffer == nullptr) return VLEN_FAIL(kRoutineReadUserHeader, ERR_BAD_ARGUMENT);
  const uint16_t size = h16(*file, VLEN_H_USER_HEADER_SIZE);
  const int32_t got = plat_read_at(file->store_fd, kStoreHeaderSize, buffer, size);
  if (got != size) return VLEN_FAIL(kRoutineReadUserHeader, err_read_code(got));
  return size;
}

extern "C" int32_t vlen_write_user_header(VlenFile *file, const void *buffer) {
  if (!handle_ok(file)) return -1;
  if (buffer == nullptr) return VLEN_FAIL(kRoutineWriteUserHeader, ERR_BAD_ARGUMENT);
  const uint16_t size = h16(*file, VLEN_H_USER_HEADER_SIZE);
  const int32_t put = plat_write_at(file->store_fd, kStoreHeaderSize, buffer, size);
  if (put != size) return VLEN_FAIL(kRoutineWriteUserHeader, err_write_code(put));
  return size;
}
