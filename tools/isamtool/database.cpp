/*
 * Opens a database by name through a repair view and turns what the view reports into C++ values
 * and readable sentences. open() comes first: it stores the view, then fills in the engine, the
 * kind of data file, the key definition and, through read_indexes(), the usable indexes. Reading
 * records, counting them and walking an index then work on that shared view until the destructor
 * closes it. A data file that cannot be used makes open() fail, whereas an index that cannot be
 * used is merely noted for index_problem().
 */
#include "tools/isamtool/database.h"

#include <cstring>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "platform/platform.h"
#include "tools/isamtool/explain.h"

namespace isamtool {

namespace {

// A failure the view kept: its sentence (or the engine's lack of one) and
// its code and routine.
struct Failure {
  std::string sentence, code;
};

// `which` picks the data or the index failure. The size field is filled in before the call, as
// part of the request. A null and an empty sentence both become the stock one, so callers can
// print it untested; a missing code stays "".
Failure failure_of(const RepairView *view, int16_t which) {
  RepairViewFailure f{};
  f.size = sizeof f;
  repair_view_failure(view, which, &f);
  Failure out;
  out.sentence =
      f.sentence != nullptr && *f.sentence != '\0' ? f.sentence : "the engine gives no reason";
  out.code = f.reference != nullptr ? f.reference : "";
  return out;
}

}  // namespace

std::string engine_error() {
  // Asks twice: the call with no buffer gives the length, the second fills the string. The + 1
  // counts the terminator, for which std::string keeps room behind its last character.
  std::string text(err_report(nullptr, 0), '\0');
  err_report(text.data(), text.size() + 1);
  return text;
}

std::string resolved(const std::string &path) {
  // Allows the resolved path to be up to 255 bytes longer than the given one, then cuts at the
  // first NUL. The buffer starts zeroed, so the result is empty if nothing is written to it.
  std::string out(path.size() + 256, '\0');
  plat_resolve(path.c_str(), out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Gives -1 for a file that cannot be opened, which keeps it apart from an empty file's 0.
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
  // engine_ and the index pointers in indexes_ were obtained from this view and are not released
  // separately.
  repair_view_close(view_);
}

bool Database::open_or_say(const std::string &name, std::ostream &err) {
  std::string error;
  if (open(name, error)) return true;
  err << "isamtool: " << error << '\n';
  return false;
}

bool Database::open(const std::string &name, std::string &error) {
  // Call open() once per object: the destructor closes just the view held last. On the failures
  // below the view is kept, and the destructor still closes it.
  view_ = repair_view_open(name.c_str());
  if (view_ == nullptr) {
    error = name + ": cannot be opened: no memory";
    return false;
  }
  // Taken before the state is looked at, because the error sentences below use name_.
  name_ = repair_view_name(view_);
  switch (repair_view_state(view_)) {
    case REPAIR_VIEW_OPEN:
      break;
    case REPAIR_VIEW_NAMES:
      error = repair_view_message(view_);
      return false;
    case REPAIR_VIEW_UNOPENED: {
      const Failure f = failure_of(view_, REPAIR_VIEW_DATA_FAILURE);
      error = explain_unopened(name_, f.sentence, f.code);
      return false;
    }
    case REPAIR_VIEW_NOT_DATA: {
      const IsamInspect *e = repair_view_engine(view_);
      // Either pointer may be null; the message then gives kind 0.
      const FlenFile *f = e != nullptr ? e->fixed_file : nullptr;
      error = data_path() + " is not a data file (its header gives kind " +
              std::to_string(f != nullptr ? flen_kind(f) : 0) + "), so " + name_ +
              " cannot be opened";
      return false;
    }
    default:
      // A map file without its store is a database with a file missing.
      error =
          plat_exists((name_ + ".mp").c_str()) != 0
              ? explain_unopened(name_, "the store file is missing", std::string())
              : "no database " + name_ + ": neither " + name_ + ".dt nor " + name_ + ".st exists";
      return false;
  }
  engine_ = repair_view_engine(view_);
  kind_ = repair_view_kind(view_) == REPAIR_FIXED ? DataKind::kFixed : DataKind::kVariable;
  pending_exists_ = plat_exists(pending_path().c_str()) != 0;
  // A key the view cannot describe is left out, so a position in the list need not be the key's
  // number: if key 1 of 0 to 2 fails, key 2 sits at position 1.
  for (uint16_t k = 0; k < repair_view_key_count(view_); ++k) {
    RepairKey key{};
    if (repair_view_key(view_, k, &key) == 0) definition_.keys.push_back(key);
  }
  definition_.problem = repair_view_definition_problem(view_, nullptr);
  read_indexes();
  return true;
}

bool Database::data_recovery() const {
  // A fixed-length file has one mode bit for this; for a variable-length one any status other than
  // clean counts.
  if (fixed() != nullptr) return (fixed()->mode & FLEN_MODE_RECOVERY) != 0;
  if (var() != nullptr) return vlen_status(var()) != VLEN_STATUS_CLEAN;
  return false;
}

std::string Database::index_problem() const {
  return explain_index(name_, index_error_file_, index_error_, index_code_);
}

void Database::read_indexes() {
  const uint32_t count = repair_view_index_count(view_);
  for (uint32_t i = 0; i < count; ++i) {
    const char *file = "";
    uint32_t slot = 0;
    BtIndex *ix = repair_view_index(view_, i, &file, &slot);
    // Empty places are skipped, so the slot number is stored along with the index and not inferred
    // from its position.
    if (ix != nullptr) indexes_.push_back({ix, file, slot});
  }
  // States not listed leave the error fields as they were. Where there is an error, file and
  // sentence are set together, since index_problem() combines them.
  switch (repair_view_index_state(view_)) {
    case ISAM_INSPECT_MISSING:
      index_error_file_ = index_path();
      index_error_ = "missing";
      break;
    case ISAM_INSPECT_UNOPENED:
    case ISAM_INSPECT_PENDING_UNOPENED: {
      const bool pending = repair_view_index_state(view_) == ISAM_INSPECT_PENDING_UNOPENED;
      const Failure f = failure_of(view_, REPAIR_VIEW_INDEX_FAILURE);
      index_error_file_ = pending ? pending_path() : index_path();
      index_error_ = f.sentence;
      index_code_ = f.code;
      break;
    }
    case ISAM_INSPECT_NOT_ITS_KIND:
      index_error_file_ = index_path();
      index_error_ = "it is a data file, not an index file";
      break;
    default:
      break;
  }
}

uint32_t Database::counted_records() const {
  if (var() != nullptr) {
    const int32_t n = vlen_record_count(var());
    // A negative count becomes 0; cast directly, -1 would read as 4294967295 records.
    return n < 0 ? 0 : static_cast<uint32_t>(n);
  }
  return flen_record_count(fixed());
}

std::vector<bool> Database::freed_numbers() const {
  std::vector<bool> freed;
  if (var() == nullptr) return freed;
  // Numbers whose entries the map file holds: a chain reaches no other.
  const int64_t entries = vlen_inspect_entries(var());
  if (entries < 0) return freed;
  // One mark more than there are entries, so that a record number can be used directly as the
  // position: 3 entries give positions 0 to 3. An empty result means that no marks could be had,
  // or that the file is not variable-length.
  std::vector<uint8_t> marks(static_cast<size_t>(entries) + 1, 0);
  if (vlen_inspect_freed(var(), marks.data(), static_cast<uint32_t>(marks.size())) < 0) {
    return freed;
  }
  freed.assign(marks.begin(), marks.end());
  return freed;
}

Record Database::read(uint32_t address) const {
  Record r;
  // The buffer has the full record length and is then trimmed by state: a live record of 120 bytes
  // in a 200-byte buffer is cut to 120, a free one keeps all 200, and the others end up empty.
  r.stored.assign(repair_view_record_length(view_), 0);
  int16_t state = ISAM_RECORD_DAMAGED;
  char why[512];
  const int32_t got =
      repair_view_read(view_, address, r.stored.data(), static_cast<uint32_t>(r.stored.size()),
                       &state, why, sizeof why);
  switch (state) {
    case ISAM_RECORD_LIVE:
      r.state = RecordState::kLive;
      r.stored.resize(static_cast<size_t>(got));
      return r;
    case ISAM_RECORD_FREE:
      r.state = RecordState::kFree;
      return r;
    // r.state is not assigned here and keeps the value a new Record starts with.
    case ISAM_RECORD_NO_DATA:
      r.stored.clear();
      return r;
    default:
      r.state = RecordState::kDamaged;
      r.problem = why;
      r.stored.clear();
      return r;
  }
}

IndexWalk Database::walk(const IndexSlot &slot) const {
  IndexWalk out;
  const auto k = static_cast<uint16_t>(flen_key_length(slot.ix));
  // bt_walk takes plain function pointers, so the lambdas capture nothing and reach the result and
  // the key length through this struct. It holds a reference to out, which therefore has to
  // outlive the walk.
  struct Context {
    IndexWalk &out;
    uint16_t k;
  } context{out, k};
  const auto node = [](void *c, uint32_t address) {
    static_cast<Context *>(c)->out.nodes.push_back(address);
  };
  const auto entry = [](void *c, const uint8_t *key, int32_t record, uint32_t address) {
    auto &x = *static_cast<Context *>(c);
    // The key arrives as a bare pointer without a length; k bytes of it are copied into the entry.
    x.out.entries.push_back({std::vector<uint8_t>(key, key + x.k), record, address});
  };
  char why[256];
  // Nodes and entries gathered before a walk stops remain in the result, so check `complete`
  // before treating the lists as the whole index.
  out.complete = bt_walk(slot.ix, node, entry, &context, &out.problem_node, why, sizeof why) == 0;
  if (!out.complete) out.problem = why;
  return out;
}

}  // namespace isamtool
