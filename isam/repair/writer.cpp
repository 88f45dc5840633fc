#include "isam/repair/writer.h"

#include <algorithm>
#include <cstring>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/repair/database.h"

namespace repair {

namespace {

// Nobody sees the new database before it has passed the check, so a bulk
// build's writes are held and go down in file order at the close (a crash
// costs the rerun); the held pages stay within kHeldBudget, so that a
// build's memory does not grow with the records.
constexpr uint16_t kOpenMode = ISAM_MODE_STANDARD;
constexpr uint32_t kHeldBudget = REPAIR_BUILD_HELD;
constexpr uint16_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr uint16_t kLargestRecord = 0x7FFF;

// The kind of call a failure code of the engine comes from.
const char *failed_call(int16_t code) {
  switch (code) {
    case ERR_SEEK:
      return "a positioned transfer";
    case ERR_SHORT_READ:
      return "a read";
    case ERR_SHORT_WRITE:
      return "a write";
    case ERR_CREATE:
      return "a create";
    case ERR_OPEN:
      return "an open";
    case ERR_CLOSE:
      return "a close";
    default:
      return "a call";
  }
}

// Refusals that say something about the record, not about the files.
bool refused_for_what_it_is(int16_t code) {
  return code == ERR_BAD_ARGUMENT || code == VLEN_ERR_TOO_LONG;
}

}  // namespace

std::string new_files_failed() {
  return std::string(failed_call(error_status.code)) +
         " on the new database failed: " + engine_error();
}

RecordWriter::~RecordWriter() {
  if (buffer_ != nullptr) isam_free_record(buffer_);
  if (db_ != nullptr) isam_close(db_);
}

bool RecordWriter::open(const std::string &name, bool bulk, std::string &why) {
  db_ = isam_open(name.c_str(), bulk ? kOpenMode | ISAM_MODE_BULK : kOpenMode);
  if (db_ == nullptr) {
    why = name + " cannot be opened: " + engine_error();
    return false;
  }
  if (bulk && isam_bulk_budget(db_, kHeldBudget) != 0) {
    why = name + " cannot hold its writes: " + engine_error();
    return false;
  }
  buffer_ = isam_alloc_record(db_, kLargestRecord);
  if (buffer_ == nullptr) {
    why = "no memory for a record buffer";
    return false;
  }
  return true;
}

bool RecordWriter::hold(uint32_t bytes, std::string &why) {
  if (isam_bulk_budget(db_, bytes) != 0) {
    why = new_files_failed();
    return false;
  }
  return true;
}

uint32_t RecordWriter::counter() const {
  return db_->fixed_file != nullptr ? flen_serial_counter(db_->fixed_file)
                                    : vlen_serial_counter(db_->var_file);
}

// The counter lives in the data file's header, written back at every flush
// and close; the add takes it, plus one, as the record's serial.
void RecordWriter::set_counter(uint32_t value) {
  if (db_->fixed_file != nullptr) {
    flen_set_serial_counter(db_->fixed_file, value);
  } else {
    vlen_set_serial_counter(db_->var_file, value);
  }
}

// Takes the next number without a record, to be given back at the end.
bool RecordWriter::take_number(std::string &why) {
  const int32_t n =
      db_->fixed_file != nullptr ? flen_allocate(db_->fixed_file) : vlen_new_record(db_->var_file);
  if (n <= 0 || static_cast<uint32_t>(n) != next_) {
    why = "record number " + std::to_string(next_) + " cannot be passed over: " +
          (n <= 0 ? new_files_failed() : "the data file gave out " + std::to_string(n));
    return false;
  }
  passed_.push_back(n);
  ++next_;
  return true;
}

namespace {
constexpr uint32_t kMostPassedOver = 1u << 22;
}  // namespace

PutResult RecordWriter::put(const Incoming &r, std::string &why) {
  if (r.address != 0 && r.address < next_) {
    why = "record number " + std::to_string(r.address) + " is already taken";
    return PutResult::kRefused;
  }
  // A fixed-length data file whose units are too short to be freed cannot
  // give numbers back, so its records take the next numbers.
  const bool keep_number =
      r.address != 0 && (db_->fixed_file == nullptr || flen_check_free(db_->fixed_file) == 0);
  // Each number passed over costs a map entry or a unit on disk: a record
  // numbered far past the others (a damaged or made-up dump line) is
  // refused instead of growing the files by gigabytes.
  if (keep_number && r.address - next_ > kMostPassedOver && r.address > next_) {
    why = "record number " + std::to_string(r.address) + " lies " +
          std::to_string(r.address - next_) + " numbers past the next one free; at most " +
          std::to_string(kMostPassedOver) + " are passed over at once";
    return PutResult::kRefused;
  }
  while (keep_number && next_ < r.address) {
    if (!take_number(why)) return PutResult::kFailed;
  }
  if (r.user.size() > kLargestRecord) {
    why = "a record of " + std::to_string(r.user.size()) +
          " bytes is longer than any the store holds";
    return PutResult::kRefused;
  }
  const bool fixed = db_->fixed_file != nullptr;
  if (fixed && r.user.size() != static_cast<size_t>(db_->image_length - kSerialBytes)) {
    why = "a record of " + std::to_string(r.user.size()) + " bytes in a database of " +
          std::to_string(db_->image_length - kSerialBytes) + "-byte records";
    return PutResult::kRefused;
  }
  std::memcpy(buffer_, r.user.data(), r.user.size());
  set_counter(r.serial - 1);
  const int32_t got = fixed ? isam_add_fixed(db_, buffer_)
                            : isam_add_var(db_, buffer_, static_cast<int16_t>(r.user.size()));
  if (got < 0 && !refused_for_what_it_is(error_status.code)) {
    why = new_files_failed();
    return PutResult::kFailed;
  }
  if (got == 0 || got < 0) {
    why = got == 0 ? "a key value is already held by a record kept before it in an index "
                     "without duplicates"
                   : "refused by the database layer: " + engine_error();
    // The refused add gave its number back; take it again so that the
    // next records keep theirs.
    std::string taken;
    if (keep_number && !take_number(taken)) {
      why = taken;
      return PutResult::kFailed;
    }
    return got == 0 ? PutResult::kClash : PutResult::kRefused;
  }
  if (keep_number && static_cast<uint32_t>(db_->current_address) != r.address) {
    why = "record " + std::to_string(r.address) + " went into the new database as record " +
          std::to_string(db_->current_address);
    return PutResult::kFailed;
  }
  next_ = std::max(next_, static_cast<uint32_t>(db_->current_address) + 1);
  highest_serial_ = std::max(highest_serial_, r.serial);
  return PutResult::kKept;
}

bool RecordWriter::finish(uint32_t serial_floor, std::string &why) {
  bool ok = true;
  for (int32_t n : passed_) {
    int32_t freed = 0;
    if (db_->fixed_file != nullptr) {
      freed = flen_free(db_->fixed_file, n);
    } else {
      // The store passes over a number that never held data; a record of
      // the serial alone lets it be deleted.
      static const uint8_t serial_only[kSerialBytes] = {};
      freed = vlen_write(db_->var_file, n, serial_only, kSerialBytes) == kSerialBytes
                  ? vlen_delete(db_->var_file, n)
                  : -1;
    }
    if (freed < 0 && ok) {
      why = "record number " + std::to_string(n) + " cannot be given back: " + new_files_failed();
      ok = false;
    }
  }
  set_counter(std::max({serial_floor, highest_serial_, counter()}));
  isam_free_record(buffer_);
  buffer_ = nullptr;
  const int16_t closed = isam_close(db_);
  db_ = nullptr;
  if (closed < 0 && ok) {
    why = "the new database cannot be closed: " + new_files_failed();
    ok = false;
  }
  return ok;
}

}  // namespace repair
