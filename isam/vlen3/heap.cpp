// Store allocation: block sizes, the delete heap (one exact-size free list
// per block size, heads in the map file) and the freed record numbers. The
// freed block and the freed record number are drawn in isam/vlen3.h.
//
// Every link read from disk is checked before it is followed or stored: a
// block must lie in the store's block area, carry the deletion mark and an
// old length of its own size, and a chain must not point at itself. The
// header counters (heap_bytes, store_end, the freed-number fields) change
// only after the disk transfers of a step succeeded, so a failed step
// leaves lists and counts in agreement.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "isam/vlen3/internal.h"
#include "isam/vlen3_warning.h"
#include "platform/platform.h"

namespace vlen3 {

namespace {

int16_t write_head(VlenFile &f, uint32_t s, uint32_t value) {
  uint8_t b[4];
  isam::put_u32(b, value);
  const int32_t n = plat_write_at(f.map_fd, head_offset(f, s), b, sizeof b);
  note_partial_write(f, n, sizeof b);
  if (n == PLAT_SEEK_FAILED) return VLEN_FAIL(kRoutineHeadSeek, ERR_SEEK);
  if (n != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(kRoutineHeadWrite, ERR_SHORT_WRITE);
  return 0;
}

// Reads the freed image at o (a block of size s) and gives its chain link.
int16_t read_link(Handle &h, uint32_t o, uint32_t s, uint32_t &next) {
  next = 0;
  if (o == 0) return 0;
  uint8_t b[kFreedImageSize];
  const int32_t n = plat_read_at(h.file.store_fd, o, b, sizeof b);
  if (n != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(kRoutineLinkRead, err_read_code(n));
  const uint32_t link = isam::get_u32(b + kFreedLinkAt);
  const bool image_ok = freed_image_of_size(h.file, b, s);
  const bool link_ok = link == 0 || (link != o && block_in_store(h, link, s));
  if (!image_ok || !link_ok) return VLEN_FAIL(kRoutineLinkRead, kCodeDamaged);
  next = link;
  return 0;
}

int16_t write_freed_image(Handle &h, uint32_t o, uint16_t length, uint32_t next) {
  if (o == 0) return 0;
  uint8_t b[kFreedImageSize];
  isam::put_u16(b, length);
  std::memcpy(b + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark);
  isam::put_u32(b + kFreedLinkAt, next);
  // Half an image does no harm: the block goes on its list (the head write)
  // only after the image is whole.
  const int32_t n = plat_write_at(h.file.store_fd, o, b, sizeof b);
  if (n != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(kRoutineImageWrite, err_write_code(n));
  return 0;
}

void warn_on_stdout(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

VlenWarningSink warning_sink = warn_on_stdout;

void warn_heap_count() {
  warning_sink("Weirdness has occurred in delete heap count\n\n\a");
}

}  // namespace

bool freed_image_of_size(const VlenFile &f, const uint8_t *image, uint32_t s) {
  const uint16_t old_length = isam::get_u16(image);
  return std::memcmp(image + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark) ==
             0 &&
         old_length >= 2 && old_length <= max_block(f) && block_size(f, old_length) == s;
}

int16_t read_head(VlenFile &f, uint32_t s, uint32_t &head) {
  head = 0;
  uint8_t b[4];
  const int32_t n = plat_read_at(f.map_fd, head_offset(f, s), b, sizeof b);
  if (n == PLAT_SEEK_FAILED) return VLEN_FAIL(kRoutineHeadSeek, ERR_SEEK);
  if (n != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(kRoutineHeadRead, ERR_SEEK);
  head = isam::get_u32(b);
  return 0;
}

int16_t take_block(Handle &h, uint32_t length, uint32_t &offset, bool &appended) {
  VlenFile &f = h.file;
  const uint32_t s = block_size(f, length);
  if (heap_bytes(f) != 0) {
    uint32_t head = 0;
    if (read_head(f, s, head) != 0) return -1;
    if (head != 0) {
      if (!block_in_store(h, head, s)) return VLEN_FAIL(kRoutineHeadRead, kCodeDamaged);
      uint32_t next = 0;
      if (read_link(h, head, s, next) != 0) return -1;
      if (write_head(f, s, next) != 0) return -1;
      if (heap_bytes(f) < static_cast<int32_t>(s)) warn_heap_count();
      set_heap_bytes(f, static_cast<int32_t>(static_cast<uint32_t>(heap_bytes(f)) - s));
      offset = head;
      appended = false;
      return 0;
    }
  }
  const uint32_t end = store_end(f);
  if (uint64_t{end} + s > std::numeric_limits<uint32_t>::max()) {
    return VLEN_FAIL(kRoutineWrite, kCodeFull);
  }
  set_h32(f, VLEN_H_STORE_END, end + s);
  offset = end;
  appended = true;
  return 0;
}

void undo_append(Handle &h, uint32_t offset) {
  set_h32(h.file, VLEN_H_STORE_END, offset);
}

int16_t free_block(Handle &h, uint32_t o, uint16_t length) {
  VlenFile &f = h.file;
  const uint32_t s = block_size(f, length);
  uint32_t head = 0;
  if (read_head(f, s, head) != 0) return -1;
  // A head at o itself would make the list a loop (the block freed twice).
  if (head != 0 && (head == o || !block_in_store(h, head, s))) {
    return VLEN_FAIL(kRoutineHeadRead, kCodeDamaged);
  }
  if (write_freed_image(h, o, length, head) != 0) return -1;
  if (write_head(f, s, o) != 0) return -1;
  set_heap_bytes(f, static_cast<int32_t>(static_cast<uint32_t>(heap_bytes(f)) + s));
  return 0;
}

int16_t check_block_word(Handle &h, const MapEntry &e, int16_t routine) {
  uint8_t b[2];
  const int32_t n = plat_read_at(h.file.store_fd, e.link, b, sizeof b);
  if (n != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(routine, err_read_code(n));
  if (isam::get_u16(b) != block_size(h.file, e.length)) return VLEN_FAIL(routine, kCodeDamaged);
  return 0;
}

int16_t take_number(Handle &h, uint32_t &n) {
  VlenFile &f = h.file;
  const uint32_t head = h32(f, VLEN_H_FREE_NUMBER_HEAD);
  const uint32_t count = h32(f, VLEN_H_FREE_NUMBERS);
  if (head == 0) {
    if (write_entry(f, highest(f) + 1, MapEntry{}) != 0) return -1;
    n = highest(f);
    return 0;
  }
  if (head > highest(f) || count == 0) return VLEN_FAIL(kRoutineNewRecord, kCodeDamaged);
  MapEntry e;
  if (read_entry(f, head, e) != 0) return -1;
  // A freed number carries no data; its link ends the chain exactly when
  // the count says this is the last one.
  if (e.length != 0 || e.link > highest(f) || e.link == head || (e.link == 0) != (count == 1)) {
    return VLEN_FAIL(kRoutineNewRecord, kCodeDamaged);
  }
  if (replace_entry(f, head, e, MapEntry{}) != 0) return -1;
  set_h32(f, VLEN_H_FREE_NUMBER_HEAD, e.link);
  set_h32(f, VLEN_H_FREE_NUMBERS, count - 1);
  n = head;
  return 0;
}

int16_t free_number(Handle &h, uint32_t n, const MapEntry &old) {
  VlenFile &f = h.file;
  if (replace_entry(f, n, old, MapEntry{h32(f, VLEN_H_FREE_NUMBER_HEAD), 0}) != 0) return -1;
  set_h32(f, VLEN_H_FREE_NUMBER_HEAD, n);
  set_h32(f, VLEN_H_FREE_NUMBERS, h32(f, VLEN_H_FREE_NUMBERS) + 1);
  return 0;
}

}  // namespace vlen3

extern "C" void vlen_set_warning_sink(VlenWarningSink sink) {
  vlen3::warning_sink = sink != nullptr ? sink : vlen3::warn_on_stdout;
}
