// The key work area, keys built from records, and keeping every index in
// step with one record's change.
//
// Key work area (one for all handles):
//
//   off size content
//     0    4 the record's serial, for an index with duplicates
//     4  100 the key's segments, one after another
//
// A key of an index with duplicates starts at offset 0, so equal values
// still give distinct entries ordered by serial; any other key starts at 4.
#include <cstring>
#include <optional>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

uint8_t key_work_area[kKeyWorkSize];

// One index brought from old_key (null for an add) to new_key.
IndexChange update_index(BtIndex *ix, int32_t address, const uint8_t *old_key,
                         const uint8_t *new_key) {
  int32_t target = address;
  if (old_key != nullptr) {
    // Equal keys leave the index untouched, so only the indexes whose value
    // changed see any work.
    if (bt_compare_keys(ix, const_cast<uint8_t *>(old_key), new_key) == 0) {
      return IndexChange::kDone;
    }
    int32_t found = bt_find(ix, old_key);
    if (found <= 0 || found != address) {
      ISAM_FAIL(kRoutineMaintain, kOldKeyMissing);
      return IndexChange::kFailed;
    }
    int32_t removed = bt_delete(ix, nullptr);
    if (removed != found) {
      // Some other entry went: the index no longer matches the records.
      if (removed > 0) mark_damaged(ix);
      ISAM_FAIL(kRoutineMaintain, removed < 0 ? ERR_PASSED_UP : kOldKeyMissing);
      return IndexChange::kFailed;
    }
    target = found;
  }
  int32_t inserted = bt_insert(ix, new_key, target);
  if (inserted == target) return IndexChange::kDone;
  // A failed insertion is a failure, not a clash. The old entry is gone
  // already: it goes back, so that the index still holds the record.
  if (inserted < 0) {
    if (old_key != nullptr) {
      KeepError keep;
      if (bt_insert(ix, old_key, target) != target) mark_damaged(ix);
    }
    ISAM_FAIL(kRoutineMaintain, ERR_PASSED_UP);
    return IndexChange::kFailed;
  }
  if (old_key != nullptr && bt_insert(ix, old_key, target) != target) {
    ISAM_FAIL(kRoutineMaintain, kOldKeyNotRestored);
    return IndexChange::kFailed;
  }
  return IndexChange::kDuplicate;
}

}  // namespace

void mark_damaged(BtIndex *ix) {
  ix->primary->damaged = 1;
}

int16_t slot_direction(const BtIndex *ix) {
  return flen_direction(ix) < 0 ? -1 : 1;
}

const uint8_t *build_key(IsamDb *db, int16_t key, const uint8_t *user_record) {
  uint8_t *out = key_work_area + kSerialSize;
  for (const int16_t *segment = db->key_table[key]; segment[0] != kEndWord; segment += 2) {
    std::memcpy(out, user_record + segment[0], static_cast<size_t>(segment[1]));
    out += segment[1];
  }
  if (flen_key_kind(db->index_slots[key]) & ISAM_KEY_SERIAL_FIRST) {
    std::memcpy(key_work_area, user_record - kSerialSize, kSerialSize);
    return key_work_area;
  }
  return key_work_area + kSerialSize;
}

int16_t compare_key_values(BtIndex *ix, const uint8_t *a, const uint8_t *b) {
  auto length = static_cast<int16_t>(ix->compared_length - ix->user_offset);
  return bt_compare_values(length, static_cast<int16_t>(flen_key_kind(ix)), a + ix->user_offset,
                           b + ix->user_offset);
}

int32_t key_extent(const IsamDb *db, int16_t key) {
  int32_t extent = 0;
  for (const int16_t *segment = db->key_table[key]; segment[0] != kEndWord; segment += 2) {
    if (segment[0] + segment[1] > extent) extent = segment[0] + segment[1];
  }
  return extent;
}

int32_t keys_extent(const IsamDb *db) {
  int32_t extent = 0;
  for (int16_t k = 0; k < db->key_total; ++k) {
    int32_t e = key_extent(db, k);
    if (e > extent) extent = e;
  }
  return extent;
}

int16_t processing_order(const IsamDb *db, int16_t *order) {
  int16_t n = 0;
  // Indexes that can refuse a value first, the one carrying the position last.
  for (int16_t k = 0; k < db->key_total; ++k) {
    if (k != db->active_key && bt_allows_duplicates(db->index_slots[k]) == 0) order[n++] = k;
  }
  for (int16_t k = 0; k < db->key_total; ++k) {
    if (k != db->active_key && bt_allows_duplicates(db->index_slots[k]) != 0) order[n++] = k;
  }
  order[n++] = db->active_key;
  return n;
}

IndexChange maintain_indexes(IsamDb *db, int32_t address, const uint8_t *old_record,
                             const uint8_t *new_record) {
  int16_t order[kMaxKeys];
  int16_t count = processing_order(db, order);
  uint8_t old_keys[kMaxKeys][kKeyWorkSize];
  IndexChange outcome = IndexChange::kDone;
  int done = 0;
  for (; done < count; ++done) {
    int16_t k = order[done];
    BtIndex *ix = db->index_slots[k];
    const uint8_t *old_key = nullptr;
    if (old_record != nullptr) {
      std::memcpy(old_keys[done], build_key(db, k, old_record),
                  static_cast<size_t>(flen_key_length(ix)));
      old_key = old_keys[done];
    }
    outcome = update_index(ix, address, old_key, build_key(db, k, new_record));
    if (outcome != IndexChange::kDone) break;
  }
  if (outcome == IndexChange::kDone) return outcome;
  // A clash, or a failure: put back the indexes already changed, last one
  // first, so that every index holds the record as the data file does. An
  // index that cannot be put back is marked damaged: its file is then not
  // marked clean again.
  const bool clash = outcome == IndexChange::kDuplicate;
  std::optional<KeepError> keep;
  if (!clash) keep.emplace();
  bool undone = true;
  while (done-- > 0) {
    int16_t k = order[done];
    BtIndex *ix = db->index_slots[k];
    const uint8_t *new_key = build_key(db, k, new_record);
    if (old_record != nullptr) {
      if (update_index(ix, address, new_key, old_keys[done]) != IndexChange::kDone) {
        mark_damaged(ix);
        undone = false;
        if (clash) break;
      }
    } else {
      int32_t removed = bt_delete(ix, new_key);
      if (removed != address) {
        if (clash) ISAM_FAIL(kRoutineMaintain, removed < 0 ? ERR_PASSED_UP : kOldKeyMissing);
        mark_damaged(ix);
        undone = false;
        if (clash) break;
      }
    }
  }
  if (!clash || !undone) {
    keep.reset();
    ISAM_FAIL(kRoutineMaintain, ERR_PASSED_UP);
    return IndexChange::kFailed;
  }
  ISAM_FAIL(kRoutineMaintain, kDuplicateKey);
  return IndexChange::kDuplicate;
}

}  // namespace isam
