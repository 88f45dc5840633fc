// Walking the active key's order: first, last, next, previous, and choosing
// the active key.
//
// The end of a pass is told by the position status, not by the result: a
// step past the last record reads the last record again and sets -1 (the
// first record and -2 backwards); -3 or -4 tell whether the key value stayed
// the same across a step.
//
// An index entry reached by a step must name a record: a number that holds
// none (or, in a fixed-length file, a freed unit) fails with code 364 rather
// than reading as "no record", which a walk would take for its end.
#include <cstring>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

using EndFn = int32_t (*)(BtIndex *, void *);

// The record at address, read for a step (address from the index, not 0).
int32_t read_entry_record(IsamDb *db, int32_t address, void *record, int16_t routine) {
  int32_t result = read_at_address(db, address, record);
  if (result < 0) return ISAM_FAIL(routine, ERR_PASSED_UP);
  if (address == 0 || result == 0) return ISAM_FAIL(routine, kEntryNamesNoRecord);
  if (is_fixed(db) && record != nullptr &&
      std::memcmp(serial_bytes(db->current_buffer), kDeletionMark, sizeof kDeletionMark) == 0) {
    return ISAM_FAIL(routine, kEntryNamesNoRecord);
  }
  return result;
}

int32_t go_to_end(IsamDb *db, void *record, EndFn end, int16_t status, int16_t routine) {
  uint8_t found[kKeyWorkSize];
  int32_t address = end(active_index(db), found);
  if (address < 0) return ISAM_FAIL(routine, ERR_PASSED_UP);
  db->position_status = status;
  if (address == 0) return 0;  // an empty index
  return read_entry_record(db, address, record, routine);
}

int32_t step(IsamDb *db, void *record, EndFn move, int16_t end_status, int16_t routine) {
  BtIndex *ix = active_index(db);
  // The key of the record being left is built from current_buffer: the
  // record last read. After a move that only positions (a delete, choosing
  // another key, a seek or goto without a buffer) that is still the record
  // read before it, not the entry the index stands on, so -3 and -4 tell
  // whether the value changed since the caller last saw a record.
  uint8_t left[kKeyWorkSize];
  std::memcpy(left, build_key(db, db->active_key, db->current_buffer),
              static_cast<size_t>(flen_key_length(ix)));
  uint8_t found[kKeyWorkSize];
  int32_t address = move(ix, found);
  if (address < 0) return ISAM_FAIL(routine, ERR_PASSED_UP);
  if (address == db->current_address) {
    db->position_status = end_status;
  } else {
    db->position_status =
        compare_key_values(ix, found, left) == 0 ? ISAM_POSITIONED : ISAM_KEY_CHANGED;
  }
  const int32_t result = read_entry_record(db, address, record, routine);
  // A walk forwards reads the record of the next entry next: what that read
  // will copy is asked into the caches now, while the caller works on this
  // one.
  if (move == bt_next && db->var_file != nullptr) vlen_prefetch(db->var_file, bt_next_hint(ix));
  return result;
}

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" int32_t isam_first(IsamDb *db, void *record) {
  if (db == nullptr) return ISAM_FAIL(kRoutineFirst, ERR_BAD_ARGUMENT);
  return go_to_end(db, record, bt_first, ISAM_AT_START, kRoutineFirst);
}

extern "C" int32_t isam_last(IsamDb *db, void *record) {
  if (db == nullptr) return ISAM_FAIL(kRoutinePrevLast, ERR_BAD_ARGUMENT);
  return go_to_end(db, record, bt_last, ISAM_AT_END, kRoutinePrevLast);
}

extern "C" int32_t isam_next(IsamDb *db, void *record) {
  if (db == nullptr) return ISAM_FAIL(kRoutineNext, ERR_BAD_ARGUMENT);
  if (db->current_address == 0) return isam_first(db, record);
  return step(db, record, bt_next, ISAM_AT_END, kRoutineNext);
}

extern "C" int32_t isam_prev(IsamDb *db, void *record) {
  if (db == nullptr) return ISAM_FAIL(kRoutinePrevLast, ERR_BAD_ARGUMENT);
  if (db->current_address == 0) return isam_last(db, record);
  return step(db, record, bt_prev, ISAM_AT_START, kRoutinePrevLast);
}

extern "C" int16_t isam_select_key(IsamDb *db, int16_t key) {
  if (db == nullptr) return ISAM_FAIL(kRoutineSelectKey, ERR_BAD_ARGUMENT);
  if (key < 0 || key >= db->key_total) return ISAM_FAIL(kRoutineSelectKey, kBadKeyNumber);
  db->position_status = ISAM_POSITIONED;
  db->active_key = key;
  // The current record stays current, positioned only; the new index keeps
  // the position it was last left at.
  if (db->current_address != 0 && flen_record_count(db->index_slots[key]) > 0) {
    if (read_at_address(db, db->current_address, nullptr) < 0) {
      return ISAM_FAIL(kRoutineSelectKey, ERR_PASSED_UP);
    }
  }
  return 0;
}
