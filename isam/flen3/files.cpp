// Creating, opening, flushing and closing paged files, defining index slots,
// and the module's list of open index slots through which the pools of all
// open index files are found.
//
// A header read from disk is untrusted: after the first slot is read, its
// kind, slot_count and slots_used (and a data file's record_length) must
// describe a valid file before they size the handle array; after the whole
// header area is read, every defined index slot must have a key length,
// order and page size the B-tree can hold. A header that fails these checks
// fails the open with code 144.
#include <cstdlib>
#include <cstring>

#include "isam/btreev33.h"
#include "isam/flen3/internal.h"
#include "platform/platform.h"

namespace flen {

ModuleState state;

namespace {

// ---- the list of open index slots ----

bool list_append(FlenFile *slot) {
  OpenSlots &l = state.open;
  if (l.count == l.capacity) {
    const uint32_t capacity = l.capacity == 0 ? 16 : l.capacity * 2;
    auto *grown = static_cast<FlenFile **>(std::realloc(l.slots, capacity * sizeof(FlenFile *)));
    if (grown == nullptr) return false;
    l.slots = grown;
    l.capacity = capacity;
  }
  l.slots[l.count++] = slot;
  return true;
}

void list_remove(FlenFile *slot) {
  OpenSlots &l = state.open;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < l.count; ++i) {
    if (l.slots[i] != slot) l.slots[kept++] = l.slots[i];
  }
  l.count = kept;
  if (l.count == 0) {
    std::free(l.slots);
    l = OpenSlots{};
  }
}

// ---- the slot handle array (routine 117) ----

// One array of handles and one header block of slots x 250 bytes, zeroed;
// slot i's header points at its piece of the block.
FlenFile *allocate_slots(uint16_t slots) {
  auto *array = static_cast<FlenFile *>(std::calloc(slots, sizeof(FlenFile)));
  if (array == nullptr) {
    FLEN_FAIL(kRoutineSlotArray, ERR_NO_MEMORY);
    return nullptr;
  }
  auto *block = static_cast<uint8_t *>(std::calloc(slots, FLEN_SLOT_SIZE));
  if (block == nullptr) {
    std::free(array);
    FLEN_FAIL(kRoutineSlotArray, ERR_NO_MEMORY);
    return nullptr;
  }
  for (uint16_t i = 0; i < slots; ++i) {
    array[i].header = block + static_cast<size_t>(i) * FLEN_SLOT_SIZE;
    array[i].fd = -1;
  }
  array[0].primary = &array[0];
  put16(&array[0], FLEN_H_SLOT_COUNT, slots);
  return array;
}

void free_slots(FlenFile *slot0) {
  std::free(slot0->header);
  std::free(slot0);
}

// Releases everything the open slots of an index file hold (pools, key
// buffers, their places in the open-slot list and in the shared pool),
// without writing anything.
void release_index_slots(FlenFile *slot0) {
  pool_forget_file(slot0);
  const uint16_t slots = slot_total(slot0);
  for (uint16_t i = 0; i < slots; ++i) {
    FlenFile *s = &slot0[i];
    if (s->self != s) continue;
    pool_release_slot(s);
    std::free(s->current_key);
    s->current_key = nullptr;
    list_remove(s);
    s->self = nullptr;
  }
  pool_release_shared_if_unused();
}

// Gives up a file whose open or create failed: releases the slots, closes
// the platform file and frees the handles. Nothing is written.
void abandon(FlenFile *slot0) {
  if (!is_data_file(slot0)) release_index_slots(slot0);
  if (slot0->fd >= 0) plat_close(slot0->fd);
  free_slots(slot0);
}

// ---- opening a slot (routine 119, two failures under 103) ----

int16_t open_slot(FlenFile *slot, uint16_t mode) {
  FlenFile *slot0 = slot->primary;
  const uint16_t key_length = get16(slot, FLEN_H_KEY_LENGTH);
  const uint16_t kind = get16(slot, FLEN_H_KIND);
  const bool duplicates = get16(slot, FLEN_H_DUPLICATES) != 0;
  const bool record_kind = (kind & 0x10) != 0;
  auto *key = static_cast<uint8_t *>(std::calloc(key_length == 0 ? 1 : key_length, 1));
  if (key == nullptr) return FLEN_FAIL(kRoutineOpenSlot, ERR_NO_MEMORY);

  slot->depth = 0;
  std::memset(slot->path, 0, sizeof slot->path);
  slot->current_key = key;
  slot->compared_length =
      static_cast<int16_t>(duplicates && !record_kind ? key_length - 4 : key_length);
  slot->user_offset = static_cast<int16_t>(duplicates && record_kind ? 4 : 0);
  slot->max_entries = static_cast<int16_t>(2 * get16(slot, FLEN_H_ORDER));
  slot->position_invalid = 0;
  slot->pool = nullptr;
  slot->pool_count = nullptr;
  slot->pool_kind = 0;

  const uint32_t area = static_cast<uint32_t>(get16(slot0, FLEN_H_SLOT_COUNT)) * FLEN_SLOT_SIZE;
  slot0->counter = get16(slot0, FLEN_H_UPDATE_COUNT);
  slot->self = slot;
  slot0->mode = mode;
  slot->header_bytes = area;
  put32(slot0, FLEN_H_HEADER_AREA, area);

  if (!list_append(slot)) {
    std::free(key);
    slot->current_key = nullptr;
    slot->self = nullptr;
    return FLEN_FAIL(kRoutineOpen, ERR_NO_MEMORY);
  }
  if (flen_set_buffers(slot, 0, 0) != 0) {
    pool_release_slot(slot);
    std::free(key);
    slot->current_key = nullptr;
    list_remove(slot);
    slot->self = nullptr;
    pool_release_shared_if_unused();
    return FLEN_FAIL(kRoutineOpen, kCodePoolSetUp);
  }
  return 0;
}

// Whether a flush or close has anything to write. A damaged file always
// has: its header on disk may still say clean although nothing of the file
// itself changed (its records moved on without it).
bool needs_write_back(const FlenFile *slot0) {
  return (slot0->mode & FLEN_MODE_READ_ONLY) == 0 &&
         (get16(slot0, FLEN_H_STATUS) != FLEN_STATUS_CLEAN || slot0->damaged != 0);
}

// Writes the pooled pages and then the header area: with 42, or with 38
// for a file that a failed change left out of step with its header (it is
// not marked clean, so the next open finds it not closed cleanly).
int16_t write_back(FlenFile *slot0) {
  if (!is_data_file(slot0)) {
    for (uint32_t i = 0; i < state.open.count; ++i) {
      FlenFile *s = state.open.slots[i];
      if (s->pool == nullptr) continue;
      if (pool_write_back(s->pool, *s->pool_count, true) != 0) {
        return FLEN_FAIL(kRoutineFlush, 0);
      }
    }
  }
  const uint16_t status = slot0->damaged != 0 ? FLEN_STATUS_CHANGED : FLEN_STATUS_CLEAN;
  if (header_write(slot0, status) != 0) return FLEN_FAIL(kRoutineFlush, 0);
  // A bulk build's held writes go down now, the header last.
  if (plat_write_held(slot0->fd) != 0) return FLEN_FAIL(kRoutineFlush, ERR_SHORT_WRITE);
  return 0;
}

int16_t create_data_file(FlenFile *slot0, int16_t length, int16_t user_header_size) {
  const uint16_t user_size = static_cast<uint16_t>(user_header_size);
  put32(slot0, FLEN_H_HEADER_AREA, FLEN_SLOT_SIZE);
  put32(slot0, FLEN_H_SLOTS_USED, 1);
  put32(slot0, FLEN_H_END_OFFSET, FLEN_SLOT_SIZE + user_size);
  put16(slot0, FLEN_H_USER_HEADER_SIZE, user_size);
  put16(slot0, FLEN_H_SLOT_COUNT, 1);
  put16(slot0, FLEN_H_KIND, FLEN_KIND_DATA);
  put16(slot0, FLEN_H_RECORD_LENGTH, static_cast<uint16_t>(length));
  slot0->header_bytes = FLEN_SLOT_SIZE;
  slot0->mode = 1;
  slot0->self = slot0;
  if (header_write(slot0, FLEN_STATUS_CLEAN) != 0) {
    return FLEN_FAIL(kRoutineCreate, kCodeHeaderWrite);
  }
  if (user_size != 0) {
    void *zeros = std::calloc(user_size, 1);
    if (zeros == nullptr) return FLEN_FAIL(kRoutineCreate, ERR_NO_MEMORY);
    const int32_t put = flen_write_user_header(slot0, zeros);
    std::free(zeros);
    if (put != user_size) return FLEN_FAIL(kRoutineCreate, kCodeUserHeaderWrite);
  }
  return 0;
}

}  // namespace

}  // namespace flen

