// Reading the record at an address, going to an address, and what a handle
// reports about where it stands.
//
// current_buffer keeps, from its serial on, the leading bytes of the current
// record as stored: the whole record of a fixed-length database, the first
// kept_length bytes of a variable-length one (zeros past a shorter record).
// Old key values for update and delete are built from this copy.
#include <cstring>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

// Copies a record image from its serial on into current_buffer, zeroing
// what the record does not reach.
void keep_image(IsamDb *db, const uint8_t *stored, int32_t length) {
  int32_t kept = kept_length(db);
  int32_t copied = length < kept ? length : kept;
  uint8_t *image = serial_bytes(db->current_buffer);
  std::memcpy(image, stored, static_cast<size_t>(copied));
  std::memset(image + copied, 0, static_cast<size_t>(kept - copied));
}

int32_t read_fixed(IsamDb *db, int32_t address, void *buffer) {
  int32_t user_length = db->image_length - kSerialSize;
  if (buffer == nullptr) {
    db->record_state = 0;
  } else {
    if (buffer_capacity(buffer) < static_cast<uint32_t>(user_length)) {
      return ISAM_FAIL(kRoutineReadAt, kRecordDoesNotFit);
    }
    uint8_t *image = serial_bytes(db->current_buffer);
    if (flen_read(db->fixed_file, address, image) != db->image_length) {
      return ISAM_FAIL(kRoutineReadAt, ERR_PASSED_UP);
    }
    std::memcpy(serial_bytes(buffer), image, static_cast<size_t>(db->image_length));
    db->record_state = 2;
  }
  db->current_address = address;
  return user_length;
}

int32_t read_var(IsamDb *db, int32_t address, void *buffer) {
  // The stored length (data + 2) comes first, so that a record larger than
  // the caller's buffer is refused before a byte of it is read.
  int32_t stored = vlen_read(db->var_file, address, nullptr, 0);
  if (stored < 0) return ISAM_FAIL(kRoutineReadAt, ERR_PASSED_UP);
  if (stored == 0) return 0;  // the number holds no record
  int32_t data = stored - 2;
  if (data < kSerialSize) return ISAM_FAIL(kRoutineReadAt, kRecordDoesNotFit);
  int32_t result = stored - kSerialSize;
  if (buffer == nullptr) {
    db->record_state = 0;
  } else {
    if (static_cast<uint32_t>(data) > buffer_capacity(buffer) + kSerialSize) {
      return ISAM_FAIL(kRoutineReadAt, kRecordDoesNotFit);
    }
    int32_t got =
        vlen_read(db->var_file, address, serial_bytes(buffer), static_cast<uint16_t>(data));
    if (got != data) return ISAM_FAIL(kRoutineReadAt, got < 0 ? ERR_PASSED_UP : kRecordDoesNotFit);
    keep_image(db, serial_bytes(buffer), got);
    db->record_state = 2;
    result = got - kSerialSize;
  }
  db->current_address = address;
  return result;
}

}  // namespace

int32_t read_at_address(IsamDb *db, int32_t address, void *buffer) {
  if (address == 0) return 0;
  if (address < 0) return -1;  // a failed search, already recorded
  return is_fixed(db) ? read_fixed(db, address, buffer) : read_var(db, address, buffer);
}

int32_t read_record_image(IsamDb *db, int32_t address, int16_t routine) {
  uint8_t *image = serial_bytes(db->current_buffer);
  if (is_fixed(db)) {
    if (flen_read(db->fixed_file, address, image) != db->image_length) {
      return ISAM_FAIL(routine, ERR_PASSED_UP);
    }
    return db->image_length;
  }
  int32_t kept = kept_length(db);
  int32_t got = vlen_read(db->var_file, address, image, static_cast<uint16_t>(kept));
  if (got < 0) return ISAM_FAIL(routine, ERR_PASSED_UP);
  std::memset(image + got, 0, static_cast<size_t>(kept - got));
  return got;
}

void keep_record_image(IsamDb *db, const void *record, int32_t length) {
  keep_image(db, serial_bytes(const_cast<void *>(record)), length);
}

}  // namespace isam

using namespace isam;

extern "C" int32_t isam_goto(IsamDb *db, int32_t address, void *record) {
  if (db == nullptr) return ISAM_FAIL(kRoutineGoto, ERR_BAD_ARGUMENT);
  if (address == 0) return 0;
  int32_t result = read_at_address(db, address, record);
  if (result <= 0) return result < 0 ? ISAM_FAIL(kRoutineGoto, ERR_PASSED_UP) : 0;
  if (record == nullptr) return result;  // the active index keeps its own position
  db->position_status = ISAM_POSITIONED;
  int32_t found = bt_find(active_index(db), build_key(db, db->active_key, db->current_buffer));
  if (found != address) {
    clear_position(db);
    if (found < 0) return ISAM_FAIL(kRoutineGoto, ERR_PASSED_UP);
    return ISAM_FAIL(kRoutineGoto, found == 0 ? kNoCurrentRecord : kOtherRecord);
  }
  db->record_state = 2;
  return result;
}

extern "C" int16_t isam_status(IsamDb *db) {
  return db != nullptr ? db->position_status : 0;
}

extern "C" int32_t isam_position(IsamDb *db) {
  return db != nullptr ? db->current_address : 0;
}

extern "C" int16_t isam_record_length(IsamDb *db, int32_t address) {
  if (db == nullptr) return ISAM_FAIL(kRoutineRecordLength, ERR_BAD_ARGUMENT);
  if (is_fixed(db)) return db->image_length;
  if (address == 0) {
    if (db->current_address == 0) return ISAM_FAIL(kRoutineRecordLength, kNoCurrentRecord);
    address = db->current_address;
  }
  int32_t stored = vlen_read(db->var_file, address, nullptr, 0);
  if (stored < 0) return ISAM_FAIL(kRoutineRecordLength, ERR_PASSED_UP);
  return static_cast<int16_t>(stored);
}

extern "C" int32_t isam_record_count(IsamDb *db) {
  return db == nullptr ? 0 : live_records(db);
}
