// Engine workloads with each of their platform calls failing in turn.
//
// A database of three keys (a unique text key, an integer key with
// duplicates, a descending unique 16-bit key) starts with 60 records and
// clean files. A workload opens it, adds, updates and deletes records with a
// flush after every sixth change (two workloads also add a fourth key, into
// N".nx" or into N".nx$", half way), and closes it. For every call k of a clean
// workload and every way that call can fail, a child runs the workload with
// call k failing and, at the first failure, closes the database as a careful
// application would. Another child then looks at the files as the next run
// would find them:
//   - files that say they were closed cleanly open, every index passes the
//     structural check and agrees with the records, and the records are
//     those before or after the failing change;
//   - otherwise the described response to a file not closed cleanly (code
//     142 for a fixed-length database, read-only for a variable-length one),
//     every record flushed before the failure and not touched since is still
//     there, read through the record file module, and every record found is
//     one of the versions it had (none is left torn).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "reliability_db.h"
#include "reliability_support.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using rel::Bytes;
using rel::Ended;
using rel::StoredRecord;

constexpr int kBaseRecords = 60;
constexpr int kOps = 36;
constexpr int kFlushEvery = 6;
constexpr int kTimeoutMs = 20000;
constexpr int kParallel = 6;
constexpr int16_t kFixedLength = 48;
constexpr int16_t kVarFixedPart = 16;
constexpr int16_t kVarLargest = 600;
constexpr uint16_t kAppMode = 0x0001;
const char *const kName = "DB";

// id text (8, unique), group int32 (duplicates), number int16 (descending, unique).
const int16_t kKeys[] = {0, 8, 1, 8, 4, 0x84, 12, 2, 0x43, -1};

enum class OpKind { kAdd, kUpdate, kDelete, kFlush, kAddKey };

// A key added part way through a workload: bytes 8..15 of the record,
// compared without regard to case, duplicates allowed.
const int16_t kAddedKey[] = {8, 8, 0x85, -1};

// Where a workload adds its key: nowhere, into N".nx", or into N".nx$".
enum class AddedKey { kNone, kMain, kPending };

struct Op {
  OpKind kind;
  std::string id;
  Bytes user;  // the record after an add or update
};

using Model = std::map<std::string, Bytes>;

std::string id_text(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "R%05d", n);
  return id;
}

Bytes make_record(bool fixed, int n, std::mt19937 &rng) {
  const size_t length = fixed ? kFixedLength : kVarFixedPart + rng() % 300;
  Bytes r(length, 0);
  const std::string id = id_text(n);
  std::memcpy(r.data(), id.data(), id.size());
  isam::put_i32(r.data() + 8, static_cast<int32_t>(rng() % 7) - 3);
  isam::put_i16(r.data() + 12, static_cast<int16_t>(n));
  for (size_t i = 14; i < length; ++i) r[i] = static_cast<uint8_t>(rng());
  return r;
}

// The records the database starts with.
Model base_model(bool fixed) {
  std::mt19937 rng(7);
  Model m;
  for (int n = 0; n < kBaseRecords; ++n) m[id_text(n * 3)] = make_record(fixed, n * 3, rng);
  return m;
}