using namespace flen;

extern "C" int16_t flen_create(const char *path, int16_t length, int16_t kind,
                               int16_t user_header_size, int16_t slots) {
  if (bt_init() != 0) return FLEN_FAIL(kRoutineCreate, 0);
  if (path == nullptr) return FLEN_FAIL(kRoutineCreate, ERR_BAD_ARGUMENT);
  if (plat_exists(path)) return FLEN_FAIL(kRoutineCreate, ERR_EXISTS);
  const bool data = (kind & 0x0F) == FLEN_KIND_DATA;
  // A data record of under 9 bytes cannot be freed later (flen_free says so);
  // an index file needs 1..255 slots.
  if (data && (length < 1 || user_header_size < 0)) {
    return FLEN_FAIL(kRoutineCreate, ERR_BAD_ARGUMENT);
  }
  if (!data && (slots < 1 || slots > static_cast<int16_t>(kMaxSlots))) {
    return FLEN_FAIL(kRoutineCreate, ERR_BAD_ARGUMENT);
  }
  FlenFile *slot0 = allocate_slots(data ? 1 : static_cast<uint16_t>(slots));
  if (slot0 == nullptr) return FLEN_FAIL(kRoutineCreate, kCodeSlotArray);

  const int created = plat_create(path);
  if (created < 0) {
    free_slots(slot0);
    return FLEN_FAIL(kRoutineCreate, ERR_CREATE);
  }
  if (plat_close(created) != 0) {
    free_slots(slot0);
    return FLEN_FAIL(kRoutineCreate, ERR_CLOSE);
  }
  slot0->fd = plat_open(path);
  if (slot0->fd < 0) {
    free_slots(slot0);
    return FLEN_FAIL(kRoutineCreate, ERR_OPEN);
  }
  put32(slot0, FLEN_H_MAGIC, FLEN_MAGIC);

  if (data) {
    if (create_data_file(slot0, length, user_header_size) != 0) {
      abandon(slot0);
      return -1;
    }
    const int closed = plat_close(slot0->fd);
    free_slots(slot0);
    if (closed != 0) return FLEN_FAIL(kRoutineCreate, ERR_CLOSE);
    return 0;
  }

  put16(slot0, FLEN_H_SLOT_COUNT, static_cast<uint16_t>(slots));
  slot0->mode = 1;
  if (flen_add_index(slot0, length, kind) < 0) {
    abandon(slot0);
    return FLEN_FAIL(kRoutineCreate, 0);
  }
  if (flen_close(slot0) != 0) {
    // A close that failed before releasing anything leaves the handles to us.
    if (slot0->self == slot0) abandon(slot0);
    return FLEN_FAIL(kRoutineCreate, 0);
  }
  return 0;
}

