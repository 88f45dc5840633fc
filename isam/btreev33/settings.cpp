// Settings of the B-tree module: the one-time initialisation, the order given
// to the next index defined, the caller's comparison routine, the node-size
// and duplicate queries and the access-mode check applied when a paged file
// is opened or its mode changes.
//
// Mode word bits that concern the B-tree: 0x0004 and 0x0008 make every node
// write go to disk at once (0x0008 also keeps the header status clean);
// 0x8000 is direct mode after an unclean close, in which node writes go to
// disk at once as well; 0x0002 is read-only.
#include <algorithm>

#include "isam/btreev33/internal.h"

namespace {

constexpr int16_t kRoutineAccessMode = 201;
constexpr int16_t kRoutineOrder = 212;
constexpr int16_t kRoutineDuplicates = 229;
constexpr int16_t kDefaultOrder = BT_DEFAULT_ORDER;

struct Settings {
  int16_t order = kDefaultOrder;
  BtCompareFn compare = nullptr;
  bool initialised = false;
};

Settings settings;

uint16_t header16(const FlenFile *f, int off) {
  return isam::get_u16(f->header + off);
}

// In direct mode a data file shared with other openers may not change its
// mode while one of them holds an entry of the lock table.
bool some_lock_is_held(const FlenFile *file) {
  const uint16_t used = std::min<uint16_t>(header16(file, FLEN_H_LOCK_COUNT), FLEN_LOCK_ENTRIES);
  for (uint16_t i = 0; i < used; ++i) {
    const uint8_t *entry = file->header + FLEN_H_LOCKS + i * FLEN_LOCK_ENTRY_SIZE;
    if (isam::get_u32(entry) != 0 && isam::get_u16(entry + 4) != 0) return true;
  }
  return false;
}

}  // namespace

// The pending entry's key buffer is part of the tree operations' working
// area, which points it at its buffer itself; here the module is only marked
// initialised, once per program.
extern "C" int16_t bt_init(void) {
  settings.initialised = true;
  return 0;
}

// Callers pass 0 (query) or 1..12; a negative order is refused like one
// above 12, leaving the setting unchanged.
extern "C" int16_t bt_order(int16_t order) {
  if (order == 0) return settings.order;
  if (order < BT_MIN_ORDER || order > BT_MAX_ORDER) return BT_FAIL(kRoutineOrder, ERR_BAD_ARGUMENT);
  settings.order = order;
  return order;
}

extern "C" int16_t bt_node_size(BtIndex *ix) {
  return static_cast<int16_t>(header16(ix, FLEN_H_RECORD_LENGTH));
}

extern "C" int16_t bt_allows_duplicates(BtIndex *ix) {
  if (header16(ix, FLEN_H_KIND) == FLEN_KIND_DATA) {
    return BT_FAIL(kRoutineDuplicates, ERR_BAD_ARGUMENT);
  }
  return static_cast<int16_t>(header16(ix, FLEN_H_DUPLICATES));
}

extern "C" BtCompareFn bt_compare_hook(BtCompareFn fn) {
  if (fn != nullptr) settings.compare = fn;
  return settings.compare;
}

extern "C" int32_t bt_access_mode(FlenFile *file, uint16_t mode) {
  if (file == nullptr || file->primary == nullptr) {
    return BT_FAIL(kRoutineAccessMode, ERR_BAD_ARGUMENT);
  }
  FlenFile *slot0 = file->primary;
  if (mode == 0) return slot0->mode;
  const uint16_t m = static_cast<uint16_t>((mode & ~FLEN_MODE_RECOVERY) | FLEN_MODE_OPEN);
  const bool data = header16(file, FLEN_H_KIND) == FLEN_KIND_DATA;
  if (!data && flen_flush_pages(slot0) != 0) return BT_FAIL(kRoutineAccessMode, ERR_PASSED_UP);
  if ((slot0->mode & FLEN_MODE_RECOVERY) != 0) {
    if (data && static_cast<int16_t>(header16(file, FLEN_H_OPENERS)) > 1 &&
        some_lock_is_held(file)) {
      return BT_FAIL(kRoutineAccessMode, ERR_LOCKS_HELD);
    }
    if (header16(slot0, FLEN_H_EXCLUSIVE) == 0) return 0;
    return BT_FAIL(kRoutineAccessMode, ERR_EXCLUSIVE);
  }
  slot0->mode =
      static_cast<uint16_t>(m | ((m & FLEN_MODE_WRITE_CLEAN) != 0 ? FLEN_MODE_WRITE_THROUGH : 0));
  return slot0->mode;
}