// The workload: a fixed sequence of changes over the base records, with
// a key added after the second flush when asked for.
std::vector<Op> workload(bool fixed, uint32_t seed, AddedKey added) {
  std::mt19937 rng(seed);
  Model m = base_model(fixed);
  int next_id = 1000;
  std::vector<Op> ops;
  for (int i = 1; i <= kOps; ++i) {
    const auto r = static_cast<unsigned>(rng() % 10);
    auto pick = [&] {
      auto it = m.begin();
      std::advance(it, static_cast<long>(rng() % m.size()));
      return it->first;
    };
    if (r < 4) {
      const int n = next_id++;
      Op op{OpKind::kAdd, id_text(n), make_record(fixed, n, rng)};
      m[op.id] = op.user;
      ops.push_back(op);
    } else if (r < 7) {
      const std::string id = pick();
      Bytes user = make_record(fixed, 0, rng);
      // Same id and number, new group and payload (and length).
      std::memcpy(user.data(), m[id].data(), 8);
      std::memcpy(user.data() + 12, m[id].data() + 12, 2);
      m[id] = user;
      ops.push_back(Op{OpKind::kUpdate, id, user});
    } else {
      const std::string id = pick();
      m.erase(id);
      ops.push_back(Op{OpKind::kDelete, id, {}});
    }
    if (i % kFlushEvery == 0) ops.push_back(Op{OpKind::kFlush, "", {}});
    if (i == 2 * kFlushEvery && added != AddedKey::kNone) {
      ops.push_back(Op{OpKind::kAddKey, added == AddedKey::kMain ? "main" : "", {}});
    }
  }
  return ops;
}

std::string op_name(const Op &op) {
  static const char *const kinds[] = {"add", "update", "delete", "flush", "addkey"};
  return std::string(kinds[static_cast<int>(op.kind)]) + (op.id.empty() ? "" : ":" + op.id);
}

void apply(Model &m, const Op &op) {
  if (op.kind == OpKind::kAdd || op.kind == OpKind::kUpdate) m[op.id] = op.user;
  if (op.kind == OpKind::kDelete) m.erase(op.id);
}

// Creates the database with its base records in the current directory.
int make_base(bool fixed) {
  bt_order(3);  // the first index gets small nodes: splits and merges at every turn
  const int16_t made = fixed ? isam_create_fixed(kName, kFixedLength, kKeys)
                             : isam_create_var(kName, kKeys, kVarFixedPart, kVarLargest, 16);
  if (made != 0) return 3;
  IsamDb *db = isam_open(kName, kAppMode);
  if (db == nullptr) return 3;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  for (const auto &[id, user] : base_model(fixed)) {
    std::memcpy(buffer, user.data(), user.size());
    const int32_t added = fixed ? isam_add_fixed(db, buffer)
                                : isam_add_var(db, buffer, static_cast<int16_t>(user.size()));
    if (added != static_cast<int32_t>(user.size())) return 3;
  }
  isam_free_record(buffer);
  return isam_close(db) == 0 ? 0 : 3;
}

// Runs the workload; at the first failure the database is closed. log.txt
// gets one line per finished step: "open", "ok <i>", "fail <i>", "close <r>".
int run_workload(bool fixed, uint32_t seed, AddedKey added, uint64_t fault_at, PlatFaultKind kind,
                 bool trace) {
  const std::vector<Op> ops = workload(fixed, seed, added);
  rel::redirect_stdio("out.txt", "err.txt");
  FILE *log = std::fopen("log.txt", "w");
  if (log == nullptr) return 4;
  auto note = [log](const std::string &line) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
  };
  rel::calls_restart(trace);
  if (fault_at > 0) plat_fault_on_any(static_cast<uint32_t>(fault_at), kind);
  IsamDb *db = isam_open(kName, kAppMode);
  if (db == nullptr) {
    note("openfail");
  } else {
    note("open");
    auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op &op = ops[i];
      bool ok = true;
      if (op.kind == OpKind::kFlush) {
        ok = isam_flush(db) == 0;
      } else if (op.kind == OpKind::kAddKey) {
        ok = isam_add_key(db, kAddedKey, op.id == "main" ? 1 : 0, nullptr) == 0;
      } else if (op.kind == OpKind::kAdd) {
        std::memcpy(buffer, op.user.data(), op.user.size());
        const int32_t r = fixed ? isam_add_fixed(db, buffer)
                                : isam_add_var(db, buffer, static_cast<int16_t>(op.user.size()));
        ok = r == static_cast<int32_t>(op.user.size());
      } else {
        std::memset(buffer, 0, 8);
        std::memcpy(buffer, op.id.data(), op.id.size());
        ok = isam_find(db, buffer) > 0;
        if (ok && op.kind == OpKind::kUpdate) {
          std::memcpy(buffer, op.user.data(), op.user.size());
          const int32_t r = fixed
                                ? isam_update_fixed(db, buffer)
                                : isam_update_var(db, buffer, static_cast<int16_t>(op.user.size()));
          ok = r == static_cast<int32_t>(op.user.size());
        } else if (ok) {
          ok = isam_delete(db) == 0;
        }
      }
      if (!ok) {
        note("fail " + std::to_string(i) + " " + op_name(op) +
             " code=" + std::to_string(error_status.code) + "/" +
             std::to_string(error_status.routine) + "@" + std::to_string(error_status.line));
        break;
      }
      note("ok " + std::to_string(i) + " " + op_name(op));
    }
    isam_free_record(buffer);
    note("close " + std::to_string(isam_close(db)));
  }
  std::fclose(log);
  if (trace) {
    const std::vector<PlatOp> &calls = rel::calls_trace();
    rel::write_text("trace.bin", std::string(calls.begin(), calls.end()));
  }
  if (plat_fault_fired()) rel::write_text("fired", "");
  return 0;
}