extern "C" FlenFile *flen_open(const char *path, uint16_t mode) {
  if (bt_init() != 0) {
    FLEN_FAIL(kRoutineOpen, 0);
    return nullptr;
  }
  if (path == nullptr || !plat_exists(path)) {
    FLEN_FAIL(kRoutineOpen, kCodeMissing);
    return nullptr;
  }
  mode = static_cast<uint16_t>((mode & ~FLEN_MODE_RECOVERY) | FLEN_MODE_OPEN);
  // A read-only open also serves a write-protected file.
  const int fd = (mode & FLEN_MODE_READ_ONLY) != 0 ? plat_open_reading(path) : plat_open(path);
  if (fd < 0) {
    FLEN_FAIL(kRoutineOpen, ERR_OPEN);
    return nullptr;
  }
  uint8_t first[FLEN_SLOT_SIZE];
  if (plat_read_at(fd, 0, first, FLEN_SLOT_SIZE) != FLEN_SLOT_SIZE) {
    plat_close(fd);
    FLEN_FAIL(kRoutineOpen, kCodeHeaderTooShort);
    return nullptr;
  }
  if (isam::get_u32(first + FLEN_H_MAGIC) != FLEN_MAGIC) FLEN_FAIL(kRoutineOpen, ERR_BAD_MAGIC);
  if (!first_slot_is_valid(first)) {
    plat_close(fd);
    FLEN_FAIL(kRoutineOpen, kCodeInvalidHeader);
    return nullptr;
  }
  const uint16_t kind = isam::get_u16(first + FLEN_H_KIND);
  const bool data = kind == FLEN_KIND_DATA;
  const uint16_t slots = data ? 1 : isam::get_u16(first + FLEN_H_SLOT_COUNT);

  FlenFile *slot0 = allocate_slots(slots);
  if (slot0 == nullptr) {
    plat_close(fd);
    FLEN_FAIL(kRoutineOpen, kCodeHandleAllocation);
    return nullptr;
  }
  slot0->fd = fd;
  put16(slot0, FLEN_H_KIND, kind);
  slot0->mode = mode;
  // Until the area read below is checked, the block may not match the array:
  // the values checked above are put back before the handles are given up.
  auto give_up = [&](int16_t code, int line) {
    put16(slot0, FLEN_H_KIND, kind);
    put16(slot0, FLEN_H_SLOT_COUNT, slots);
    abandon(slot0);
    err_set(ERR_PATH_FLEN3, kRoutineOpen, code, static_cast<int16_t>(line));
  };
  if (header_read(slot0) != 0) {
    give_up(kCodeHeaderArea, __LINE__);
    return nullptr;
  }
  // The area was read again: it must still describe the file checked above.
  if (!header_area_is_valid(slot0->header) || get16(slot0, FLEN_H_KIND) != kind ||
      slot_total(slot0) != slots) {
    give_up(kCodeInvalidHeader, __LINE__);
    return nullptr;
  }
  if (get16(slot0, FLEN_H_STATUS) != FLEN_STATUS_CLEAN) {
    mode = FLEN_MODE_RECOVERY | FLEN_MODE_READ_ONLY;
    FLEN_FAIL(kRoutineOpen, kCodeNotClean);
  }
  slot0->mode = mode;

  if (data) {
    // The counter is loaded as an index slot's open loads it, so the next
    // header write continues the count on disk instead of restarting it.
    slot0->counter = get16(slot0, FLEN_H_UPDATE_COUNT);
    slot0->self = slot0;
    slot0->header_bytes = FLEN_SLOT_SIZE;
  } else {
    const uint32_t used = get32(slot0, FLEN_H_SLOTS_USED);
    for (uint32_t i = 0; i < used; ++i) {
      slot0[i].fd = fd;
      slot0[i].primary = slot0;
      if (open_slot(&slot0[i], mode) != 0) {
        abandon(slot0);
        FLEN_FAIL(kRoutineOpen, 0);
        return nullptr;
      }
    }
  }
  if (bt_access_mode(slot0, mode) == -1) {
    abandon(slot0);
    FLEN_FAIL(kRoutineOpen, 0);
    return nullptr;
  }
  if ((mode & (FLEN_MODE_BULK | FLEN_MODE_READ_ONLY)) == FLEN_MODE_BULK &&
      plat_hold_writes(fd, data ? kBulkDataBudget : kBulkIndexBudget) != 0) {
    abandon(slot0);
    FLEN_FAIL(kRoutineOpen, ERR_NO_MEMORY);
    return nullptr;
  }
  return slot0;
}

