// Finding records by key: the seven seek modes and looking a value up in
// any index without moving the handle.
//
// A seek builds the active key from the caller's record (serial 0, or the
// largest serial for mode 2 so that it lands after every duplicate), lands
// on the first entry not below it, and compares the values (without serial)
// in index order: negative when the entry found lies after the search key,
// zero when equal, positive when the search ran past the last entry.
//
//   mode  negative        zero            positive
//   1     found           entry before    none
//   2     none            entry after     found
//   3     found           found           entry before
//   4     none            found           found
//   5     none            found           none
//   6, 7  found           found           found       (6 searches the inverted key)
//
// "entry before/after" is none when the step stays on the same entry. Modes
// 1 to 7 are ISAM_SEEK_BEFORE to ISAM_SEEK_NOT_BELOW in isam/isamv3.h; bit
// 0x40 of the mode (ISAM_SEEK_POSITION_ONLY) positions without reading the
// record.
#include <cstring>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

constexpr uint32_t kLargestSerial = 0x7FFFFFFF;

// The neighbour of the entry found, or 0 when the step stays on it.
int32_t neighbour(BtIndex *ix, int32_t found, bool before) {
  uint8_t key[kKeyWorkSize];
  int32_t address = before ? bt_prev(ix, key) : bt_next(ix, key);
  if (address < 0) return -1;
  return address == found ? 0 : address;
}

// The address the mode asks for, 0 for none, -1 on failure.
int32_t choose(uint16_t mode, int comparison, BtIndex *ix, int32_t found) {
  switch (mode) {
    case ISAM_SEEK_BEFORE:
      if (comparison < 0) return found;
      return comparison == 0 ? neighbour(ix, found, true) : 0;
    case ISAM_SEEK_AFTER:
      if (comparison > 0) return found;
      return comparison == 0 ? neighbour(ix, found, false) : 0;
    case ISAM_SEEK_AT_OR_BEFORE:
      return comparison <= 0 ? found : neighbour(ix, found, true);
    case ISAM_SEEK_AT_OR_AFTER:
      return comparison >= 0 ? found : 0;
    case ISAM_SEEK_EQUAL:
      return comparison == 0 ? found : 0;
    default:
      return found;
  }
}

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" int32_t isam_seek(IsamDb *db, void *record, uint16_t mode) {
  if (db == nullptr || record == nullptr) return ISAM_FAIL(kRoutineSeek, ERR_BAD_ARGUMENT);
  clear_position(db);  // a search that finds nothing leaves no current record
  bool position_only = (mode & ISAM_SEEK_POSITION_ONLY) != 0;
  auto base = static_cast<uint16_t>(mode & ~ISAM_SEEK_POSITION_ONLY);
  if (base < ISAM_SEEK_BEFORE || base > ISAM_SEEK_NOT_BELOW)
    return ISAM_FAIL(kRoutineSeek, ERR_BAD_ARGUMENT);
  if (buffer_capacity(record) < static_cast<uint32_t>(key_extent(db, db->active_key))) {
    return ISAM_FAIL(kRoutineSeek, ERR_BAD_ARGUMENT);
  }
  put_u32(serial_bytes(record), base == ISAM_SEEK_AFTER ? kLargestSerial : 0);

  BtIndex *ix = active_index(db);
  auto length = static_cast<size_t>(flen_key_length(ix));
  uint8_t search[kKeyWorkSize];
  std::memcpy(search, build_key(db, db->active_key, static_cast<uint8_t *>(record)), length);
  if (base == ISAM_SEEK_INVERTED) {
    for (size_t i = 0; i < length; ++i) search[i] = static_cast<uint8_t>(~search[i]);
  }
  uint8_t found_key[kKeyWorkSize];
  int32_t found = base == ISAM_SEEK_AFTER ? bt_locate(ix, search, found_key, 1)
                                          : bt_find_ge(ix, search, found_key);
  if (found < 0) return ISAM_FAIL(kRoutineSeek, ERR_PASSED_UP);
  if (found == 0) return 0;  // empty index

  int comparison = compare_key_values(ix, search, found_key) * slot_direction(ix);
  int32_t address = choose(base, comparison, ix, found);
  if (address < 0) return ISAM_FAIL(kRoutineSeek, ERR_PASSED_UP);
  if (address == 0) return 0;
  db->position_status = ISAM_POSITIONED;
  int32_t result = read_at_address(db, address, position_only ? nullptr : record);
  if (result < 0) return ISAM_FAIL(kRoutineSeek, ERR_PASSED_UP);
  return result;
}

extern "C" int32_t isam_find(IsamDb *db, void *record) {
  return isam_seek(db, record, ISAM_SEEK_EQUAL);
}

extern "C" int32_t isam_find_ge(IsamDb *db, void *record) {
  return isam_seek(db, record, ISAM_SEEK_NOT_BELOW);
}

extern "C" int32_t isam_key_address(IsamDb *db, int16_t key, const void *value) {
  if (db == nullptr || value == nullptr || key < 0 || key >= db->key_total) return 0;
  BtIndex *ix = db->index_slots[key];
  bool active = key == db->active_key;
  BtPosition saved;
  if (active) bt_save_position(ix, &saved);
  uint8_t search[kKeyWorkSize] = {};
  auto value_length = static_cast<size_t>(ix->compared_length - ix->user_offset);
  std::memcpy(search + ix->user_offset, value, value_length);
  uint8_t found_key[kKeyWorkSize];
  int32_t address = bt_find_ge(ix, search, found_key);
  if (address > 0 && compare_key_values(ix, search, found_key) != 0) address = 0;
  if (active) bt_restore_position(ix, &saved);
  return address;
}