struct Outcome {
  bool opened = false;
  size_t done = 0;      // ops that succeeded, in order
  bool failed = false;  // op `done` failed
  bool closed = false;  // the close returned 0
};

Outcome read_log(const std::string &text) {
  Outcome o;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "open") o.opened = true;
    if (word == "openfail") continue;
    if (word == "ok") {
      size_t i;
      in >> i;
      o.done = i + 1;
    }
    if (word == "fail") {
      size_t i;
      in >> i;
      o.failed = true;
    }
    if (word == "close") {
      int r;
      in >> r;
      o.closed = r == 0;
    }
  }
  return o;
}

std::string describe(const Model &m) {
  return std::to_string(m.size()) + " records";
}

// The record found for id is one of the versions it had in states.
bool a_known_version(const std::vector<Model> &states, const std::string &id, const Bytes &user) {
  for (const Model &m : states) {
    auto it = m.find(id);
    if (it != m.end() && it->second == user) return true;
  }
  return false;
}

std::string id_of(const Bytes &user) {
  std::string id;
  for (size_t i = 0; i < 8 && i < user.size() && user[i] != 0; ++i)
    id += static_cast<char>(user[i]);
  return id;
}

// Looks at the database in the current directory after a workload whose log
// is given. Returns "" or the first problem.
std::string check_after(bool fixed, uint32_t seed, AddedKey added, const Outcome &o) {
  const std::vector<Op> ops = workload(fixed, seed, added);
  // states[i]: the records after the first i ops.
  std::vector<Model> states{base_model(fixed)};
  for (const Op &op : ops) {
    states.push_back(states.back());
    apply(states.back(), op);
  }
  // The last point at which everything reached the files: the start, a
  // flush that succeeded, or a close that succeeded.
  size_t flushed = 0;
  for (size_t i = 0; i < o.done; ++i) {
    // An added key's index is flushed once it is built.
    if (ops[i].kind == OpKind::kFlush || ops[i].kind == OpKind::kAddKey) flushed = i + 1;
  }
  const size_t before = o.done;
  const size_t after = o.failed ? o.done + 1 : o.done;
  std::set<std::string> touched;
  auto record_op = [&](size_t i) {
    return ops[i].kind == OpKind::kAdd || ops[i].kind == OpKind::kUpdate ||
           ops[i].kind == OpKind::kDelete;
  };
  for (size_t i = flushed; i < after && i < ops.size(); ++i) {
    if (record_op(i)) touched.insert(ops[i].id);
  }

  const std::string data_path = std::string(kName) + (fixed ? ".dt" : ".mp");
  const int data_status = rel::disk_status(data_path);
  const int index_status = rel::disk_status(std::string(kName) + ".nx");
  const std::string pending_path = std::string(kName) + ".nx$";
  const int pending_status =
      rel::file_on_disk(pending_path).empty() ? 42 : rel::disk_status(pending_path);
  if (data_status != 42 && data_status != 38)
    return "data file status " + std::to_string(data_status);
  if (index_status != 42 && index_status != 38)
    return "index status " + std::to_string(index_status);

  if (data_status == 42 && index_status == 42 && pending_status == 42) {
    std::vector<StoredRecord> found;
    const std::string problem = rel::check_database(kName, found);
    if (!problem.empty()) return "files marked clean, but " + problem;
    Model now;
    for (const StoredRecord &r : found) now[id_of(r.user)] = r.user;
    if (now == states[before] || now == states[after]) return "";
    return "files marked clean hold " + describe(now) + ", expected the " +
           describe(states[before]) + " before or the " + describe(states[after]) +
           " after the failing step";
  }

  // Not closed cleanly: the described response, then the records.
  IsamDb *db = isam_open(kName, kAppMode);
  if (fixed && data_status == 38) {
    if (db != nullptr) return "a fixed database not closed cleanly opened";
    if (error_status.code != 142)
      return "expected code 142, got " + std::to_string(error_status.code);
  }
  if (!fixed && data_status == 38 && db != nullptr && db->var_file->mode != VLEN_MODE_READ_ONLY) {
    return "a variable database not closed cleanly opened writable";
  }
  if (db != nullptr) isam_close(db);

  std::vector<StoredRecord> found;
  const std::string problem = rel::read_data_file(kName, found);
  if (!problem.empty()) return "records unreadable: " + problem;
  std::map<std::string, Bytes> now;
  for (const StoredRecord &r : found) {
    const std::string id = id_of(r.user);
    if (now.count(id) != 0) return "record " + id + " twice in the data file";
    if (!a_known_version({states.begin() + static_cast<long>(flushed),
                          states.begin() + static_cast<long>(after) + 1},
                         id, r.user)) {
      return "record " + id + " holds bytes it never had";
    }
    now[id] = r.user;
  }
  for (const auto &[id, user] : states[flushed]) {
    if (touched.count(id) != 0) continue;
    auto it = now.find(id);
    if (it == now.end()) return "flushed record " + id + " lost";
    if (it->second != user) return "flushed record " + id + " changed";
  }
  return "";
}

