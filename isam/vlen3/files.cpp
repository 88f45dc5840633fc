// Creating, opening, flushing and closing a map and store pair, and the
// mode word.
//
// Status protocol: the map header on disk says 42 after create, flush and
// close; the first change after that rewrites it with 38. A pair found at 38
// was not closed cleanly: it opens read-only (mode word exactly 2) with code
// 435 recorded, so its records can still be read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

using namespace vlen3;

namespace {

// Creates path, closes it and opens it again for binary read and write.
int create_and_reopen(const std::string &path, int16_t &code) {
  const int made = plat_create(path.c_str());
  if (made < 0) {
    code = ERR_CREATE;
    return -1;
  }
  plat_close(made);
  const int fd = plat_open(path.c_str());
  if (fd < 0) code = ERR_OPEN;
  return fd;
}

void close_files(VlenFile &f) {
  if (f.store_fd >= 0) plat_close(f.store_fd);
  if (f.map_fd >= 0) plat_close(f.map_fd);
  f.store_fd = -1;
  f.map_fd = -1;
}

// Frees the handle and its files after a failed create or open.
int16_t give_up(Handle *h, int16_t routine, int16_t code, int line) {
  close_files(h->file);
  h->file.self = nullptr;
  delete h;
  return err_set(ERR_PATH_VLEN3, routine, code, static_cast<int16_t>(line));
}

// Writes `count` zero bytes at offset of fd, one transfer.
int32_t write_zeros(int fd, uint32_t offset, uint32_t count, bool &no_memory) {
  no_memory = false;
  uint8_t *zeros = new (std::nothrow) uint8_t[count == 0 ? 1 : count]();
  if (zeros == nullptr) {
    no_memory = true;
    return -1;
  }
  const int32_t n = plat_write_at(fd, offset, zeros, count);
  delete[] zeros;
  return n;
}

// The header write of a flush or close: with 42, or with 38 once a write
// went part way (the pair is not marked clean again while open).
int16_t write_back(VlenFile &f) {
  if (write_header(f, !handle_of(f).damaged) != 0) return -1;
  // A bulk build's held writes: the blocks before the entries that name
  // them, each file's header last.
  if (plat_write_held(f.store_fd) != 0 || plat_write_held(f.map_fd) != 0) {
    return VLEN_FAIL(kRoutineClose, ERR_SHORT_WRITE);
  }
  return 0;
}

}  // namespace

