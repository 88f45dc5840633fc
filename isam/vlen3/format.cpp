// The map header and the map entries on disk: geometry rules, the header
// check made at open, header and entry transfers. The map file is drawn in
// isam/vlen3.h.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

namespace vlen3 {

uint32_t block_size_of(uint16_t min_block, uint16_t unit, uint32_t length) {
  if (length < min_block) return min_block;
  const uint32_t u = unit == 0 ? 1 : unit;
  return (length + u - 1) / u * u;
}

uint32_t map_base_of(uint16_t min_block, uint16_t max_block, uint16_t unit) {
  return VLEN_HEADER_SIZE + 4u * ((static_cast<uint32_t>(max_block) - min_block + 1) / unit + 1);
}

uint32_t head_count_of(uint16_t min_block, uint16_t max_block, uint16_t unit) {
  return (static_cast<uint32_t>(max_block) - min_block) / unit + 1;
}

int16_t header_problem(const uint8_t *header, const uint8_t *store_copy, int64_t map_size,
                       int64_t store_size) {
  using isam::get_u16;
  using isam::get_u32;
  const uint16_t unit = get_u16(header + VLEN_H_UNIT);
  const uint16_t min_block = get_u16(header + VLEN_H_MIN_BLOCK);
  const uint16_t max_block = get_u16(header + VLEN_H_MAX_BLOCK);
  if (unit < 1 || unit > kLargestUnit) return kCodeBadHeader;
  // vlen_create keeps both sizes multiples of the unit, min_block at least
  // the freed image, and neither above the largest size rounded to the unit.
  const uint32_t largest = kLargestMaxBlock + unit - 1u;
  if (min_block < kDefaultMinBlock || min_block % unit != 0 || min_block > largest) {
    return kCodeBadHeader;
  }
  if (max_block < min_block || max_block % unit != 0 || max_block > largest) {
    return kCodeBadHeader;
  }
  const uint32_t map_base = get_u32(header + VLEN_H_MAP_BASE);
  if (map_base != map_base_of(min_block, max_block, unit)) return kCodeBadHeader;

  const uint32_t first_block = kStoreHeaderSize + get_u16(header + VLEN_H_USER_HEADER_SIZE);
  if (get_u32(header + VLEN_H_STORE_END) < first_block) return kCodeBadHeader;

  // Every record number up to highest has its entry on disk, and the
  // freed-number chain cannot be longer than the numbers given out.
  const uint32_t highest = get_u32(header + VLEN_H_HIGHEST);
  const uint32_t free_head = get_u32(header + VLEN_H_FREE_NUMBER_HEAD);
  const uint32_t free_count = get_u32(header + VLEN_H_FREE_NUMBERS);
  if (highest > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return kCodeBadHeader;
  }
  if (free_count > highest || free_head > highest || (free_head == 0) != (free_count == 0)) {
    return kCodeBadHeader;
  }
  const uint64_t map_needed =
      highest == 0 ? VLEN_HEADER_SIZE + 4ull * head_count_of(min_block, max_block, unit)
                   : map_base + uint64_t{kEntrySize} * highest;
  if (map_needed > std::numeric_limits<uint32_t>::max()) return kCodeBadHeader;
  if (map_size < 0 || static_cast<uint64_t>(map_size) < map_needed) return kCodeBadHeader;

  if (get_u16(store_copy + 0) != min_block || get_u16(store_copy + 2) != max_block ||
      get_u16(store_copy + 4) != unit) {
    return kCodeStoreMismatch;
  }
  if (store_size < 0 || static_cast<uint64_t>(store_size) < first_block) {
    return kCodeStoreMismatch;
  }
  return 0;
}

bool block_in_store(const Handle &h, uint32_t o, uint32_t s) {
  const uint32_t limit = std::max(h.store_size_at_open, store_end(h.file));
  return o >= data_start(h.file) && o <= limit && s <= limit - o;
}

int16_t write_header(VlenFile &f, bool clean) {
  if (f.mode & VLEN_MODE_READ_ONLY) return 0;
  const uint16_t before = h16(f, VLEN_H_STATUS);
  set_h16(f, VLEN_H_STATUS, clean ? VLEN_STATUS_CLEAN : VLEN_STATUS_CHANGED);
  const int32_t n = plat_write_at(f.map_fd, 0, f.header, VLEN_HEADER_SIZE);
  if (n == VLEN_HEADER_SIZE) return 0;
  set_h16(f, VLEN_H_STATUS, before);
  return VLEN_FAIL(kRoutineHeaderWrite, err_write_code(n));
}

int16_t read_header(int fd, uint8_t *out) {
  const int32_t n = plat_read_at(fd, 0, out, VLEN_HEADER_SIZE);
  if (n == VLEN_HEADER_SIZE) return 0;
  return VLEN_FAIL(kRoutineHeaderRead, err_read_code(n));
}

int16_t mark_changed(VlenFile &f) {
  if (h16(f, VLEN_H_STATUS) != VLEN_STATUS_CLEAN || (f.mode & VLEN_MODE_RECOVERY)) return 0;
  return write_header(f, false);
}

uint64_t entry_offset(const VlenFile &f, uint32_t n) {
  return h32(f, VLEN_H_MAP_BASE) + uint64_t{kEntrySize} * (n - 1);
}

EntryPages::Page *EntryPages::to_fill(uint32_t first) {
  if (storage == nullptr) {
    storage = new (std::nothrow) uint8_t[size_t{kPages} * kBytes];
    if (storage == nullptr) return nullptr;
    for (int i = 0; i < kPages; ++i)
      pages[i].bytes = storage + size_t{kBytes} * static_cast<size_t>(i);
  }
  Page *victim = nullptr;
  for (Page &p : pages) {
    if (p.first == first) return &p;
    if (victim == nullptr || (victim->first != 0 && (p.first == 0 || p.used < victim->used))) {
      victim = &p;
    }
  }
  return victim;
}

void EntryPages::wrote(uint32_t n, const uint8_t *entry, bool in_full) {
  // Before the first read no page holds anything (a handle that only
  // writes, as a new database being filled, never reads a run).
  if (storage == nullptr) return;
  const uint32_t first = first_of(n);
  for (Page &p : pages) {
    if (p.first != first) continue;
    if (!in_full) {
      p.first = 0;
    } else if (n - first < p.count) {
      std::memcpy(p.bytes + size_t{kEntrySize} * (n - first), entry, kEntrySize);
    } else if (n - first == p.count) {
      std::memcpy(p.bytes + size_t{kEntrySize} * (n - first), entry, kEntrySize);
      ++p.count;
    }
  }
}

int16_t read_entry(VlenFile &f, uint32_t n, MapEntry &out) {
  out = MapEntry{};
  const uint32_t top = highest(f);
  if (n == 0 || n > top) return 0;
  Handle &h = handle_of(f);
  if (const EntryCache::Slot *s = h.entries.find(n)) {
    out.link = s->link;
    out.length = s->length;
    return 0;
  }
  uint8_t single[kEntrySize];
  const uint8_t *b;
  if (EntryPages::Page *p = h.pages.holding(n)) {
    b = p->bytes + size_t{kEntrySize} * (n - p->first);
  } else {
    // The run of entries from the start of n's page up to highest (the open
    // made sure all of them are in the file, at 32-bit offsets), or the
    // entry alone when there is no memory for pages.
    uint32_t first = n;
    uint32_t count = 1;
    uint8_t *into = single;
    p = h.pages.to_fill(EntryPages::first_of(n));
    if (p != nullptr) {
      p->first = 0;
      first = EntryPages::first_of(n);
      count = std::min(EntryPages::kEntries, top - first + 1);
      into = p->bytes;
    }
    const uint32_t wanted = count * kEntrySize;
    const int32_t got =
        plat_read_at(f.map_fd, static_cast<uint32_t>(entry_offset(f, first)), into, wanted);
    if (got == PLAT_SEEK_FAILED) return VLEN_FAIL(kRoutineEntrySeek, ERR_SEEK);
    // Fewer bytes than the entries up to highest take: the file is not what
    // its header says (or the read failed), whichever entry was asked for.
    if (got != static_cast<int32_t>(wanted)) return VLEN_FAIL(kRoutineEntryRead, ERR_SHORT_READ);
    if (p != nullptr) {
      p->first = first;
      p->count = count;
      p->used = ++h.pages.clock;
    }
    b = into + size_t{kEntrySize} * (n - first);
  }
  out.link = isam::get_u32(b);
  out.length = isam::get_u16(b + 4);
  h.entries.put(n, out.link, out.length);
  return 0;
}

int16_t write_entry(VlenFile &f, uint32_t n, const MapEntry &e) {
  const uint32_t top = highest(f);
  if (n == 0 || n > top + 1ull) return VLEN_FAIL(kRoutineEntryWrite, ERR_BAD_ARGUMENT);
  const uint64_t off = entry_offset(f, n);
  if (off + kEntrySize > std::numeric_limits<uint32_t>::max() ||
      n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return VLEN_FAIL(kRoutineEntryWrite, kCodeFull);
  }
  uint8_t b[kEntrySize];
  isam::put_u32(b, e.link);
  isam::put_u16(b + 4, e.length);
  handle_of(f).entries.drop(n);
  const int32_t put = plat_write_at(f.map_fd, static_cast<uint32_t>(off), b, sizeof b);
  handle_of(f).pages.wrote(n, b, put == static_cast<int32_t>(sizeof b));
  // Half an entry past highest is never read.
  if (n <= top) note_partial_write(f, put, sizeof b);
  if (put == PLAT_SEEK_FAILED) return VLEN_FAIL(kRoutineEntrySeek, ERR_SEEK);
  if (put != static_cast<int32_t>(sizeof b)) return VLEN_FAIL(kRoutineEntryWrite, ERR_SHORT_WRITE);
  if (n > top) set_h32(f, VLEN_H_HIGHEST, n);
  // The file now holds exactly these bytes: the next read of this entry (a
  // write right after the number was given out reads it at once) needs no
  // transfer.
  handle_of(f).entries.put(n, e.link, e.length);
  return 0;
}

int16_t replace_entry(VlenFile &f, uint32_t n, const MapEntry &old, const MapEntry &now) {
  Handle &h = handle_of(f);
  const bool damaged_before = h.damaged;
  if (write_entry(f, n, now) == 0) return 0;
  if (h.damaged && !damaged_before) {
    const ErrorStatus failure = error_status;
    if (write_entry(f, n, old) == 0) h.damaged = false;
    error_status = failure;
  }
  return -1;
}

bool entry_damaged(const Handle &h, const MapEntry &e) {
  if (e.length < 2 || e.length > max_block(h.file)) return true;
  return !block_in_store(h, e.link, block_size(h.file, e.length));
}

bool handle_ok(const VlenFile *f) {
  if (f != nullptr && f->self == f) return true;
  VLEN_FAIL(kRoutineHandle, kCodeHandle);
  return false;
}

}  // namespace vlen3
