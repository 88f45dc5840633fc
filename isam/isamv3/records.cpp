// Adding, rewriting and deleting records with every index kept in step.
//
// An add takes a record number, gives the record the next serial from the
// data file's header counter (a refused add still uses its serial), writes
// it, then inserts its keys; a key value already present in an index without
// duplicates undoes the keys inserted so far and gives the number back.
// An update changes only the indexes whose value changed and writes the
// record last; a record keeps the serial it was added with. A delete removes
// the data record first, then its entries, and leaves the handle on the
// record that followed it (positioned only).
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

constexpr int16_t kReadInFull = 2;
constexpr int kBlockLengthWord = 2;  // a store block's length word counts against its size

uint32_t next_serial(IsamDb *db) {
  return is_fixed(db) ? flen_next_serial(db->fixed_file) : vlen_next_serial(db->var_file);
}

// The update and delete preconditions: a current record, read in full.
int16_t check_current(const IsamDb *db, int16_t routine) {
  if (db->current_address == 0) return ISAM_FAIL(routine, kNoCurrentRecord);
  if (db->record_state != kReadInFull) return ISAM_FAIL(routine, kNotReadInFull);
  return 0;
}

// A variable-length record of length user bytes must lie in the caller's
// buffer, hold every key segment, and fit the store's largest block.
int16_t check_var_length(const IsamDb *db, const void *record, int16_t length, int16_t routine) {
  if (length < 0 || static_cast<uint32_t>(length) > buffer_capacity(record) ||
      length < keys_extent(db)) {
    return ISAM_FAIL(routine, ERR_BAD_ARGUMENT);
  }
  // Refused here, before a record number is taken or an index changed, so
  // that a refusal leaves no number without a record behind.
  if (length + kSerialSize + kBlockLengthWord > store_max_block(db)) {
    return ISAM_FAIL(routine, VLEN_ERR_TOO_LONG);
  }
  return 0;
}

int16_t check_fixed_buffer(const IsamDb *db, const void *record, int16_t routine) {
  if (buffer_capacity(record) < static_cast<uint32_t>(db->image_length - kSerialSize)) {
    return ISAM_FAIL(routine, ERR_BAD_ARGUMENT);
  }
  return 0;
}

// Gives a new record number back to the store. A number whose record was
// never written holds no data, and the store's delete passes such a number
// over, which would leave it counted as a live record; a serial-only record
// written first lets the delete free it.
void give_back_number(IsamDb *db, int32_t number, const uint8_t *stored) {
  KeepError keep;
  if (vlen_delete(db->var_file, number) != 0) return;
  if (vlen_write(db->var_file, number, stored, kSerialSize) == kSerialSize) {
    vlen_delete(db->var_file, number);
  }
}

// Inserts a new record's keys. A refused add leaves the current record as it
// was, so the active index goes back to where it stood: a clash there had
// moved it onto the other record's entry.
IndexChange add_keys(IsamDb *db, int32_t address, void *record) {
  BtPosition before;
  bt_save_position(active_index(db), &before);
  IndexChange change = maintain_indexes(db, address, nullptr, static_cast<uint8_t *>(record));
  if (change != IndexChange::kDone) bt_restore_position(active_index(db), &before);
  return change;
}

// Writes the current record's image back over its unit after a write that
// failed part way; when even that fails the data file is marked damaged.
void restore_fixed_record(IsamDb *db) {
  if (flen_write(db->fixed_file, db->current_address, serial_bytes(db->current_buffer)) !=
      db->image_length) {
    db->fixed_file->damaged = 1;
  }
}

