/*
 * Opens a database for reading only and holds what the checks ask of it: paths, file handles, the
 * parsed definition block, the list of index slots and the record count. Database::open works in a
 * fixed order: it settles the name, opens the files through isam_inspect_open, classifies the data
 * file, then counts records, reads the definition and lists the indexes. A data file failure ends
 * open with false, while an index failure is kept in index_error_ and open still returns true.
 * read and walk then work on the same handles, which live until the destructor.
 */
#include "isam/repair/database.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "isam/repair/names.h"
#include "platform/platform.h"

namespace repair {

namespace {

bool ends_with_nocase(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

// A user may name the database by one of its files.
std::string base_name(const std::string &name) {
  for (const char *ext : {".nx$", ".dt", ".mp", ".st", ".nx"}) {
    // A name that is nothing but an extension stays whole, and one extension at most comes off:
    // "a.dt.nx" gives "a.dt".
    if (ends_with_nocase(name, ext) && name.size() > std::strlen(ext)) {
      return name.substr(0, name.size() - std::strlen(ext));
    }
  }
  return name;
}

std::string engine_error() {
  // The first call, without a buffer, gives the length; the second may write its terminator at
  // text.size(), where a std::string holds a zero already.
  std::string text(err_report(nullptr, 0), '\0');
  err_report(text.data(), text.size() + 1);
  return text;
}

std::string resolved(const std::string &path) {
  // The spare 256 bytes leave room for a result longer than path; the resize then cuts the string
  // at its terminator.
  std::string out(path.size() + 256, '\0');
  plat_resolve(path.c_str(), out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

uint32_t Record::serial() const {
  return stored.size() >= 4 ? isam::get_u32(stored.data()) : 0;
}

Database::~Database() {
  // Ends the handles behind fixed(), var() and the ix of each IndexSlot, so copies of those must
  // not outlive the Database.
  isam_inspect_close(inspect_);
}

EngineFailure EngineFailure::now() {
  // error_status is the engine's shared record, so this must run before another engine call can
  // replace the failure.
  EngineFailure f;
  f.code = error_status.code;
  f.routine = error_status.routine;
  const char *sentence = err_describe(f.code);
  if (sentence != nullptr) f.sentence = sentence;
  f.reference.assign(err_reference(nullptr, 0), '\0');
  err_reference(f.reference.data(), f.reference.size() + 1);
  return f;
}

bool Database::open(const std::string &name, std::string &error) {
  name_ = base_name(name);
  error = names_matched_twice(name_);
  if (!error.empty()) {
    state_ = REPAIR_VIEW_NAMES;
    return false;
  }
  const std::string dt = name_ + ".dt";
  const std::string st = name_ + ".st";
  index_path_ = resolved(name_ + ".nx");
  pending_path_ = resolved(name_ + ".nx$");
  inspect_ = isam_inspect_open(name_.c_str());
  if (inspect_ == nullptr) {
    state_ = REPAIR_VIEW_UNOPENED;
    data_failure_ = EngineFailure::now();
    open_code_ = error_status.code;
    error = name_ + ": cannot be opened: " + engine_error();
    return false;
  }
  fixed_ = inspect_->fixed_file;
  var_ = inspect_->var_file;
  if (inspect_->data_kind == ISAM_INSPECT_FIXED) {
    kind_ = DataKind::kFixed;
    data_path_ = resolved(dt);
  } else if (inspect_->data_kind == ISAM_INSPECT_VARIABLE) {
    kind_ = DataKind::kVariable;
    data_path_ = resolved(name_ + ".mp");
    store_path_ = resolved(st);
  }
  switch (inspect_->data_state) {
    case ISAM_INSPECT_OPEN:
      break;
    case ISAM_INSPECT_UNOPENED:
      state_ = REPAIR_VIEW_UNOPENED;
      data_failure_ = EngineFailure::now();
      open_code_ = error_status.code;
      error = (kind_ == DataKind::kFixed ? data_path_ : data_path_ + " and " + store_path_) +
              ": cannot be opened: " + engine_error();
      return false;
    case ISAM_INSPECT_NOT_ITS_KIND:
      state_ = REPAIR_VIEW_NOT_DATA;
      error = data_path_ + ": not a data file (kind " + std::to_string(flen_kind(fixed_)) + ")";
      return false;
    default:
      // state_ keeps REPAIR_VIEW_MISSING, the value it was built with.
      error = "no database " + name_ + ": neither " + dt + " nor " + st + " exists";
      return false;
  }
  state_ = REPAIR_VIEW_OPEN;
  record_slots_ = count_record_slots();
  read_definition();
  open_indexes();
  return true;
}

const std::string &Database::user_header_path() const {
  return kind_ == DataKind::kFixed ? data_path_ : store_path_;
}

void Database::read_definition() {
  user_header_at_ = inspect_->user_header_at;
  if (inspect_->user_header_failed != 0) {
    user_header_error_ = "the user header of " + std::to_string(inspect_->user_header_size) +
                         " bytes cannot be read";
  } else if (inspect_->user_header != nullptr) {
    user_header_.assign(inspect_->user_header, inspect_->user_header + inspect_->user_header_size);
  }
  // After a failed read user_header_ is empty, so the parse gets a size of 0.
  definition_ = parse_definition(user_header_.data(), user_header_.size());
}

uint32_t Database::main_slots() const {
  return index_ == nullptr ? 0 : h32(index_->header, FLEN_H_SLOTS_USED);
}
uint32_t Database::pending_slots() const {
  return pending_ == nullptr ? 0 : h32(pending_->header, FLEN_H_SLOTS_USED);
}

bool Database::open_indexes() {
  index_ = inspect_->index_file;
  pending_ = inspect_->pending_file;
  // Set ahead so that each early return names .nx; the .nx$ failure replaces it and full success
  // clears it.
  index_error_file_ = index_path_;
  switch (inspect_->index_state) {
    case ISAM_INSPECT_MISSING:
      index_error_ = "missing";
      return false;
    case ISAM_INSPECT_UNOPENED:
      index_failure_ = EngineFailure::now();
      index_error_ = "cannot be opened: " + engine_error();
      return false;
    case ISAM_INSPECT_NOT_ITS_KIND:
      index_error_ = "a data file, not an index file";
      return false;
    default:
      break;
  }
  // flen_open opened slots 0 .. slots_used - 1 of the file's array.
  for (uint32_t i = 0; i < main_slots(); ++i) indexes_.push_back({index_ + i, index_path_, i});
  if (inspect_->index_state == ISAM_INSPECT_PENDING_UNOPENED) {
    index_error_file_ = pending_path_;
    index_failure_ = EngineFailure::now();
    index_error_ = "cannot be opened: " + engine_error();
    return false;
  }
  // Appended behind the .nx slots, so the place in indexes_ is the key number: with two slots in
  // .nx, slot 0 of .nx$ serves key 2.
  for (uint32_t i = 0; i < pending_slots(); ++i) {
    indexes_.push_back({pending_ + i, pending_path_, i});
  }
  index_error_file_.clear();
  return true;
}

uint32_t Database::record_slots() const {
  return record_slots_;
}

uint32_t Database::count_record_slots() const {
  return isam_inspect_record_slots(fixed_, var_);
}

uint32_t Database::record_room() const {
  if (fixed_ != nullptr) return flen_record_length(fixed_);
  return var_ != nullptr ? vlen_max_block(var_) : 0;
}

Record Database::read(uint32_t address) const {
  Record r;
  const uint32_t room = record_room();
  r.stored.assign(room, 0);
  // Starts as damaged, so a call that leaves state unset falls to the default case.
  int16_t state = ISAM_RECORD_DAMAGED;
  const int32_t got = isam_inspect_read(fixed_, var_, address, r.stored.data(), room, &state);
  switch (state) {
    case ISAM_RECORD_LIVE:
      r.state = RecordState::kLive;
      // Cut from the full room to the bytes read; a variable record may be shorter.
      r.stored.resize(static_cast<size_t>(got));
      return r;
    case ISAM_RECORD_FREE:
      r.state = RecordState::kFree;
      return r;
    case ISAM_RECORD_NO_DATA:
      // r.state is already kNoData, its default, and only the buffer needs emptying.
      r.stored.clear();
      return r;
    case ISAM_RECORD_NO_ENTRY:
      r.state = RecordState::kDamaged;
      r.problem = std::string("map entry cannot be read: ") + engine_error();
      r.stored.clear();
      return r;
    default:
      r.state = RecordState::kDamaged;
      r.problem = std::string("cannot be read: ") + engine_error();
      r.stored.clear();
      return r;
  }
}

IndexWalk Database::walk(const IndexSlot &slot) const {
  IndexWalk out;
  // These capture nothing, so they convert to plain function pointers; the counts reach out
  // through the context argument.
  const auto node = [](void *c, uint32_t) { ++static_cast<IndexWalk *>(c)->nodes; };
  const auto entry = [](void *c, const uint8_t *, int32_t, uint32_t) {
    ++static_cast<IndexWalk *>(c)->entries;
  };
  char why[256];
  out.complete = bt_walk(slot.ix, node, entry, &out, &out.problem_node, why, sizeof why) == 0;
  // why is uninitialised until bt_walk fills it, so it is read on failure alone.
  if (!out.complete) out.problem = why;
  return out;
}

}  // namespace repair