extern "C" int16_t flen_flush(FlenFile *file) {
  if (file == nullptr || file->primary == nullptr) {
    return FLEN_FAIL(kRoutineFlush, ERR_BAD_ARGUMENT);
  }
  FlenFile *slot0 = file->primary;
  if (!needs_write_back(slot0)) {
    return plat_write_held(slot0->fd) == 0 ? 0 : FLEN_FAIL(kRoutineFlush, ERR_SHORT_WRITE);
  }
  if (write_back(slot0) != 0) return -1;
  // Everything is written, but the header says 38: the flush did not leave
  // the file clean.
  if (slot0->damaged != 0) return FLEN_FAIL(kRoutineFlush, kCodeDamagedFile);
  return 0;
}

extern "C" int16_t flen_close_for_good(FlenFile *file) {
  if (file == nullptr || file->primary != file) return FLEN_FAIL(kRoutineClose, ERR_BAD_ARGUMENT);
  if (needs_write_back(file) && write_back(file) != 0) {
    FLEN_FAIL(kRoutineClose, 0);
    abandon(file);
    return -1;
  }
  return flen_close(file);
}

extern "C" int16_t flen_close(FlenFile *file) {
  if (file == nullptr || file->primary != file) return FLEN_FAIL(kRoutineClose, ERR_BAD_ARGUMENT);
  // A damaged file is closed like any other once everything is written; its
  // header then says 38, and the failure that damaged it was reported when
  // it happened.
  if (needs_write_back(file) && write_back(file) != 0) return FLEN_FAIL(kRoutineClose, 0);
  if (is_data_file(file)) {
    const int closed = plat_close(file->fd);
    free_slots(file);
    if (closed != 0) return FLEN_FAIL(kRoutineClose, ERR_CLOSE);
    return 0;
  }
  release_index_slots(file);
  // The handles are gone either way; a failed close is recorded, not returned.
  if (plat_close(file->fd) != 0) FLEN_FAIL(kRoutineClose, ERR_CLOSE);
  free_slots(file);
  return 0;
}

