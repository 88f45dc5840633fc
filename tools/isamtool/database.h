// A database opened for looking only, through the engine's view of one
// (repair_view_open, isam/repair.h): every file read-only, so no header is
// ever rewritten, not even at close, and none refused for what isam_open
// refuses (a fixed-length data file not closed cleanly, code 142; indexes
// out of step with the data, code 361), the databases a user most needs to
// look into. The commands that show what a database holds (info, dump,
// news) read it through this; what it adds to the engine's view is the
// tool's own: the sentences a sysop reads when a file is wrong
// (explain.h), and the records and walks in the shapes the commands use.
//
// File set of a database N: N".dt" (fixed-length records) or N".mp" + N".st"
// (variable-length records), N".nx" and possibly N".nx$". Names are matched
// without regard to letter case, as the platform layer does.
#ifndef TOOLS_ISAMTOOL_DATABASE_H
#define TOOLS_ISAMTOOL_DATABASE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "tools/isamtool/definition.h"

namespace isamtool {

enum class DataKind { kFixed, kVariable };

// One index slot and where it lives.
struct IndexSlot {
  BtIndex *ix = nullptr;
  std::string file;   // the index file holding it
  uint32_t slot = 0;  // slot number within that file
};

enum class RecordState {
  kLive,     // a record with data
  kFree,     // fixed: a unit carrying the deletion mark
  kNoData,   // variable: a number with no data (given out or freed)
  kDamaged,  // could not be read; see problem
};

struct Record {
  RecordState state = RecordState::kNoData;
  std::vector<uint8_t> stored;  // the serial, then the user record
  std::string problem;
  uint32_t serial() const;
};

struct IndexEntry {
  std::vector<uint8_t> key;  // key_length bytes, as stored
  int32_t record = 0;
  uint32_t node = 0;  // address of the node holding the entry
};

// An index walked in its own order, node by node.
struct IndexWalk {
  std::vector<IndexEntry> entries;
  std::vector<uint32_t> nodes;  // every node reached
  bool complete = false;        // false: the walk met a node it could not use
  std::string problem;
  uint32_t problem_node = 0;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Opens the data file (false, with `error`, when it cannot be opened or
  // when one of the database's names matches two files), the definition
  // block and the index files. A failure of the index files leaves
  // index_error set; the records stay readable.
  bool open(const std::string &name, std::string &error);
  // The same, saying on err why the database cannot be opened.
  bool open_or_say(const std::string &name, std::ostream &err);

  const std::string &name() const { return name_; }
  DataKind kind() const { return kind_; }
  FlenFile *fixed() const { return engine_->fixed_file; }
  VlenFile *var() const { return engine_->var_file; }
  FlenFile *index_file() const { return engine_->index_file; }
  FlenFile *pending_file() const { return engine_->pending_file; }

  // Paths of the files, as found on disk.
  std::string data_path() const { return repair_view_file(view_, REPAIR_FILE_DATA); }
  std::string store_path() const { return repair_view_file(view_, REPAIR_FILE_STORE); }
  std::string index_path() const { return repair_view_file(view_, REPAIR_FILE_INDEX); }
  std::string pending_path() const { return repair_view_file(view_, REPAIR_FILE_PENDING); }
  bool pending_exists() const { return pending_exists_; }

  // True when the data file was found not closed cleanly.
  bool data_recovery() const;

  std::string user_header_error() const { return repair_view_user_header_problem(view_); }
  const Definition &definition() const { return definition_; }

  // The index of key k is indexes()[k]; there may be fewer than the keys.
  const std::vector<IndexSlot> &indexes() const { return indexes_; }
  // Why the index files cannot be used ("" when they can), and the file it
  // concerns; index_problem() says it for a sysop, with the next step.
  const std::string &index_error() const { return index_error_; }
  const std::string &index_error_file() const { return index_error_file_; }
  std::string index_problem() const;

  // Record addresses run 1 .. record_slots(): fixed: the units the file
  // holds; variable: the highest number given out.
  uint32_t record_slots() const { return repair_view_record_slots(view_); }
  Record read(uint32_t address) const;
  // Variable-length: the numbers on the freed-number chain (index n for
  // number n), as far as the chain can be followed; empty for fixed-length.
  std::vector<bool> freed_numbers() const;
  // Records held by the data file's own counters.
  uint32_t counted_records() const;

  IndexWalk walk(const IndexSlot &slot) const;

 private:
  void read_indexes();

  RepairView *view_ = nullptr;
  const IsamInspect *engine_ = nullptr;
  std::string name_;
  DataKind kind_ = DataKind::kFixed;
  bool pending_exists_ = false;
  Definition definition_;
  std::vector<IndexSlot> indexes_;
  std::string index_error_, index_error_file_, index_code_;
};

// The engine's last failure: what its code means, then the code and the
// routine, e.g. "the header area cannot be read: ... (engine error 139 in
// routine 104)". The module's source path stays in the error record and
// the log.
std::string engine_error();

// The name on disk of path, or path itself when nothing matches.
std::string resolved(const std::string &path);
// Size of the file in bytes, -1 when it cannot be opened.
int64_t file_size(const std::string &path);

}  // namespace isamtool

#endif