extern "C" int16_t vlen_create(const char *name, uint16_t min_block, uint16_t max_length,
                               uint16_t unit, uint16_t user_header_size) {
  if (name == nullptr) return VLEN_FAIL(kRoutineCreate, ERR_BAD_ARGUMENT);
  const std::string map_name = std::string(name) + ".mp";
  const std::string store_name = std::string(name) + ".st";
  // The store is refused as the map is: creating it would truncate a store
  // that still holds records (for instance one left under this name by an
  // interrupted rename).
  if (plat_exists(map_name.c_str()) || plat_exists(store_name.c_str()))
    return VLEN_FAIL(kRoutineCreate, ERR_EXISTS);

  // Arguments. A minimum block above the largest block there can be would
  // wrap the 16-bit sizes once rounded to the unit: refuse it before any
  // file is made.
  const uint16_t kept_min = min_block < kDefaultMinBlock ? kDefaultMinBlock : min_block;
  if (kept_min > kLargestMaxBlock) return VLEN_FAIL(kRoutineCreate, ERR_BAD_ARGUMENT);
  uint16_t max = static_cast<uint16_t>(max_length + 2u);
  if (max < kept_min || max > kLargestMaxBlock) max = kDefaultMaxBlock;
  const uint16_t u = (unit < 1 || unit > kLargestUnit) ? kDefaultUnit : unit;

  Handle *h = new (std::nothrow) Handle;
  if (h == nullptr) return VLEN_FAIL(kRoutineCreate, ERR_NO_MEMORY);
  VlenFile &f = h->file;
  f.map_fd = -1;
  f.store_fd = -1;
  f.self = &f;

  int16_t code = 0;
  f.map_fd = create_and_reopen(map_name, code);
  if (f.map_fd < 0) return give_up(h, kRoutineCreate, code, __LINE__);

  const uint16_t mb = vlen_create_min_block(min_block, unit);
  const uint16_t xb = static_cast<uint16_t>(block_size_of(mb, u, max));
  set_h32(f, VLEN_H_MAGIC, VLEN_MAGIC);
  set_h16(f, VLEN_H_MIN_BLOCK, mb);
  set_h16(f, VLEN_H_MAX_BLOCK, xb);
  set_h16(f, VLEN_H_UNIT, u);
  set_h32(f, VLEN_H_MAP_BASE, map_base_of(mb, xb, u));

  f.store_fd = create_and_reopen(store_name, code);
  if (f.store_fd < 0) return give_up(h, kRoutineCreate, code, __LINE__);

  uint8_t copy[kStoreHeaderSize];
  isam::put_u16(copy + 0, mb);
  isam::put_u16(copy + 2, xb);
  isam::put_u16(copy + 4, u);
  const int32_t wrote = plat_write_at(f.store_fd, 0, copy, sizeof copy);
  if (wrote != static_cast<int32_t>(sizeof copy)) {
    return give_up(h, kRoutineCreate, err_write_code(wrote), __LINE__);
  }

  // The user header starts as zeros. A size of 0 finds no buffer to write
  // from, and both that and a short write count as a memory failure.
  if (user_header_size == 0) return give_up(h, kRoutineCreate, ERR_NO_MEMORY, __LINE__);
  bool no_memory = false;
  const int32_t user = write_zeros(f.store_fd, kStoreHeaderSize, user_header_size, no_memory);
  if (no_memory || user != user_header_size) {
    return give_up(h, kRoutineCreate, ERR_NO_MEMORY, __LINE__);
  }
  set_h16(f, VLEN_H_USER_HEADER_SIZE, user_header_size);
  set_h32(f, VLEN_H_STORE_END, kStoreHeaderSize + uint32_t{user_header_size});

  const uint32_t heads_bytes = 4u * head_count_of(mb, xb, u);
  const int32_t heads = write_zeros(f.map_fd, VLEN_HEADER_SIZE, heads_bytes, no_memory);
  if (no_memory) return give_up(h, kRoutineCreate, ERR_NO_MEMORY, __LINE__);
  if (heads == PLAT_SEEK_FAILED) return give_up(h, kRoutineCreate, ERR_SEEK, __LINE__);
  if (heads != static_cast<int32_t>(heads_bytes)) {
    return give_up(h, kRoutineCreate, kCodeHeads, __LINE__);
  }

  if (write_header(f, true) != 0) return give_up(h, kRoutineCreate, 0, __LINE__);

  const int store_closed = plat_close(f.store_fd);
  const int map_closed = plat_close(f.map_fd);
  f.store_fd = -1;
  f.map_fd = -1;
  f.self = nullptr;
  delete h;
  if (store_closed != 0 || map_closed != 0) return VLEN_FAIL(kRoutineCreate, ERR_CLOSE);
  return 0;
}

