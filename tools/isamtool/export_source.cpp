/*
 * Feeds an export one record at a time, in key 0's order or by address. open() must succeed before
 * next() is called: it takes the key definitions from the inspection handle, then keeps that
 * handle for address order or replaces it with a database handle for key order. next() chooses the
 * address, and read() turns what is found there into stored bytes, a skip sentence or, in address
 * order, a silent gap. Both orders share read(), because fixed_file() and var_file() answer from
 * whichever handle is held.
 */
#include "tools/isamtool/export_source.h"

#include "isam/errstat.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/explain.h"

namespace isamtool {

namespace {

// The largest stored record: a variable-length record's length is 16 bits.
constexpr uint32_t kRecordRoom = 65536 + ISAM_SERIAL_SIZE;

}  // namespace

std::string engine_sentence() {
  return engine_error();
}

// open() can fail at several points and leave either handle or neither set, so each is tested by
// itself.
ExportSource::~ExportSource() {
  if (db_ != nullptr) isam_close(db_);
  if (inspect_ != nullptr) isam_inspect_close(inspect_);
}

FlenFile *ExportSource::fixed_file() const {
  if (db_ != nullptr) return db_->fixed_file;
  return inspect_ != nullptr ? inspect_->fixed_file : nullptr;
}

VlenFile *ExportSource::var_file() const {
  if (db_ != nullptr) return db_->var_file;
  return inspect_ != nullptr ? inspect_->var_file : nullptr;
}

bool ExportSource::open(const std::string &name, bool by_address, std::string &error) {
  by_address_ = by_address;
  buffer_.assign(kRecordRoom, 0);
  inspect_ = isam_inspect_open(name.c_str());
  if (inspect_ == nullptr) {
    error = name + " cannot be opened: " + engine_sentence();
    return false;
  }
  // A handle can come back although the data file did not open. It stays in inspect_ on this
  // failure, and the destructor closes it.
  if (inspect_->data_state != ISAM_INSPECT_OPEN) {
    const char *sentence = err_describe(error_status.code);
    error = inspect_->data_state == ISAM_INSPECT_MISSING
                ? "no database " + name + " (no data file " + name + ".dt or " + name + ".st)"
                : explain_unopened(name, sentence != nullptr ? sentence : "no reason given",
                                   engine_code());
    return false;
  }
  data_kind_ = inspect_->data_kind;
  const IsamDefinitionView &view = inspect_->definition;
  definition_problem_ = view.problem;
  for (int16_t k = 0; k < view.key_count && k < ISAM_MAX_KEYS; ++k) {
    ExportKey key;
    key.kind = view.keys[k].kind;
    for (int16_t s = 0; s < view.keys[k].segments; ++s) {
      int16_t offset = 0;
      int16_t length = 0;
      // A segment that cannot be resolved ends its key's list: if the second of three fails, one
      // segment is kept. The key is still added, so keys_[k] stays the definition's key k.
      if (isam_inspect_segment(inspect_->user_header, inspect_->user_header_size, &view.keys[k], s,
                               &offset, &length) != 0) {
        break;
      }
      key.segments.emplace_back(offset, length);
    }
    keys_.push_back(std::move(key));
  }
  if (by_address) {
    slots_ = isam_inspect_record_slots(inspect_->fixed_file, inspect_->var_file);
    return true;
  }
  // Key order needs the database layer's own open; the inspection handle
  // has given what it can and is closed first.
  isam_inspect_close(inspect_);
  // Cleared so that the destructor does not close it twice. view refers into the closed handle and
  // must not be used from here on.
  inspect_ = nullptr;
  db_ = isam_open(name.c_str(), ISAM_MODE_STANDARD | FLEN_MODE_READ_ONLY);
  if (db_ == nullptr) {
    error = name + " cannot be opened in key order: " + engine_sentence() + "; isamtool export " +
            name + " --by-address exports the records without the index";
    return false;
  }
  const int32_t count = isam_record_count(db_);
  // A failed count becomes 0 and does not stop the export; the number only serves counted() and
  // the progress total.
  counted_ = count < 0 ? 0 : static_cast<uint32_t>(count);
  return true;
}

bool ExportSource::read(uint32_t address, std::vector<uint8_t> &stored, std::string &skipped) {
  // Starting from the damaged state sends a call that sets no state to the default case.
  int16_t state = ISAM_RECORD_DAMAGED;
  const int32_t got = isam_inspect_read(fixed_file(), var_file(), address, buffer_.data(),
                                        static_cast<uint32_t>(buffer_.size()), &state);
  const std::string record = "record " + std::to_string(address);
  stored.clear();
  switch (state) {
    case ISAM_RECORD_LIVE:
      if (got < ISAM_SERIAL_SIZE) {
        skipped = record + " is shorter than its serial";
        return true;
      }
      stored.assign(buffer_.begin(), buffer_.begin() + got);
      return true;
    case ISAM_RECORD_FREE:
    case ISAM_RECORD_NO_DATA:
      if (!by_address_) skipped = "the index names " + record + ", which holds no record";
      // In address order a deleted record or a freed number is a gap.
      return !by_address_;
    case ISAM_RECORD_NO_ENTRY:
      skipped = record + " map entry cannot be read: " + engine_sentence();
      return true;
    default:
      skipped = record + " cannot be read: " + engine_sentence();
      return true;
  }
}

bool ExportSource::next(uint32_t &address, std::vector<uint8_t> &stored, std::string &skipped) {
  skipped.clear();
  if (by_address_) {
    while (cursor_ < slots_) {
      // Addresses start at 1: with slots_ at 3 the loop tries 1, 2 and 3, passing over gaps inside
      // one call.
      address = ++cursor_;
      if (read(address, stored, skipped)) return true;
    }
    return false;
  }
  if (ended_) return false;
  // Steps position only; the record is then read by its address, so a
  // record whose data is damaged does not end the walk.
  const int32_t got = started_ ? isam_next(db_, nullptr) : isam_first(db_, nullptr);
  // Taken before started_ changes, because the end status below counts only for a step made by
  // isam_next. With a single entry, the first call returns it and the second sees it repeated with
  // ISAM_AT_END and ends, leaving reached_ at 1.
  const bool first = !started_;
  started_ = true;
  if (got < 0) {
    stop_ = "the walk of index 0 stopped after " + std::to_string(reached_) +
            " entries: " + engine_sentence();
    ended_ = true;
    return false;
  }
  // An empty index gives 0; past the last entry the last record comes again
  // with the end status.
  if (got == 0 || (!first && isam_status(db_) == ISAM_AT_END)) {
    ended_ = true;
    return false;
  }
  // Counted before the read, so entries whose record is skipped are included.
  ++reached_;
  address = static_cast<uint32_t>(isam_position(db_));
  return read(address, stored, skipped);
}

}  // namespace isamtool
