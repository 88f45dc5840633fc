#include "tools/isamtool/database.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "platform/platform.h"
#include "tools/isamtool/names.h"

namespace isamtool {

namespace {

// Read-only: the modules never write a header of a file opened so.
constexpr uint16_t kLookOnly = 0x0002;
constexpr uint32_t kStoreHeader = 6;  // the store's copy of the block sizes
constexpr uint32_t kMapEntry = 6;

bool ends_with_nocase(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// A user may name the database by one of its files.
std::string base_name(const std::string &name) {
  for (const char *ext : {".nx$", ".dt", ".mp", ".st", ".nx"}) {
    if (ends_with_nocase(name, ext) && name.size() > std::strlen(ext)) {
      return name.substr(0, name.size() - std::strlen(ext));
    }
  }
  return name;
}

}  // namespace

std::string engine_error() {
  const char *sentence = err_describe(error_status.code);
  return sentence == nullptr ? std::string(err_text()) : std::string(err_text()) + ": " + sentence;
}

std::vector<uint8_t> disk_bytes(int fd, size_t n) {
  std::vector<uint8_t> b(n);
  if (plat_read_at(fd, 0, b.data(), static_cast<uint32_t>(n)) != static_cast<int32_t>(n)) b.clear();
  return b;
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
  return stored.size() >= 4 ? isam::get_u32(stored.data()) : 0;
}

Database::~Database() {
  if (pending_ != nullptr) flen_close(pending_);
  if (index_ != nullptr) flen_close(index_);
  if (fixed_ != nullptr) flen_close(fixed_);
  if (var_ != nullptr) vlen_close(var_);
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
  const std::string mp = name_ + ".mp";
  const std::string st = name_ + ".st";
  index_path_ = resolved(name_ + ".nx");
  pending_path_ = resolved(name_ + ".nx$");
  pending_exists_ = plat_exists(pending_path_.c_str()) != 0;
  // The database layer's own rule: a .dt file makes it fixed-length.
  if (plat_exists(dt.c_str())) {
    kind_ = DataKind::kFixed;
    data_path_ = resolved(dt);
    fixed_ = flen_open(data_path_.c_str(), kLookOnly);
    if (fixed_ == nullptr) {
      error = data_path_ + ": cannot be opened: " + engine_error();
      return false;
    }
    if (h16(fixed_->header, FLEN_H_KIND) != FLEN_KIND_DATA) {
      error = data_path_ + ": not a data file (kind " +
              std::to_string(h16(fixed_->header, FLEN_H_KIND)) + ")";
      return false;
    }
  } else if (plat_exists(st.c_str())) {
    kind_ = DataKind::kVariable;
    data_path_ = resolved(mp);
    store_path_ = resolved(st);
    var_ = vlen_open(name_.c_str(), kLookOnly);
    if (var_ == nullptr) {
      error = data_path_ + " and " + store_path_ + ": cannot be opened: " + engine_error();
      return false;
    }
  } else {
    error = "no database " + name_ + ": neither " + dt + " nor " + st + " exists";
    return false;
  }
  record_slots_ = count_record_slots();
  read_definition();
  open_indexes();
  return true;
}

bool Database::data_recovery() const {
  if (fixed_ != nullptr) return (fixed_->mode & FLEN_MODE_RECOVERY) != 0;
  if (var_ != nullptr) return h16(var_->header, VLEN_H_STATUS) != VLEN_STATUS_CLEAN;
  return false;
}

bool Database::index_recovery() const {
  return index_ != nullptr && (index_->mode & FLEN_MODE_RECOVERY) != 0;
}

const std::string &Database::user_header_path() const {
  return kind_ == DataKind::kFixed ? data_path_ : store_path_;
}

void Database::read_definition() {
  uint32_t size = 0;
  int32_t got = -1;
  if (fixed_ != nullptr) {
    size = h16(fixed_->header, FLEN_H_USER_HEADER_SIZE);
    user_header_at_ = FLEN_SLOT_SIZE;
    user_header_.assign(size, 0);
    got = size == 0 ? 0 : flen_read_user_header(fixed_, user_header_.data());
  } else {
    size = h16(var_->header, VLEN_H_USER_HEADER_SIZE);
    user_header_at_ = kStoreHeader;
    user_header_.assign(size, 0);
    got = size == 0 ? 0 : vlen_read_user_header(var_, user_header_.data());
  }
  if (got != static_cast<int32_t>(size)) {
    user_header_error_ = "the user header of " + std::to_string(size) + " bytes cannot be read";
    user_header_.clear();
  }
  definition_ = parse_definition(user_header_.data(), user_header_.size());
}

uint32_t Database::main_slots() const {
  return index_ == nullptr ? 0 : h32(index_->header, FLEN_H_SLOTS_USED);
}
uint32_t Database::pending_slots() const {
  return pending_ == nullptr ? 0 : h32(pending_->header, FLEN_H_SLOTS_USED);
}

bool Database::open_indexes() {
  index_error_file_ = index_path_;
  if (!plat_exists(index_path_.c_str())) {
    index_error_ = "missing";
    return false;
  }
  index_ = flen_open(index_path_.c_str(), kLookOnly);
  if (index_ == nullptr) {
    index_error_ = "cannot be opened: " + engine_error();
    return false;
  }
  if (h16(index_->header, FLEN_H_KIND) == FLEN_KIND_DATA) {
    index_error_ = "a data file, not an index file";
    return false;
  }
  // flen_open opened slots 0 .. slots_used - 1 of the file's array.
  for (uint32_t i = 0; i < main_slots(); ++i) indexes_.push_back({index_ + i, index_path_, i});
  if (definition_.keys.size() > indexes_.size() && pending_exists_) {
    pending_ = flen_open(pending_path_.c_str(), kLookOnly);
    if (pending_ == nullptr) {
      index_error_file_ = pending_path_;
      index_error_ = "cannot be opened: " + engine_error();
      return false;
    }
    for (uint32_t i = 0; i < pending_slots(); ++i) {
      indexes_.push_back({pending_ + i, pending_path_, i});
    }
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
  const uint32_t highest = h32(var_->header, VLEN_H_HIGHEST);
  freed.assign(static_cast<size_t>(highest) + 1, false);
  uint32_t n = h32(var_->header, VLEN_H_FREE_NUMBER_HEAD);
  // Every number at most once: a loop or a number past the map ends the walk.
  while (n != 0 && n <= highest && !freed[n]) {
    freed[n] = true;
    uint8_t e[kMapEntry];
    if (plat_read_at(var_->map_fd, record_offset(n), e, sizeof e) !=
        static_cast<int32_t>(sizeof e)) {
      break;
    }
    n = isam::get_u32(e);
  }
  return freed;
}

uint32_t Database::record_offset(uint32_t address) const {
  if (var_ != nullptr) return h32(var_->header, VLEN_H_MAP_BASE) + kMapEntry * (address - 1);
  const uint8_t *h = fixed_->header;
  return FLEN_SLOT_SIZE + h16(h, FLEN_H_USER_HEADER_SIZE) +
         (address - 1) * h16(h, FLEN_H_RECORD_LENGTH);
}

Record Database::read(uint32_t address) const {
  Record r;
  const uint32_t room = fixed_ != nullptr ? h16(fixed_->header, FLEN_H_RECORD_LENGTH)
                                          : h16(var_->header, VLEN_H_MAX_BLOCK);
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
  const uint16_t k = h16(slot.ix->header, FLEN_H_KEY_LENGTH);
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