extern "C" VlenFile *vlen_open(const char *name, uint16_t mode) {
  if (name == nullptr) {
    VLEN_FAIL(kRoutineOpen, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  const std::string map_name = std::string(name) + ".mp";
  const std::string store_name = std::string(name) + ".st";
  Handle *h = new (std::nothrow) Handle;
  if (h == nullptr) {
    VLEN_FAIL(kRoutineOpen, ERR_NO_MEMORY);
    return nullptr;
  }
  VlenFile &f = h->file;
  f.store_fd = -1;
  // A read-only open also serves a write-protected pair.
  const bool reading = (mode & VLEN_MODE_READ_ONLY) != 0;
  f.map_fd = reading ? plat_open_reading(map_name.c_str()) : plat_open(map_name.c_str());
  if (f.map_fd < 0) {
    give_up(h, kRoutineOpen, kCodeMapOpen, __LINE__);
    return nullptr;
  }
  f.mode = 1;
  if (read_header(f.map_fd, f.header) != 0) {
    give_up(h, kRoutineOpen, ERR_SHORT_READ, __LINE__);
    return nullptr;
  }
  if (h32(f, VLEN_H_MAGIC) != VLEN_MAGIC) VLEN_FAIL(kRoutineOpen, ERR_BAD_MAGIC);
  const bool damaged = h16(f, VLEN_H_STATUS) != VLEN_STATUS_CLEAN;
  if (damaged) VLEN_FAIL(kRoutineOpen, kCodeUnclean);

  f.self = &f;
  f.store_fd = reading ? plat_open_reading(store_name.c_str()) : plat_open(store_name.c_str());
  if (f.store_fd < 0) {
    give_up(h, kRoutineOpen, kCodeStoreOpen, __LINE__);
    return nullptr;
  }

  // Nothing in the header is used before it is known to describe a pair.
  uint8_t copy[kStoreHeaderSize] = {};
  const int32_t got = plat_read_at(f.store_fd, 0, copy, sizeof copy);
  if (got == PLAT_SEEK_FAILED || got == PLAT_IO_ERROR) {
    give_up(h, kRoutineOpen, err_read_code(got), __LINE__);
    return nullptr;
  }
  if (got != static_cast<int32_t>(sizeof copy)) {
    give_up(h, kRoutineOpen, kCodeStoreMismatch, __LINE__);
    return nullptr;
  }
  const int64_t store_size = plat_size(f.store_fd);
  const int16_t problem = header_problem(f.header, copy, plat_size(f.map_fd), store_size);
  if (problem != 0) {
    give_up(h, kRoutineOpen, problem, __LINE__);
    return nullptr;
  }
  h->store_size_at_open =
      static_cast<uint32_t>(std::min<int64_t>(store_size, std::numeric_limits<uint32_t>::max()));

  h->scratch_size = max_block(f);
  h->scratch = new (std::nothrow) uint8_t[h->scratch_size];
  if (h->scratch == nullptr) {
    give_up(h, kRoutineOpen, ERR_NO_MEMORY, __LINE__);
    return nullptr;
  }

  if (damaged) {
    f.mode = VLEN_MODE_READ_ONLY;
    return &f;
  }
  if ((mode & (VLEN_MODE_BULK | VLEN_MODE_READ_ONLY)) == VLEN_MODE_BULK &&
      (plat_hold_writes(f.store_fd, kBulkStoreBudget) != 0 ||
       plat_hold_writes(f.map_fd, kBulkMapBudget) != 0)) {
    give_up(h, kRoutineOpen, ERR_NO_MEMORY, __LINE__);
    return nullptr;
  }
  vlen_set_mode(&f, mode);
  return &f;
}

extern "C" uint16_t vlen_set_mode(VlenFile *file, uint16_t mode) {
  if (file == nullptr) return 0;
  if (mode == 0) return file->mode;
  uint16_t m = static_cast<uint16_t>((mode & ~VLEN_MODE_RECOVERY) | VLEN_MODE_OPEN);
  if (mode & VLEN_MODE_WRITE_CLEAN) m |= VLEN_MODE_WRITE_THROUGH;
  file->mode = m;
  return m;
}

extern "C" int16_t vlen_flush(VlenFile *file) {
  if (!handle_ok(file)) return VLEN_FAIL(kRoutineClose, kCodeHandle);
  if (file->mode == VLEN_MODE_READ_ONLY || (file->mode & VLEN_MODE_RECOVERY)) return 0;
  if (write_back(*file) != 0) return VLEN_FAIL(kRoutineClose, 0);
  // The counters went out, but the header says 38: not clean.
  if (handle_of(*file).damaged) return VLEN_FAIL(kRoutineClose, kCodeDamagedPair);
  return 0;
}

extern "C" int16_t vlen_close(VlenFile *file) {
  if (!handle_ok(file)) return VLEN_FAIL(kRoutineClose, kCodeHandle);
  VlenFile &f = *file;
  int16_t result = 0;
  if (!(f.mode & VLEN_MODE_READ_ONLY)) {
    const int16_t openers = isam::get_i16(f.header + VLEN_H_OPENERS);
    if (openers < 2) {
      std::memset(f.header + VLEN_H_LOCKS, 0, VLEN_HEADER_SIZE - VLEN_H_LOCKS);
      set_h16(f, VLEN_H_LOCK_COUNT, 0);
    }
    isam::put_i16(f.header + VLEN_H_OPENERS, static_cast<int16_t>(openers - 1));
    set_h16(f, VLEN_H_EXCLUSIVE, 0);
    // The handle goes either way; a header that did not reach the disk
    // still makes the close fail. A damaged pair is closed with 38, its
    // failure having been reported when it happened.
    if (f.mode != VLEN_MODE_READ_ONLY && !(f.mode & VLEN_MODE_RECOVERY) && write_back(f) != 0) {
      result = -1;
    }
  }
  const int store_closed = plat_close(f.store_fd);
  const int map_closed = plat_close(f.map_fd);
  f.store_fd = -1;
  f.map_fd = -1;
  f.self = nullptr;
  delete &handle_of(f);
  if (store_closed != 0 || map_closed != 0) result = VLEN_FAIL(kRoutineClose, ERR_CLOSE);
  return result;
}

extern "C" int32_t vlen_record_count(VlenFile *file) {
  if (file == nullptr) return VLEN_FAIL(kRoutineHandle, kCodeHandle);
  return static_cast<int32_t>(highest(*file) - h32(*file, VLEN_H_FREE_NUMBERS));
}

extern "C" VlenInfo *vlen_info(VlenFile *file, VlenInfo *summary) {
  if (file == nullptr) {
    VLEN_FAIL(kRoutineHandle, kCodeHandle);
    return nullptr;
  }
  if (summary == nullptr) {
    // The caller releases an allocated summary with free().
    summary = static_cast<VlenInfo *>(std::calloc(1, sizeof(VlenInfo)));
    if (summary == nullptr) {
      VLEN_FAIL(kRoutineInfo, ERR_NO_MEMORY);
      return nullptr;
    }
  }
  const VlenFile &f = *file;
  summary->min_block = min_block(f);
  summary->max_block = max_block(f);
  summary->unit = unit(f);
  summary->highest = highest(f);
  summary->free_numbers = h32(f, VLEN_H_FREE_NUMBERS);
  summary->heap_bytes = heap_bytes(f);
  summary->store_end = store_end(f);
  summary->mode = f.mode;
  summary->lock_count = h16(f, VLEN_H_LOCK_COUNT);
  summary->openers = isam::get_i16(f.header + VLEN_H_OPENERS);
  return summary;
}

extern "C" uint16_t vlen_mode(VlenFile *file) {
  return file == nullptr ? 0 : file->mode;
}

extern "C" uint16_t vlen_min_block(const VlenFile *file) {
  return min_block(*file);
}

extern "C" uint16_t vlen_max_block(const VlenFile *file) {
  return max_block(*file);
}

extern "C" uint32_t vlen_highest(const VlenFile *file) {
  return highest(*file);
}

extern "C" uint16_t vlen_user_header_size(const VlenFile *file) {
  return h16(*file, VLEN_H_USER_HEADER_SIZE);
}

extern "C" uint64_t vlen_entry_offset(const VlenFile *file, uint32_t n) {
  return entry_offset(*file, n);
}

extern "C" uint32_t vlen_block_size(const VlenFile *file, uint32_t length) {
  return block_size(*file, length);
}

extern "C" uint32_t vlen_serial_counter(const VlenFile *file) {
  return h32(*file, VLEN_H_SERIAL);
}

extern "C" void vlen_set_serial_counter(VlenFile *file, uint32_t value) {
  set_h32(*file, VLEN_H_SERIAL, value);
}

extern "C" int16_t vlen_magic_matches(const void *bytes, uint32_t size) {
  if (bytes == nullptr || size < VLEN_H_MAGIC + 4u) return 0;
  return isam::get_u32(static_cast<const uint8_t *>(bytes) + VLEN_H_MAGIC) == VLEN_MAGIC ? 1 : 0;
}

extern "C" void vlen_header_fields(const VlenFile *file, VlenHeaderFields *fields) {
  const VlenFile &f = *file;
  fields->magic = h32(f, VLEN_H_MAGIC);
  fields->highest = h32(f, VLEN_H_HIGHEST);
  fields->free_number_head = h32(f, VLEN_H_FREE_NUMBER_HEAD);
  fields->free_numbers = h32(f, VLEN_H_FREE_NUMBERS);
  fields->store_end = h32(f, VLEN_H_STORE_END);
  fields->heap_bytes = isam::get_i32(f.header + VLEN_H_HEAP_BYTES);
  fields->status = h16(f, VLEN_H_STATUS);
  fields->min_block = h16(f, VLEN_H_MIN_BLOCK);
  fields->max_block = h16(f, VLEN_H_MAX_BLOCK);
  fields->unit = h16(f, VLEN_H_UNIT);
  fields->map_base = h32(f, VLEN_H_MAP_BASE);
  fields->user_header_size = h16(f, VLEN_H_USER_HEADER_SIZE);
  fields->serial = h32(f, VLEN_H_SERIAL);
  fields->openers = isam::get_i16(f.header + VLEN_H_OPENERS);
  fields->exclusive = h16(f, VLEN_H_EXCLUSIVE);
  fields->lock_count = h16(f, VLEN_H_LOCK_COUNT);
}

extern "C" uint16_t vlen_status(const VlenFile *file) {
  return h16(*file, VLEN_H_STATUS);
}

extern "C" uint32_t vlen_next_serial(VlenFile *file) {
  const uint32_t serial = h32(*file, VLEN_H_SERIAL) + 1;
  set_h32(*file, VLEN_H_SERIAL, serial);
  return serial;
}
