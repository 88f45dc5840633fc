#include "tools/isamtool/database.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "platform/platform.h"
#include "tools/isamtool/explain.h"
#include "tools/isamtool/names.h"

namespace isamtool {

namespace {

// What the engine's last failure means, without its code.
std::string engine_sentence() {
  const char *sentence = err_describe(error_status.code);
  return sentence == nullptr ? std::string("the engine gives no reason") : std::string(sentence);
}

bool ends_with_nocase(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

std::string base_name(const std::string &name) {
  for (const char *ext : {".nx$", ".dt", ".mp", ".st", ".nx"}) {
    if (ends_with_nocase(name, ext) && name.size() > std::strlen(ext)) {
      return name.substr(0, name.size() - std::strlen(ext));
    }
  }
  return name;
}

std::string engine_error() {
  std::string text(err_report(nullptr, 0), '\0');
  err_report(text.data(), text.size() + 1);
  return text;
}

std::string resolved(const std::string &path) {
  std::string out(path.size() + 256, '\0');
  plat_resolve(path.c_str(), out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

int64_t file_size(const std::string &path) {
  const int fd = plat_open_read(path.c_str());
  if (fd < 0) return -1;
  const int64_t size = plat_size(fd);
  plat_close(fd);
  return size;
}

uint32_t Record::serial() const {
  return isam_stored_serial(stored.data(), static_cast<uint32_t>(stored.size()));
}

Database::~Database() {
  isam_inspect_close(inspect_);
}

bool Database::open_or_say(const std::string &name, std::ostream &err) {
  std::string error;
  if (open(name, error)) return true;
  err << "isamtool: " << error << '\n';
  return false;
}

bool Database::open(const std::string &name, std::string &error) {
  name_ = base_name(name);
  error = names_matched_twice(name_);
  if (!error.empty()) return false;
  const std::string dt = name_ + ".dt";
  const std::string st = name_ + ".st";
  index_path_ = resolved(name_ + ".nx");
  pending_path_ = resolved(name_ + ".nx$");
  pending_exists_ = plat_exists(pending_path_.c_str()) != 0;
  inspect_ = isam_inspect_open(name_.c_str());
  if (inspect_ == nullptr) {
    error = explain_unopened(name_, engine_sentence(), engine_code());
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
      error = explain_unopened(name_, engine_sentence(), engine_code());
      return false;
    case ISAM_INSPECT_NOT_ITS_KIND:
      error = data_path_ + " is not a data file (its header gives kind " +
              std::to_string(flen_kind(fixed_)) + "), so " + name_ + " cannot be opened";
      return false;
    default:
      // A map file without its store is a database with a file missing.
      error = plat_exists((name_ + ".mp").c_str()) != 0
                  ? explain_unopened(name_, "the store file is missing", std::string())
                  : "no database " + name_ + ": neither " + dt + " nor " + st + " exists";
      return false;
  }
  record_slots_ = count_record_slots();
  read_definition();
  open_indexes();
  return true;
}

bool Database::data_recovery() const {
  if (fixed_ != nullptr) return (fixed_->mode & FLEN_MODE_RECOVERY) != 0;
  if (var_ != nullptr) return vlen_status(var_) != VLEN_STATUS_CLEAN;
  return false;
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
  definition_ = parse_definition(user_header_.data(), user_header_.size());
}

std::string Database::index_problem() const {
  return explain_index(name_, index_error_file_, index_error_, index_code_);
}

uint32_t Database::main_slots() const {
  return index_ == nullptr ? 0 : flen_slots_used(index_);
}
uint32_t Database::pending_slots() const {
  return pending_ == nullptr ? 0 : flen_slots_used(pending_);
}

bool Database::open_indexes() {
  index_ = inspect_->index_file;
  pending_ = inspect_->pending_file;
  index_error_file_ = index_path_;
  switch (inspect_->index_state) {
    case ISAM_INSPECT_MISSING:
      index_error_ = "missing";
      return false;
    case ISAM_INSPECT_UNOPENED:
      index_error_ = engine_sentence();
      index_code_ = engine_code();
      return false;
    case ISAM_INSPECT_NOT_ITS_KIND:
      index_error_ = "it is a data file, not an index file";
      return false;
    default:
      break;
  }
  // flen_open opened slots 0 .. slots_used - 1 of the file's array.
  for (uint32_t i = 0; i < main_slots(); ++i) indexes_.push_back({index_ + i, index_path_, i});
  if (inspect_->index_state == ISAM_INSPECT_PENDING_UNOPENED) {
    index_error_file_ = pending_path_;
    index_error_ = engine_sentence();
    index_code_ = engine_code();
    return false;
  }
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

uint32_t Database::counted_records() const {
  if (var_ != nullptr) {
    const int32_t n = vlen_record_count(var_);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
  }
  return flen_record_count(fixed_);
}

std::vector<bool> Database::freed_numbers() const {
  std::vector<bool> freed;
  if (var_ == nullptr) return freed;
  // Numbers whose entries the map file holds: a chain reaches no other.
  const int64_t entries = vlen_inspect_entries(var_);
  if (entries < 0) return freed;
  std::vector<uint8_t> marks(static_cast<size_t>(entries) + 1, 0);
  if (vlen_inspect_freed(var_, marks.data(), static_cast<uint32_t>(marks.size())) < 0) return freed;
  freed.assign(marks.begin(), marks.end());
  return freed;
}

Record Database::read(uint32_t address) const {
  Record r;
  const uint32_t room = fixed_ != nullptr ? flen_record_length(fixed_) : vlen_max_block(var_);
  r.stored.assign(room, 0);
  int16_t state = ISAM_RECORD_DAMAGED;
  const int32_t got = isam_inspect_read(fixed_, var_, address, r.stored.data(), room, &state);
  switch (state) {
    case ISAM_RECORD_LIVE:
      r.state = RecordState::kLive;
      r.stored.resize(static_cast<size_t>(got));
      return r;
    case ISAM_RECORD_FREE:
      r.state = RecordState::kFree;
      return r;
    case ISAM_RECORD_NO_DATA:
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
  const auto k = static_cast<uint16_t>(flen_key_length(slot.ix));
  struct Context {
    IndexWalk &out;
    uint16_t k;
  } context{out, k};
  const auto node = [](void *c, uint32_t address) {
    static_cast<Context *>(c)->out.nodes.push_back(address);
  };
  const auto entry = [](void *c, const uint8_t *key, int32_t record, uint32_t address) {
    auto &x = *static_cast<Context *>(c);
    x.out.entries.push_back({std::vector<uint8_t>(key, key + x.k), record, address});
  };
  char why[256];
  out.complete = bt_walk(slot.ix, node, entry, &context, &out.problem_node, why, sizeof why) == 0;
  if (!out.complete) out.problem = why;
  return out;
}

}  // namespace isamtool