extern "C" int16_t flen_add_index(FlenFile *file, int16_t key_length, int16_t key_kind) {
  if (file == nullptr || file->primary != file) {
    return FLEN_FAIL(kRoutineAddIndex, kCodeNotSlotZero);
  }
  FlenFile *slot0 = file;
  if ((slot0->mode & FLEN_MODE_READ_ONLY) != 0) return FLEN_FAIL(kRoutineAddIndex, ERR_READ_ONLY);
  const uint32_t used = get32(slot0, FLEN_H_SLOTS_USED);
  if (is_data_file(slot0) || used >= get16(slot0, FLEN_H_SLOT_COUNT)) {
    return FLEN_FAIL(kRoutineAddIndex, kCodeAllSlotsDefined);
  }
  uint16_t kind = static_cast<uint16_t>(key_kind);
  const bool duplicates = (kind & 0x80) != 0;
  kind = static_cast<uint16_t>(kind & ~0x80);
  if (key_length + (duplicates ? 4 : 0) > BT_MAX_KEY) {
    return FLEN_FAIL(kRoutineAddIndex, kCodeKeyTooLong);
  }
  const int16_t direction = (kind & 0x40) != 0 ? -1 : 1;
  kind = static_cast<uint16_t>(kind & ~0x40);
  if (kind == 2) return FLEN_FAIL(kRoutineAddIndex, kCodeKeyKind2);
  // Kind 6 marks a data file; an index slot must not carry it.
  if (kind == FLEN_KIND_DATA) return FLEN_FAIL(kRoutineAddIndex, ERR_BAD_ARGUMENT);
  key_length = flen_index_key_length(key_length, key_kind);
  // A key of no bytes, or a duplicate key without room for its discriminator.
  if (key_length < 1 || (duplicates && key_length < 5)) {
    return FLEN_FAIL(kRoutineAddIndex, ERR_BAD_ARGUMENT);
  }

  const int16_t order = bt_order(0);
  FlenFile *slot = &slot0[used];
  if (used > 0) std::memset(slot->header, 0, FLEN_SLOT_SIZE);
  slot->primary = slot0;
  slot->fd = slot0->fd;
  put32(slot, FLEN_H_IN_USE, 0);
  put32(slot, FLEN_H_KEY_COUNT, 0);
  put32(slot, FLEN_H_SERIAL, 0);
  put16(slot, FLEN_H_DUPLICATES, duplicates ? 1 : 0);
  put16(slot, FLEN_H_DIRECTION, static_cast<uint16_t>(direction));
  put16(slot, FLEN_H_KEY_LENGTH, static_cast<uint16_t>(key_length));
  put16(slot, FLEN_H_KIND, kind);
  put16(slot, FLEN_H_ORDER, static_cast<uint16_t>(order));
  put32(slot, FLEN_H_END_OFFSET,
        used == 0 ? static_cast<uint32_t>(get16(slot0, FLEN_H_SLOT_COUNT)) * FLEN_SLOT_SIZE : 0);
  put16(slot, FLEN_H_RECORD_LENGTH, static_cast<uint16_t>(flen_page_size(order, key_length)));
  put16(slot0, FLEN_H_STATUS, FLEN_STATUS_CHANGED);
  if (open_slot(slot, slot0->mode) != 0) return FLEN_FAIL(kRoutineAddIndex, 0);
  put32(slot0, FLEN_H_SLOTS_USED, used + 1);
  return static_cast<int16_t>(used);
}

