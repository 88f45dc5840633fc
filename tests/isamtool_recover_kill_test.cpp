// isamtool recover on databases whose program was killed between a change
// and its flush: a workload of adds, rewrites and deletes with a flush after
// every sixth change is killed right before each of its platform calls in
// turn. Whatever the kill left, recover makes a database that
// passes the check and holds every record flushed before the kill and not
// touched since, under its number, with its serial and bytes; nothing it
// holds is a record the workload never had.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "reliability_support.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using isamtool_test::Outcome;
using isamtool_test::tool;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

constexpr int kBaseRecords = 60;
constexpr int kOps = 36;
constexpr int kFlushEvery = 6;
constexpr int kTimeoutMs = 20000;
constexpr int16_t kFixedLength = 48;
const char *const kName = "DB";

// id text (8, unique), group int32 (duplicates), number int16 (descending, unique).
const int16_t kKeys[] = {0, 8, 1, 8, 4, 0x84, 12, 2, 0x43, -1};

struct Version {
  uint32_t serial = 0;
  Bytes user;
  bool operator==(const Version &) const = default;
};
using Model = std::map<uint32_t, Version>;  // by record number

// What a full run of the workload saw: the records after each flush, and
// the record numbers each change touched.
struct Trace {
  std::vector<Model> after_flush;           // [0]: before the workload
  std::vector<size_t> flush_op;             // op index of flush f (f >= 1)
  std::vector<std::set<uint32_t>> touched;  // per op
};

Bytes record(int n, std::mt19937 &rng, bool fixed) {
  Bytes r(fixed ? kFixedLength : 16 + rng() % 280, 0);
  const std::string id = "R" + std::to_string(1000000 + n);
  std::copy(id.begin(), id.end(), r.begin());
  isam::put_i32(r.data() + 8, static_cast<int32_t>(rng() % 5));
  isam::put_i16(r.data() + 12, static_cast<int16_t>(n));
  for (size_t i = 14; i < r.size(); ++i) r[i] = static_cast<uint8_t>('a' + rng() % 26);
  return r;
}

int32_t add(IsamDb *db, void *buffer, const Bytes &r, bool fixed) {
  std::memcpy(buffer, r.data(), r.size());
  return fixed ? isam_add_fixed(db, buffer)
               : isam_add_var(db, buffer, static_cast<int16_t>(r.size()));
}

// The serial and bytes of the current record as the database holds it.
Version current(IsamDb *db, void *buffer, bool fixed) {
  const int32_t got = isam_goto(db, db->current_address, buffer);
  const auto *p = static_cast<const uint8_t *>(buffer);
  Version v;
  v.serial = isam::get_u32(p - 4);
  const size_t length = fixed ? kFixedLength : static_cast<size_t>(got < 0 ? 0 : got);
  v.user.assign(p, p + length);
  return v;
}

void make_base(bool fixed) {
  ASSERT_EQ(fixed ? isam_create_fixed(kName, kFixedLength, kKeys)
                  : isam_create_var(kName, kKeys, 16, 600, 10),
            0)
      << isam_error_text();
  IsamDb *db = isam_open(kName, 0x4001);
  ASSERT_NE(db, nullptr) << isam_error_text();
  void *buffer = isam_alloc_record(db, 0);
  std::mt19937 rng(5);
  for (int n = 0; n < kBaseRecords; ++n)
    ASSERT_GT(add(db, buffer, record(n, rng, fixed), fixed), 0);
  isam_free_record(buffer);
  ASSERT_EQ(isam_close(db), 0) << isam_error_text();
}