// True when the store holds exactly `length` bytes `stored` under number.
bool store_holds(IsamDb *db, int32_t number, const uint8_t *stored, uint16_t length) {
  if (vlen_read(db->var_file, number, nullptr, 0) != length + 2) return false;
  std::unique_ptr<uint8_t[]> now(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
  if (now == nullptr) return false;
  return vlen_read(db->var_file, number, now.get(), length) == length &&
         std::memcmp(now.get(), stored, length) == 0;
}

// The stored bytes of a variable-length record about to be rewritten in its
// own block.
class OldRecord {
 public:
  // Keeps the current record when a record of `length` stored bytes takes
  // a block of the size it has now. 0, or -1 when it cannot be read.
  int16_t keep_if_in_place(IsamDb *db, uint16_t length) {
    const int32_t entry = vlen_read(db->var_file, db->current_address, nullptr, 0);
    if (entry < 0) return -1;
    if (entry < 2 || vlen_block_size(db->var_file, static_cast<uint32_t>(entry)) !=
                         vlen_block_size(db->var_file, length + 2u)) {
      return 0;
    }
    length_ = static_cast<uint16_t>(entry - 2);
    bytes_.reset(new (std::nothrow) uint8_t[length_ == 0 ? 1 : length_]);
    if (bytes_ == nullptr) return -1;
    return vlen_read(db->var_file, db->current_address, bytes_.get(), length_) == length_ ? 0 : -1;
  }
  // Writes the kept record back (nothing when none was kept).
  void put_back(IsamDb *db) const {
    if (bytes_ != nullptr) vlen_write(db->var_file, db->current_address, bytes_.get(), length_);
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint16_t length_ = 0;
};

void make_current(IsamDb *db, int32_t address) {
  db->current_address = address;
  db->record_state = kReadInFull;
  db->position_status = ISAM_POSITIONED;
}

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" int32_t isam_add_fixed(IsamDb *db, void *record) {
  if (db == nullptr || record == nullptr) return ISAM_FAIL(kRoutineAddFixed, ERR_BAD_ARGUMENT);
  if (!is_fixed(db)) return ISAM_FAIL(kRoutineAddFixed, kWrongDatabaseKind);
  if (check_fixed_buffer(db, record, kRoutineAddFixed) < 0) return -1;
  int32_t number = flen_allocate(db->fixed_file);
  if (number <= 0) return ISAM_FAIL(kRoutineAddFixed, ERR_PASSED_UP);
  uint8_t *stored = serial_bytes(record);
  put_u32(stored, next_serial(db));
  if (flen_write(db->fixed_file, number, stored) != db->image_length) {
    KeepError keep;
    flen_give_back(db->fixed_file, number);
    return ISAM_FAIL(kRoutineAddFixed, ERR_PASSED_UP);
  }
  IndexChange change = add_keys(db, number, record);
  if (change != IndexChange::kDone) {
    {
      KeepError keep;
      flen_give_back(db->fixed_file, number);
    }
    return change == IndexChange::kDuplicate ? 0 : ISAM_FAIL(kRoutineAddFixed, ERR_PASSED_UP);
  }
  keep_record_image(db, record, db->image_length);
  make_current(db, number);
  return db->image_length - kSerialSize;
}

extern "C" int32_t isam_add_var(IsamDb *db, void *record, int16_t length) {
  if (db == nullptr || record == nullptr) return ISAM_FAIL(kRoutineAddVar, ERR_BAD_ARGUMENT);
  if (is_fixed(db)) return ISAM_FAIL(kRoutineAddVar, kWrongDatabaseKind);
  if (check_var_length(db, record, length, kRoutineAddVar) < 0) return -1;
  int32_t number = vlen_new_record(db->var_file);
  if (number < 0) return ISAM_FAIL(kRoutineAddVar, ERR_PASSED_UP);
  if (number == 0) return ISAM_FAIL(kRoutineAddVar, ERR_READ_ONLY);  // the store refuses changes
  uint8_t *stored = serial_bytes(record);
  put_u32(stored, next_serial(db));
  auto stored_length = static_cast<uint16_t>(length + kSerialSize);
  int32_t written = vlen_write(db->var_file, number, stored, stored_length);
  if (written != stored_length) {
    give_back_number(db, number, stored);
    return ISAM_FAIL(kRoutineAddVar, ERR_PASSED_UP);
  }
  IndexChange change = add_keys(db, number, record);
  if (change != IndexChange::kDone) {
    give_back_number(db, number, stored);
    return change == IndexChange::kDuplicate ? 0 : ISAM_FAIL(kRoutineAddVar, ERR_PASSED_UP);
  }
  keep_record_image(db, record, stored_length);
  make_current(db, number);
  return length;
}

extern "C" int32_t isam_update_fixed(IsamDb *db, void *record) {
  if (db == nullptr || record == nullptr) return ISAM_FAIL(kRoutineUpdateFixed, ERR_BAD_ARGUMENT);
  if (check_current(db, kRoutineUpdateFixed) < 0) return -1;
  if (!is_fixed(db)) return ISAM_FAIL(kRoutineUpdateFixed, kWrongDatabaseKind);
  if (check_fixed_buffer(db, record, kRoutineUpdateFixed) < 0) return -1;
  auto *user = static_cast<uint8_t *>(record);
  std::memcpy(serial_bytes(record), serial_bytes(db->current_buffer), kSerialSize);
  IndexChange change = maintain_indexes(db, db->current_address, db->current_buffer, user);
  if (change == IndexChange::kDuplicate) return 0;
  if (change == IndexChange::kFailed) return ISAM_FAIL(kRoutineUpdateFixed, ERR_PASSED_UP);
  // The header says 38 before the record changes, so that a failed status
  // write cannot follow a record already written.
  if (flen_mark_changed(db->fixed_file) != 0 ||
      flen_write(db->fixed_file, db->current_address, serial_bytes(record)) != db->image_length) {
    // A failed write may have left part of the new record: the old one goes
    // back, then the indexes are brought back to it.
    KeepError keep;
    restore_fixed_record(db);
    maintain_indexes(db, db->current_address, user, db->current_buffer);
    return ISAM_FAIL(kRoutineUpdateFixed, ERR_PASSED_UP);
  }
  keep_record_image(db, record, db->image_length);
  db->position_status = ISAM_POSITIONED;
  return db->image_length - kSerialSize;
}

extern "C" int32_t isam_update_var(IsamDb *db, void *record, int16_t length) {
  if (db == nullptr || record == nullptr) return ISAM_FAIL(kRoutineUpdateVar, ERR_BAD_ARGUMENT);
  if (check_current(db, kRoutineUpdateVar) < 0) return -1;
  if (is_fixed(db)) return ISAM_FAIL(kRoutineUpdateVar, kWrongDatabaseKind);
  if (check_var_length(db, record, length, kRoutineUpdateVar) < 0) return -1;
  auto *user = static_cast<uint8_t *>(record);
  auto stored_length = static_cast<uint16_t>(length + kSerialSize);
  // A rewrite that keeps the record's block goes over the old record in
  // place; the old record is kept, so that a rewrite failing half way over
  // it can be undone.
  OldRecord old;
  if (old.keep_if_in_place(db, stored_length) < 0)
    return ISAM_FAIL(kRoutineUpdateVar, ERR_PASSED_UP);
  std::memcpy(serial_bytes(record), serial_bytes(db->current_buffer), kSerialSize);
  // A clash is a failure here as any other (its code 356 stands).
  if (maintain_indexes(db, db->current_address, db->current_buffer, user) != IndexChange::kDone) {
    return ISAM_FAIL(kRoutineUpdateVar, ERR_PASSED_UP);
  }
  int32_t written =
      vlen_write(db->var_file, db->current_address, serial_bytes(record), stored_length);
  if (written != stored_length) {
    KeepError keep;
    // The store reports a failure of a step after the record's new block
    // was named (giving the old block up): the record is the new one, and
    // so are its keys. Otherwise the indexes go back to the old record.
    if (written < 0 && store_holds(db, db->current_address, serial_bytes(record), stored_length)) {
      keep_record_image(db, record, stored_length);
      return ISAM_FAIL(kRoutineUpdateVar, ERR_PASSED_UP);
    }
    old.put_back(db);
    maintain_indexes(db, db->current_address, user, db->current_buffer);
    return ISAM_FAIL(kRoutineUpdateVar, written == 0 ? ERR_READ_ONLY : ERR_PASSED_UP);
  }
  keep_record_image(db, record, stored_length);
  return length;
}

extern "C" int16_t isam_delete(IsamDb *db) {
  if (db == nullptr) return ISAM_FAIL(kRoutineDelete, ERR_BAD_ARGUMENT);
  if (check_current(db, kRoutineDelete) < 0) return -1;
  // Set once a step fails after the record left the data file: its entries
  // are still taken out of every index that can be reached, and the delete
  // reports the first failure.
  bool failed = false;
  std::optional<KeepError> first_failure;
  if (is_fixed(db)) {
    // Records too short to be freed are refused before anything changes.
    if (flen_check_free(db->fixed_file) != 0 || flen_mark_changed(db->fixed_file) != 0) {
      return ISAM_FAIL(kRoutineDelete, ERR_PASSED_UP);
    }
    if (flen_free(db->fixed_file, db->current_address) < 0) {
      const uint32_t head = flen_free_head(db->fixed_file);
      if (head != static_cast<uint32_t>(db->current_address)) {
        // Not freed, but the freed image may lie half over the record.
        KeepError keep;
        restore_fixed_record(db);
        return ISAM_FAIL(kRoutineDelete, ERR_PASSED_UP);
      }
      failed = true;  // freed, though a step after it failed
      first_failure.emplace();
    }
  } else {
    int32_t removed = vlen_delete(db->var_file, db->current_address);
    if (removed < 0) {
      // A step after the record number was freed may have failed: then
      // the record is gone, and its keys must go too.
      KeepError keep;
      if (vlen_read(db->var_file, db->current_address, nullptr, 0) != 0) {
        return ISAM_FAIL(kRoutineDelete, ERR_PASSED_UP);
      }
      failed = true;
    }
    if (failed) first_failure.emplace();
    // Nothing deleted: the store is read-only (it says 0 for that).
    if (removed == 0) return ISAM_FAIL(kRoutineDelete, ERR_READ_ONLY);
  }
  int16_t order[kMaxKeys];
  int16_t count = processing_order(db, order);
  uint8_t active_key[kKeyWorkSize];
  for (int16_t i = 0; i < count; ++i) {
    BtIndex *ix = db->index_slots[order[i]];
    const uint8_t *key = build_key(db, order[i], db->current_buffer);
    std::memcpy(active_key, key, static_cast<size_t>(flen_key_length(ix)));
    int32_t found = bt_find(ix, active_key);
    int16_t code = ERR_PASSED_UP;
    bool step_failed = true;
    if (found == 0) {
      code = kNoCurrentRecord;
    } else if (found > 0 && found != db->current_address) {
      code = kOtherRecord;
    } else if (found > 0) {
      step_failed = bt_delete(ix, nullptr) != found;
    }
    if (!step_failed) continue;
    // The record is gone from the data file but this index may still hold
    // it: the index file must not be marked clean again.
    mark_damaged(ix);
    if (!failed) {
      ISAM_FAIL(kRoutineDelete, code);
      failed = true;
      first_failure.emplace();
    }
  }
  // The active key comes last, so active_key holds the deleted record's
  // value in the current order: land on what follows it, or on the last.
  {
    KeepError keep;  // nothing of this step is reported
    uint8_t landed[kKeyWorkSize];
    int32_t next = bt_locate(active_index(db), active_key, landed, 1);
    if (next <= 0 || read_at_address(db, next, nullptr) <= 0) clear_position(db);
  }
  if (failed) {
    first_failure.reset();
    return ISAM_FAIL(kRoutineDelete, ERR_PASSED_UP);
  }
  return 0;
}