extern "C" int16_t flen_index_key_length(int16_t key_length, int16_t key_kind) {
  const bool duplicates = (key_kind & 0x80) != 0;
  const auto kind = static_cast<uint16_t>(key_kind & ~(0x80 | 0x40));
  if (kind == 3) key_length = 2;
  if (kind == 4) key_length = 4;
  if (duplicates && (kind & 0x10) == 0) key_length = static_cast<int16_t>(key_length + 4);
  return key_length;
}

extern "C" int16_t flen_drop_slots(FlenFile *file, int16_t keep) {
  if (file == nullptr || file->primary != file || is_data_file(file)) {
    return FLEN_FAIL(kRoutineAddIndex, kCodeNotSlotZero);
  }
  FlenFile *slot0 = file;
  if ((slot0->mode & FLEN_MODE_READ_ONLY) != 0) return FLEN_FAIL(kRoutineAddIndex, ERR_READ_ONLY);
  const uint32_t used = get32(slot0, FLEN_H_SLOTS_USED);
  if (keep < 1 || static_cast<uint32_t>(keep) > used) {
    return FLEN_FAIL(kRoutineAddIndex, ERR_BAD_ARGUMENT);
  }
  for (uint32_t i = used; i-- > static_cast<uint32_t>(keep);) {
    FlenFile *s = &slot0[i];
    if (s->self == s) {
      pool_forget_slot(s);
      pool_release_slot(s);
      std::free(s->current_key);
      s->current_key = nullptr;
      list_remove(s);
      s->self = nullptr;
    }
    std::memset(s->header, 0, FLEN_SLOT_SIZE);
  }
  put32(slot0, FLEN_H_SLOTS_USED, static_cast<uint32_t>(keep));
  put16(slot0, FLEN_H_STATUS, FLEN_STATUS_CHANGED);
  return 0;
}

extern "C" void flen_mark_before_add(const FlenFile *file, FlenAddMark *mark) {
  std::memcpy(mark->slot0, file->header, FLEN_SLOT_SIZE);
}

extern "C" FlenFile *flen_take_back_index(FlenFile *file, const char *path, int16_t slot,
                                          const FlenAddMark *mark) {
  if (file == nullptr || path == nullptr || mark == nullptr || file->primary != file ||
      is_data_file(file) || slot < 0 || slot >= slot_total(file)) {
    FLEN_FAIL(kRoutineAddIndex, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  // The slot's nodes go to disk while the slot can still write them. A
  // write-back that fails leaves its page clean, so trying again reaches the
  // rest; any left over after that belong to a slot of record length 0 and
  // write nothing.
  constexpr int kFlushTries = 8;
  int tries = 0;
  while (flen_flush_pages(file) < 0 && ++tries < kFlushTries) continue;
  // The slot goes as any slot behind the ones in use goes; slot 0's fields
  // the slot's pages moved (end_offset) go back to the mark.
  if (slot > 0 && flen_drop_slots(file, slot) < 0) return nullptr;
  const uint16_t update_count = get16(file, FLEN_H_UPDATE_COUNT);
  std::memcpy(file->header, mark->slot0, FLEN_SLOT_SIZE);
  put16(file, FLEN_H_UPDATE_COUNT, update_count);
  put16(file, FLEN_H_STATUS, FLEN_STATUS_CHANGED);  // so the flush writes it
  if (flen_flush(file) < 0) return nullptr;
  FlenFile *fresh = flen_open(path, file->mode);
  if (fresh == nullptr) return nullptr;
  flen_close(file);  // clean already: nothing is written, every slot is released
  return fresh;
}