// Opens DB in the current directory and changes it, filling in the trace
// (every run reads the same, so a run to be killed makes the calls the
// traced run made), and writes the number of flushes that returned to
// flush_log. 0, or 1 on a failure.
int workload(bool fixed, Trace &trace, const std::string &flush_log) {
  IsamDb *db = isam_open(kName, 0x4001);
  if (db == nullptr) return 1;
  void *buffer = isam_alloc_record(db, 0);
  std::mt19937 rng(77);
  Model model;
  std::vector<int> live;
  for (int n = 0; n < kBaseRecords; ++n) live.push_back(n);
  // The base records, by number, as the database holds them.
  // (collected first: reading one by number moves the position).
  std::vector<int32_t> base;
  for (int32_t got = isam_first(db, buffer); got > 0 && base.size() <= kBaseRecords;
       got = isam_next(db, buffer)) {
    base.push_back(db->current_address);
  }
  for (int32_t address : base) {
    db->current_address = address;
    model[static_cast<uint32_t>(address)] = current(db, buffer, fixed);
  }
  trace.after_flush.push_back(model);
  int next_id = kBaseRecords;
  int flushes = 0;
  for (int op = 0; op < kOps; ++op) {
    std::set<uint32_t> touched;
    const auto pick = static_cast<unsigned>(rng() % 100);
    if (pick < 40 || live.empty()) {
      const int n = next_id++;
      if (add(db, buffer, record(n, rng, fixed), fixed) <= 0) return 1;
      live.push_back(n);
      const auto address = static_cast<uint32_t>(db->current_address);
      touched.insert(address);
      model[address] = current(db, buffer, fixed);
    } else {
      const size_t i = rng() % live.size();
      Bytes r = record(live[i], rng, fixed);
      std::memcpy(buffer, r.data(), 8);
      if (isam_find(db, buffer) <= 0) return 1;
      const auto address = static_cast<uint32_t>(db->current_address);
      touched.insert(address);
      if (pick < 75) {
        std::memcpy(buffer, r.data(), r.size());
        const int32_t got = fixed ? isam_update_fixed(db, buffer)
                                  : isam_update_var(db, buffer, static_cast<int16_t>(r.size()));
        if (got <= 0) return 1;
        model[address] = current(db, buffer, fixed);
      } else {
        if (isam_delete(db) != 0) return 1;
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        model.erase(address);
      }
    }
    trace.touched.push_back(touched);
    if ((op + 1) % kFlushEvery == 0) {
      if (isam_flush(db) != 0) return 1;
      ++flushes;
      rel::write_text(flush_log, std::to_string(flushes));
      trace.after_flush.push_back(model);
      trace.flush_op.push_back(static_cast<size_t>(op));
    }
  }
  isam_free_record(buffer);
  return isam_close(db) == 0 ? 0 : 1;
}

