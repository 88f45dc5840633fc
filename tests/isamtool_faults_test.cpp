// isamtool recover and load under a failing platform call: every call of a
// run failed in turn, with an error and with a short transfer. A failure of
// the new files or of a read is no lost record: either the originals are
// byte for byte as they were, or the result is complete and sound; never is
// a smaller database put in place. And the database built is checked in
// full before anything takes its place.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "isamtool_support.h"
#include "platform/platform.h"
#include "support/platform_faults.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using Files = std::map<std::string, Bytes>;
using testsupport::write_file;

class IsamtoolFaults : public testsupport::InTempDir {
 protected:
  void TearDown() override { plat_fault_clear(); }

  static void restore(const Files &files) {
    for (const auto &[f, bytes] : snapshot()) std::remove(f.c_str());
    for (const auto &[f, bytes] : files) write_file(f, bytes);
  }
  // The platform calls a run makes without a fault.
  static uint32_t calls_of(const std::vector<std::string> &args, const Files &start) {
    restore(start);
    plat_calls_reset();
    const Outcome r = tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const uint32_t calls = plat_calls_total();
    restore(start);
    return calls;
  }
  // Runs args with call `nth` failing in each way, from `start` each time,
  // and holds the outcome to the rule: the files of `keep` as in start (and
  // exit 2), or `name` holding `records` and passing the check (exit 0, or
  // exit 2 when only the folder's sync after the renames failed).
  void sweep(const std::vector<std::string> &args, const Files &start, const std::string &name,
             const std::map<uint32_t, Stored> &records, const std::vector<std::string> &keep) {
    const uint32_t calls = calls_of(args, start);
    ASSERT_GT(calls, 50u);
    std::vector<int> kinds;
    for (uint32_t i = 0; i < 2 * calls; ++i) kinds.push_back(static_cast<int>(i / calls));
    size_t failed_runs = 0;
    for (const size_t point : testsupport::sweep_points(kinds)) {
      const auto nth = static_cast<uint32_t>(point % calls + 1);
      const PlatFaultKind kind = point < calls ? PLAT_FAULT_ERROR : PLAT_FAULT_SHORT;
      SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls) +
                   (kind == PLAT_FAULT_ERROR ? " fails" : " comes short"));
      restore(start);
      plat_calls_reset();
      plat_fault_on_any(nth, kind);
      const Outcome r = tool(args);
      plat_fault_clear();
      ASSERT_TRUE(r.status == 0 || r.status == 2) << r.out << r.err;
      // A folder sync that fails after the renames leaves the new database
      // in place, whole, and says that the renames may not be on disk.
      const bool placed_unsynced =
          r.status == 2 && r.err.find("have their names") != std::string::npos;
      if (r.status == 2 && !placed_unsynced) {
        ++failed_runs;
        const Files now = snapshot();
        for (const std::string &f : keep) {
          auto it = now.find(f);
          ASSERT_TRUE(it != now.end()) << f << " is gone\n" << r.err;
          EXPECT_EQ(it->second, start.at(f)) << f << " changed\n" << r.err;
        }
      } else {
        const auto got = dumped_records(name);
        EXPECT_EQ(got.size(), records.size()) << r.out;
        for (const auto &[address, s] : records) {
          auto it = got.find(address);
          ASSERT_TRUE(it != got.end()) << "record " << address << " is missing\n" << r.out;
          EXPECT_EQ(it->second.serial, s.serial);
          EXPECT_EQ(it->second.user, s.user);
        }
        EXPECT_EQ(tool({"check", name}).status, 0);
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(failed_runs, 0u) << "no fault stopped a run";
  }
};

TEST_F(IsamtoolFaults, RecoverInPlaceLeavesTheOriginalsOrACompleteDatabase) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    restore({});
    const Made made = fixed ? make_parts(12, 60) : make_notes(12, 61);
    const Files start = snapshot();
    std::vector<std::string> keep;
    for (const auto &[f, bytes] : start) keep.push_back(f);
    sweep({"recover", fixed ? "parts" : "notes"}, start, fixed ? "parts" : "notes", made.records,
          keep);
    if (HasFailure()) return;
  }
}

TEST_F(IsamtoolFaults, LoadReplacingADatabaseLeavesItOrACompleteOne) {
  const Made made = make_parts(12, 62);
  const Outcome dumped = tool({"dump", "parts", "-f", "json"});
  ASSERT_EQ(dumped.status, 0);
  write_file("parts.json", Bytes(dumped.out.begin(), dumped.out.end()));
  make_notes(6, 63);
  const Files start = snapshot();
  sweep({"load", "notes", "--from", "parts.json", "--replace"}, start, "notes", made.records,
        {"NOTES.mp", "NOTES.st", "NOTES.nx"});
}

TEST_F(IsamtoolFaults, TheDatabaseBuiltIsCheckedBeforeItTakesAPlace) {
  make_notes(10, 64);
  const Files start = snapshot();
  // The last reads of a recover are the check's, of the database built: a
  // read among them that fails fails the check, and nothing takes a place.
  restore(start);
  plat_calls_reset();
  ASSERT_EQ(tool({"recover", "notes", "--into", "first"}).status, 0);
  const uint32_t reads = plat_calls(PLAT_OP_READ);
  size_t refused = 0;
  for (uint32_t nth = reads - 30; nth <= reads; ++nth) {
    restore(start);
    plat_calls_reset();
    plat_fault_on(PLAT_OP_READ, nth, PLAT_FAULT_ERROR);
    const Outcome r = tool({"recover", "notes", "--into", "first"});
    plat_fault_clear();
    if (r.status == 0) continue;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(snapshot(), start);
    if (r.err.find("the database built does not pass the check") != std::string::npos) ++refused;
  }
  EXPECT_GT(refused, 0u);
}

// The folder listing that tells whether a name matches two files, failed:
// each command that reads a database says so and stops, instead of taking
// the listing for "no clash".
TEST_F(IsamtoolFaults, AListingThatFailsStopsEveryReadingCommand) {
  make_notes(5, 65);
  const Files start = snapshot();
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"info", "notes"},
                                             {"dump", "notes"},
                                             {"news", "notes", "--by-address"},
                                             {"check", "notes"},
                                             {"recover", "notes", "--into", "copy"}}) {
    SCOPED_TRACE(args.front());
    plat_calls_reset();
    plat_fault_on(PLAT_OP_LIST, 1, PLAT_FAULT_ERROR);
    const Outcome r = tool(args);
    plat_fault_clear();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot be listed, so nothing tells whether"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(), start);
  }
}

}  // namespace
}  // namespace isamtool_test
