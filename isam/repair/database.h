// A database opened for looking only, through the database layer's
// inspection (isam_inspect_open): every file read-only, so no header is ever
// rewritten, not even at close, and none refused for what isam_open refuses
// (a fixed-length data file not closed cleanly, code 142; indexes out of
// step with the data, code 361), the databases a user most needs to look
// into.
//
// File set of a database N: N".dt" (fixed-length records) or N".mp" + N".st"
// (variable-length records), N".nx" and possibly N".nx$". Names are matched
// without regard to letter case, as the platform layer does.
#ifndef ISAM_REPAIR_DATABASE_H
#define ISAM_REPAIR_DATABASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/repair/definition.h"
#include "isam/vlen3.h"

namespace repair {

// A 16- or 32-bit field of a header image read into memory.
inline uint16_t h16(const uint8_t *header, int off) {
  return isam::get_u16(header + off);
}
inline uint32_t h32(const uint8_t *header, int off) {
  return isam::get_u32(header + off);
}

enum class DataKind { kFixed, kVariable };

// One index slot and where it lives.
struct IndexSlot {
  BtIndex *ix = nullptr;
  std::string file;   // the index file holding it
  uint32_t slot = 0;  // slot number within that file
  uint32_t header_offset() const { return FLEN_SLOT_SIZE * slot; }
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

// A failure the engine recorded, kept as it was when it happened.
struct EngineFailure {
  int16_t code = 0;  // 0: none recorded
  int16_t routine = 0;
  std::string sentence;   // what the code means, "" when it has no sentence
  std::string reference;  // "(engine error C in routine R)"
  // The engine's error record as it stands now.
  static EngineFailure now();
};

// An index walked in its own order, node by node: what it reached, counted
// (not kept, so that a walk's memory does not grow with the index).
struct IndexWalk {
  uint64_t entries = 0;
  uint64_t nodes = 0;
  bool complete = false;  // false: the walk met a node it could not use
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
  // The engine's error code when open failed in the engine, else 0.
  int16_t open_code() const { return open_code_; }
  // How far open got (REPAIR_VIEW_*), and the engine's failures met on the
  // way: the data file's (REPAIR_VIEW_UNOPENED), the index files'.
  int16_t state() const { return state_; }
  const EngineFailure &data_failure() const { return data_failure_; }
  const EngineFailure &index_failure() const { return index_failure_; }
  const IsamInspect *inspect() const { return inspect_; }
  int16_t index_state() const {
    return inspect_ == nullptr ? ISAM_INSPECT_MISSING : inspect_->index_state;
  }
  // The bytes a stored record has (fixed) or can have at most (variable),
  // its serial included.
  uint32_t record_room() const;

  const std::string &name() const { return name_; }
  DataKind kind() const { return kind_; }
  FlenFile *fixed() const { return fixed_; }
  VlenFile *var() const { return var_; }
  FlenFile *index_file() const { return index_; }
  FlenFile *pending_file() const { return pending_; }

  // Paths of the files, as found on disk.
  const std::string &data_path() const { return data_path_; }    // .dt or .mp
  const std::string &store_path() const { return store_path_; }  // .st
  const std::string &index_path() const { return index_path_; }
  const std::string &pending_path() const { return pending_path_; }

  // The user header of the data file and where it starts in its file (the
  // .dt file, or the .st file).
  const std::vector<uint8_t> &user_header() const { return user_header_; }
  uint32_t user_header_at() const { return user_header_at_; }
  const std::string &user_header_path() const;
  const std::string &user_header_error() const { return user_header_error_; }
  const Definition &definition() const { return definition_; }

  // The index of key k is indexes()[k]; there may be fewer than the keys.
  const std::vector<IndexSlot> &indexes() const { return indexes_; }
  // Why the index files cannot be used ("" when they can), and the file it
  // concerns; index_problem() is the two as one sentence.
  const std::string &index_error() const { return index_error_; }
  const std::string &index_error_file() const { return index_error_file_; }
  std::string index_problem() const { return index_error_file_ + ": " + index_error_; }
  // Slots defined in .nx and in .nx$ (0 when not open).
  uint32_t main_slots() const;
  uint32_t pending_slots() const;

  // Record addresses run 1 .. record_slots(): fixed: the units the file
  // holds; variable: the highest number given out.
  uint32_t record_slots() const;
  Record read(uint32_t address) const;

  IndexWalk walk(const IndexSlot &slot) const;

 private:
  bool open_indexes();
  void read_definition();
  uint32_t count_record_slots() const;

  std::string name_;
  DataKind kind_ = DataKind::kFixed;
  IsamInspect *inspect_ = nullptr;  // owns the handles below
  FlenFile *fixed_ = nullptr;
  VlenFile *var_ = nullptr;
  FlenFile *index_ = nullptr;
  FlenFile *pending_ = nullptr;
  std::string data_path_, store_path_, index_path_, pending_path_;
  std::vector<uint8_t> user_header_;
  uint32_t user_header_at_ = 0;
  std::string user_header_error_;
  Definition definition_;
  std::vector<IndexSlot> indexes_;
  std::string index_error_, index_error_file_;
  uint32_t record_slots_ = 0;
  int16_t open_code_ = 0;
  int16_t state_ = REPAIR_VIEW_MISSING;
  EngineFailure data_failure_, index_failure_;
};

// The engine's last failure: its code, line and module, and what the code
// means, e.g. "Error  139 (line  320, d:\\isam\\flen3): the header area ...".
std::string engine_error();

// The name on disk of path, or path itself when nothing matches.
std::string resolved(const std::string &path);

// The database a name means: N itself, or N for one of N's file names
// (N".mp" and so on, in any letter case).
std::string base_name(const std::string &name);

}  // namespace repair

#endif