std::map<uint32_t, Version> records_of(const std::string &name) {
  const Outcome r = tool({"dump", name, "--by-address", "-f", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint32_t, Version> out;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the definition
  while (std::getline(in, line)) {
    const Json j = Json::parse(line);
    Version v;
    v.serial = j["serial"];
    const std::string hex = j["hex"];
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      v.user.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out[j["address"]] = v;
  }
  return out;
}

class RecoverAfterKill : public testsupport::InTempDir,
                         public ::testing::WithParamInterface<bool> {};

TEST_P(RecoverAfterKill, KeepsEveryRecordFlushedBeforeTheKill) {
  const bool fixed = GetParam();
  const std::string base = dir_.path();
  make_base(fixed);
  ASSERT_FALSE(HasFatalFailure());
  rel::copy_files(base, base + "/pristine");

  // The full run, traced, and the number of platform calls it makes.
  Trace trace;
  rel::copy_files(base + "/pristine", base + "/traced");
  ASSERT_EQ(::chdir((base + "/traced").c_str()), 0);
  rel::calls_restart(true);
  ASSERT_EQ(workload(fixed, trace, "flushed.txt"), 0) << isam_error_text();
  const uint64_t calls = rel::calls_seen();
  const std::vector<PlatOp> &ops = rel::calls_trace();
  const std::vector<int> kinds(ops.begin(), ops.end());
  rel::calls_restart(false);
  ASSERT_EQ(::chdir(base.c_str()), 0);
  ASSERT_GT(calls, 100u);

  // Under the sanitizers a stride of the kill points runs, a kill before
  // each kind of call among them: the plain build recovers after every one.
  const std::vector<size_t> points = testsupport::sweep_points(kinds, fixed ? 1 : 0);
  size_t lost_runs = 0;
  for (const size_t point : points) {
    const uint64_t call = point + 1;
    const std::string dir = base + "/kill" + std::to_string(call);
    SCOPED_TRACE("killed before call " + std::to_string(call) + " of " + std::to_string(calls));
    rel::copy_files(base + "/pristine", dir);
    const rel::Ended ended = rel::run_child(
        [&]() -> int {
          if (::chdir(dir.c_str()) != 0) return 4;
          rel::calls_restart(false);
          rel::die_before_call(call);
          Trace ignored;
          return workload(fixed, ignored, "flushed.txt");
        },
        kTimeoutMs);
    ASSERT_EQ(ended.signal, SIGKILL) << ended.describe();
    const size_t flushed =
        static_cast<size_t>(std::atoi(rel::read_text(dir + "/flushed.txt").c_str()));
    ASSERT_LT(flushed, trace.after_flush.size());
    const Model &expected = trace.after_flush[flushed];
    // Numbers changed after that flush may hold any of their versions, or none.
    std::set<uint32_t> touched;
    const size_t from = flushed == 0 ? 0 : trace.flush_op[flushed - 1] + 1;
    for (size_t op = from; op < trace.touched.size(); ++op) {
      touched.insert(trace.touched[op].begin(), trace.touched[op].end());
    }

    const std::string name = dir + "/" + kName;
    const Outcome r = tool({"recover", name});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    if (r.status == 1) ++lost_runs;
    const Outcome check = tool({"check", name});
    EXPECT_EQ(check.status, 0) << check.out;
    const auto got = records_of(name);
    for (const auto &[address, v] : expected) {
      if (touched.count(address) != 0) continue;
      auto it = got.find(address);
      if (it == got.end()) {
        ADD_FAILURE() << "record " << address << " was flushed and is gone\n" << r.out;
      } else {
        EXPECT_EQ(it->second, v) << "record " << address;
      }
    }
    for (const auto &[address, v] : got) {
      EXPECT_TRUE(expected.count(address) != 0 || touched.count(address) != 0)
          << "record " << address << " was never there";
    }
    if (HasFailure()) return;
    rel::remove_tree(dir);
  }
  std::printf(
      "%zu of %llu kill points tried, %zu of them with records lost among those changed after "
      "the last flush\n",
      points.size(), static_cast<unsigned long long>(calls), lost_runs);
}

INSTANTIATE_TEST_SUITE_P(Both, RecoverAfterKill, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "Fixed" : "Variable";
                         });

// A writer that adds records and never flushes: its header keeps the counts
// of the create (highest 0, store_end at the first block; in_use 0) until it
// is closed, while every record it added is on disk. Killed before each of
// its platform calls in turn, recover brings back every record whose add
// returned, under its number, with its serial and bytes, says which header
// fields it rebuilt, and holds nothing the writer never added.
constexpr int kUnflushedAdds = 24;

int unflushed_workload(bool fixed, const std::string &adds_log) {
  IsamDb *db = isam_open(kName, 0x4001);
  if (db == nullptr) return 1;
  void *buffer = isam_alloc_record(db, 0);
  std::mt19937 rng(99);
  for (int n = 0; n < kUnflushedAdds; ++n) {
    if (add(db, buffer, record(n, rng, fixed), fixed) <= 0) return 1;
    rel::write_text(adds_log, std::to_string(n + 1));
  }
  isam_free_record(buffer);
  return isam_close(db) == 0 ? 0 : 1;
}

class RecoverAfterKillUnflushed : public testsupport::InTempDir,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(RecoverAfterKillUnflushed, KeepsEveryRecordAddedBeforeTheKill) {
  const bool fixed = GetParam();
  const std::string base = dir_.path();
  ASSERT_EQ(fixed ? isam_create_fixed(kName, kFixedLength, kKeys)
                  : isam_create_var(kName, kKeys, 16, 600, 10),
            0)
      << isam_error_text();
  rel::copy_files(base, base + "/pristine");
  // The records the adds make: numbers and serials from 1.
  Model added;
  {
    std::mt19937 rng(99);
    for (int n = 0; n < kUnflushedAdds; ++n) {
      added[static_cast<uint32_t>(n + 1)] = {static_cast<uint32_t>(n + 1), record(n, rng, fixed)};
    }
  }
  rel::copy_files(base + "/pristine", base + "/traced");
  ASSERT_EQ(::chdir((base + "/traced").c_str()), 0);
  rel::calls_restart(true);
  ASSERT_EQ(unflushed_workload(fixed, "adds.txt"), 0) << isam_error_text();
  const uint64_t calls = rel::calls_seen();
  const std::vector<PlatOp> &ops = rel::calls_trace();
  const std::vector<int> kinds(ops.begin(), ops.end());
  rel::calls_restart(false);
  ASSERT_EQ(::chdir(base.c_str()), 0);

  size_t rebuilt_runs = 0;
  for (const size_t point : testsupport::sweep_points(kinds, fixed ? 1 : 0)) {
    const uint64_t call = point + 1;
    const std::string dir = base + "/kill" + std::to_string(call);
    SCOPED_TRACE("killed before call " + std::to_string(call) + " of " + std::to_string(calls));
    rel::copy_files(base + "/pristine", dir);
    const rel::Ended ended = rel::run_child(
        [&]() -> int {
          if (::chdir(dir.c_str()) != 0) return 4;
          rel::calls_restart(false);
          rel::die_before_call(call);
          return unflushed_workload(fixed, "adds.txt");
        },
        kTimeoutMs);
    ASSERT_EQ(ended.signal, SIGKILL) << ended.describe();
    const std::string log = dir + "/adds.txt";
    const auto done =
        static_cast<uint32_t>(rel::exists(log) ? std::atoi(rel::read_text(log).c_str()) : 0);
    const std::string name = dir + "/" + kName;
    const Outcome r = tool({"recover", name});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    if (r.out.find("rebuilt from") != std::string::npos) ++rebuilt_runs;
    const Outcome check = tool({"check", name});
    EXPECT_EQ(check.status, 0) << check.out;
    const auto got = records_of(name);
    for (uint32_t n = 1; n <= done; ++n) {
      auto it = got.find(n);
      if (it == got.end()) {
        ADD_FAILURE() << "record " << n << " was added and is gone\n" << r.out;
      } else {
        EXPECT_EQ(it->second, added[n]) << "record " << n;
      }
    }
    // The add under way at the kill may have reached the disk, whole: under
    // its number, or, when its block is in the store but its map entry is
    // not, brought back under a new number (named so) with its serial.
    for (const auto &[n, v] : got) {
      if (n <= done) continue;
      const bool back = r.out.find("record " + std::to_string(n) + ": brought back from a block") !=
                        std::string::npos;
      const uint32_t was = back ? v.serial : n;
      EXPECT_EQ(was, done + 1) << "record " << n << " was never added\n" << r.out;
      EXPECT_EQ(v, added[was]) << "record " << n;
      if (back) {
        EXPECT_EQ(r.status, 1) << r.out;
      }
    }
    if (HasFailure()) return;
    rel::remove_tree(dir);
  }
  EXPECT_GT(rebuilt_runs, 0u) << "no run met a stale header";
}

INSTANTIATE_TEST_SUITE_P(Both, RecoverAfterKillUnflushed, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "Fixed" : "Variable";
                         });

}  // namespace