struct Sweep {
  size_t calls = 0;
  testsupport::SweepTally tally;
};

Sweep sweep(const std::string &base, bool fixed, uint32_t seed, AddedKey added = AddedKey::kNone) {
  Sweep result;
  const std::string start = base + "/start";
  std::error_code ec;
  std::filesystem::create_directories(start, ec);
  const Ended made = rel::run_child(
      [&] { return ::chdir(start.c_str()) == 0 ? make_base(fixed) : 4; }, kTimeoutMs);
  if (made.exit_status != 0) {
    result.tally.failures.push_back("making the database: " + made.describe());
    return result;
  }

  const std::string clean = base + "/clean";
  rel::copy_files(start, clean);
  const Ended traced = rel::run_child(
      [&] {
        return ::chdir(clean.c_str()) == 0
                   ? run_workload(fixed, seed, added, 0, PLAT_FAULT_ERROR, true)
                   : 4;
      },
      kTimeoutMs);
  const Outcome clean_outcome = read_log(rel::read_text(clean + "/log.txt"));
  if (traced.exit_status != 0 || clean_outcome.failed || !clean_outcome.closed) {
    result.tally.failures.push_back("the clean workload failed: " +
                                    rel::read_text(clean + "/log.txt"));
    return result;
  }
  const std::string trace = rel::read_text(clean + "/trace.bin");
  result.calls = trace.size();

  // RELIABILITY_ONLY=<call> limits a sweep to one call while looking into it;
  // RELIABILITY_KEEP=<dir> keeps the directories of failing runs there.
  // Under the sanitizers a stride of the points runs (from an offset of
  // each workload's own), every kind of call failing every way among them:
  // the plain build checks what each point leaves.
  const char *only = std::getenv("RELIABILITY_ONLY");
  const char *keep = std::getenv("RELIABILITY_KEEP");
  std::vector<rel::FaultPoint> points = rel::fault_points(trace);
  if (only != nullptr) {
    std::erase_if(points, [&](const rel::FaultPoint &p) {
      return p.call != std::strtoull(only, nullptr, 10);
    });
  }
  result.tally = testsupport::run_sweep(
      base, points.size(), rel::fault_points_run(points, seed), kParallel, 3 * kTimeoutMs,
      [&](size_t i, int &) {
        const rel::FaultPoint &p = points[i];
        const std::string dir = base + "/run" + std::to_string(i);
        rel::copy_files(start, dir);
        const Ended ran = rel::run_child(
            [&] {
              return ::chdir(dir.c_str()) == 0
                         ? run_workload(fixed, seed, added, p.call, p.kind, false)
                         : 4;
            },
            kTimeoutMs);
        std::string problem;
        const std::string report = rel::sanitizer_report(rel::read_text(dir + "/err.txt"));
        if (ran.exit_status != 0) problem = "the workload " + ran.describe();
        if (problem.empty() && !report.empty()) problem = "sanitizer: " + report;
        if (problem.empty() && !rel::exists(dir + "/fired")) problem = "the fault did not fire";
        if (problem.empty()) {
          const Outcome o = read_log(rel::read_text(dir + "/log.txt"));
          const Ended checked = rel::run_child(
              [&] {
                if (::chdir(dir.c_str()) != 0) return 4;
                rel::write_text("problem.txt", check_after(fixed, seed, added, o));
                return 0;
              },
              kTimeoutMs);
          problem = checked.exit_status == 0 ? rel::read_text(dir + "/problem.txt")
                                             : "the check " + checked.describe();
          if (!problem.empty()) problem += " [log: " + rel::read_text(dir + "/log.txt") + "]";
        }
        if (!problem.empty() && keep != nullptr) {
          rel::copy_files(dir, std::string(keep) + "/" + (fixed ? "fixed" : "var") + "-" +
                                   std::to_string(p.call) + "-" + rel::kind_name(p.kind));
        }
        rel::remove_tree(dir);
        for (char &c : problem) {
          if (c == '\n') c = ' ';
        }
        return problem;
      },
      [&](size_t i) { return points[i].describe(); });
  return result;
}

void report(const char *what, const Sweep &s) {
  std::printf(
      "%s: %zu platform calls in a clean workload; %zu of %zu fault points tried, %zu passed\n",
      what, s.calls, s.tally.tried, s.tally.points, s.tally.passed);
  testsupport::expect_sweep_passed(s.tally);
}

class ReliabilityEngine : public testsupport::InTempDir {};

TEST_F(ReliabilityEngine, VariableLengthWorkloadUnderEveryFault) {
  report("variable-length workload", sweep(dir_.path(), false, 11));
}

TEST_F(ReliabilityEngine, FixedLengthWorkloadUnderEveryFault) {
  report("fixed-length workload", sweep(dir_.path(), true, 12));
}

TEST_F(ReliabilityEngine, VariableLengthWorkloadAddingAPendingKeyUnderEveryFault) {
  report("variable-length workload with a key added into the pending file",
         sweep(dir_.path(), false, 13, AddedKey::kPending));
}

TEST_F(ReliabilityEngine, FixedLengthWorkloadAddingAKeyToTheIndexFileUnderEveryFault) {
  report("fixed-length workload with a key added into the index file",
         sweep(dir_.path(), true, 14, AddedKey::kMain));
}

}  // namespace
