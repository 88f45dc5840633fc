// `isamtool news-restore`, run in this process: on what a directory can
// hold besides news files, on states no conversion leaves (where it must
// refuse), after a run whose option step failed, and with every platform
// call of a restore failed in turn: the files as they were, or the restore
// complete, never half of it.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "convfile/option_record.h"
#include "isam/btreev33.h"
#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "news/record.h"
#include "support/old_news.h"
#include "support/platform_faults.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using isamtool_test::Bytes;
using isamtool_test::Outcome;
using isamtool_test::program;
using isamtool_test::tool;

// Every entry below dir, by its path there (a folder aside-NUMBER as
// "aside"), with the bytes of each file; a folder maps to "<dir>".
std::map<std::string, Bytes> tree(const std::string &dir) {
  std::map<std::string, Bytes> entries;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (rel.rfind("aside-", 0) == 0) {
      const size_t slash = rel.find('/');
      rel = "aside" + (slash == std::string::npos ? std::string() : rel.substr(slash));
    }
    if (e.is_directory()) {
      const std::string mark = "<dir>";
      entries[rel] = Bytes(mark.begin(), mark.end());
    } else {
      entries[rel] = testsupport::read_file(e.path().string());
    }
  }
  return entries;
}

void copy_tree(const std::string &from, const std::string &to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// A sample of old news in dir, as the add-on's old version left it.
void sample(const std::string &dir, int items = 12, int seed = 5) {
  ASSERT_EQ(
      program({MKNEWS_BIN, dir, "-n", std::to_string(items), "-s", std::to_string(seed)}).status,
      0);
}

// The converter run in dir; PAGEWIRE.OPT held out of its reach when
// options_fail, as after a run whose option step failed.
void convert(const std::string &dir, bool options_fail) {
  const std::string held = dir + ".opt";
  if (options_fail) fs::rename(dir + "/PAGEWIRE.OPT", held);
  const std::string here = fs::current_path().string();
  fs::current_path(dir);
  const Outcome run = program({CONVFILE_BIN});
  fs::current_path(here);
  if (options_fail) fs::rename(held, dir + "/PAGEWIRE.OPT");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

bool options_converted(const std::string &dir) {
  const Bytes b = testsupport::read_file(dir + "/PAGEWIRE.OPT");
  return cv_option_converted(b.data(), b.size()) == 1;
}

class NewsRestore : public testsupport::InTempDir {};

// The bytes of the file of dir named `name` in any letter case.
Bytes file_in(const std::string &dir, const std::string &name) {
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string leaf = e.path().filename().string();
    if (e.is_regular_file() && strcasecmp(leaf.c_str(), name.c_str()) == 0) {
      return testsupport::read_file(e.path().string());
    }
  }
  return {};
}

TEST_F(NewsRestore, AFolderNamedLikeANewsFileIsPassedOver) {
  for (const char *folder : {"oldnews.st", "OLDNEWS.NX"}) {
    SCOPED_TRACE(folder);
    const std::string d = dir_.file(std::string("d-") + folder);
    sample(d);
    const Bytes st = file_in(d, "newstext.st"), nx = file_in(d, "newstext.nx");
    fs::create_directory(d + "/" + folder);
    // The run's rename onto the folder fails, the others go through, and
    // OLDNEWS does not open: "Major problem--can't open renamed files".
    convert(d, false);
    const Outcome r = tool({"news-restore", d});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(folder) + " is not a file"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(d + "/" + folder));
    EXPECT_EQ(file_in(d, "newstext.st"), st);
    EXPECT_EQ(file_in(d, "newstext.nx"), nx);
    const Outcome check = tool({"check", d + "/newstext"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A folder listing that fails says nothing of what the folder holds: the
// names check's (the first) and a candidate's (oldnews.st, the twelfth,
// after both databases' five names and newstext.st), each failed once, stop
// the run with the listing named (not "the old database is not whole"), and
// nothing is changed. The state: a run stopped after its first rename.
TEST_F(NewsRestore, AFailedListingStopsItBeforeAnythingChanges) {
  const std::string d = dir_.file("d");
  sample(d);
  fs::rename(d + "/NEWSTEXT.st", d + "/oldnews.st");
  const auto before = tree(d);
  const std::pair<uint32_t, std::string> cases[] = {
      {1, d + "/newstext.dt cannot be listed, so nothing tells"},
      {12, "listing the folder of " + d + "/oldnews.st failed while the files were looked at"}};
  for (const auto &[nth, said] : cases) {
    SCOPED_TRACE(nth);
    plat_calls_reset();
    plat_fault_on(PLAT_OP_LIST, nth, PLAT_FAULT_ERROR);
    const Outcome r = tool({"news-restore", d});
    EXPECT_TRUE(plat_fault_fired());
    plat_fault_clear();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(tree(d), before);
  }
}

// After a run whose option step failed the news is converted and the
// option record is not: the old NEWSTEXT goes back, the user is told, and
// the next run converts both without a fatal error.
TEST_F(NewsRestore, AfterAFailedOptionStepTheNextRunConvertsBoth) {
  const std::string d = dir_.file("d");
  sample(d);
  const Bytes old_st = testsupport::read_file(d + "/NEWSTEXT.st");
  convert(d, true);
  ASSERT_FALSE(options_converted(d));

  const Outcome r = tool({"news-restore", d});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("the conversion finished"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PAGEWIRE.OPT was not converted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run convfile"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::read_file(d + "/newstext.st"), old_st);

  // What the message says to do works.
  convert(d, false);
  EXPECT_TRUE(options_converted(d));
  EXPECT_FALSE(fs::exists(d + "/database.err"));
  const Outcome again = tool({"news-restore", d});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("the conversion finished"), std::string::npos) << again.out;
}

// States no conversion leaves, where the rules of the run are what tells:
// exit 2 and nothing changed.
TEST_F(NewsRestore, RefusesWhatNoRunLeaves) {
  const std::string a = dir_.file("a");
  sample(a);
  // The old database again, with its index built by another B-tree order:
  // its records and their numbers are the same, its index file is not.
  const std::string b = dir_.file("b");
  fs::create_directory(b);
  {
    const int16_t order = bt_order(0);
    ASSERT_GT(bt_order(2), 0);
    const std::string here = fs::current_path().string();
    fs::current_path(b);
    testsupport::make_old_news(
        [&] {
          std::vector<std::vector<uint8_t>> records;
          IsamDb *db =
              isam_open((a + "/NEWSTEXT").c_str(), ISAM_MODE_STANDARD | FLEN_MODE_READ_ONLY);
          EXPECT_NE(db, nullptr);
          if (db == nullptr) return records;
          auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
          for (int32_t n = 1; n <= isam_record_count(db); ++n) {
            const int32_t got = isam_goto(db, n, buffer);
            EXPECT_GT(got, 0);
            records.emplace_back(buffer, buffer + std::max(got, 0));
          }
          isam_free_record(buffer);
          isam_close(db);
          return records;
        }(),
        news_key_list, NEWS_OLD_RECORD_MAX);
    fs::current_path(here);
    bt_order(order);
  }
  ASSERT_EQ(testsupport::read_file(a + "/NEWSTEXT.st"), testsupport::read_file(b + "/NEWSTEXT.st"));
  ASSERT_NE(testsupport::read_file(a + "/NEWSTEXT.nx"), testsupport::read_file(b + "/NEWSTEXT.nx"));

  const auto put = [](const std::string &from, const std::string &to) { fs::copy_file(from, to); };
  const char *const cases[] = {
      // Two sound old databases: newstext.st and .mp with either index.
      "two different sound databases in the old layout",
      // A newstext.mp begun (no sizes yet) beside oldnews.mp while the old
      // newstext.nx was never renamed: a run makes .nx before .mp, so it
      // cannot have made that map, and nothing tells which map is old.
      "a map made before the index",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    const std::string d = dir_.file("case-" + std::to_string(i));
    fs::create_directory(d);
    if (i == 0) {
      for (const char *x : {"st", "mp", "nx"}) {
        put(a + "/NEWSTEXT." + x, d + "/newstext." + x);
        put(b + "/NEWSTEXT." + x, d + "/oldnews." + x);
      }
    } else {
      put(a + "/NEWSTEXT.st", d + "/newstext.st");
      put(a + "/NEWSTEXT.mp", d + "/oldnews.mp");
      put(a + "/NEWSTEXT.nx", d + "/newstext.nx");
      testsupport::write_file(d + "/newstext.mp", {});
    }
    const auto before = tree(d);
    const Outcome r = tool({"news-restore", d});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(tree(d), before);
  }
}

// Every platform call of a restore failed in turn, each way a call can
// fail: the files are as they were (and the command says it did not
// restore), or the same as after the restore that met no failure.
TEST_F(NewsRestore, EveryFailingCallLeavesTheFilesAsTheyWereOrRestored) {
  const struct {
    const char *what;
    void (*make)(const std::string &d);
  } states[] = {// The run stopped after its renames and creates.
                {"stopped after the creates",
                 [](const std::string &d) {
                   sample(d);
                   const std::string here = fs::current_path().string();
                   fs::current_path(d);
                   for (const char *x : {"st", "mp", "nx"}) {
                     ASSERT_EQ(plat_rename((std::string("NEWSTEXT.") + x).c_str(),
                                           (std::string("oldnews.") + x).c_str()),
                               0);
                   }
                   ASSERT_EQ(isam_create_var("NEWSTEXT", news_key_list, NEWS_FIXED, NEWS_RECORD_MAX,
                                             NEWS_STORE_UNIT),
                             0);
                   fs::current_path(here);
                 }},
                {"converted, the option step failed",
                 [](const std::string &d) {
                   sample(d);
                   convert(d, true);
                 }},
                {"converted", [](const std::string &d) {
                   sample(d);
                   convert(d, false);
                 }}};
  for (const auto &s : states) {
    SCOPED_TRACE(s.what);
    const std::string state = dir_.file("state");
    fs::remove_all(state);
    s.make(state);
    const auto before = tree(state);

    const std::string ref = dir_.file("ref");
    copy_tree(state, ref);
    plat_calls_reset();
    const Outcome sound = tool({"news-restore", ref});
    const uint32_t calls = plat_calls_total();
    ASSERT_EQ(sound.status, 0) << sound.out << sound.err;
    // The sweep reaches its folder listings and the folders it makes.
    EXPECT_GT(plat_calls(PLAT_OP_LIST), 0u);
    EXPECT_GT(plat_calls(PLAT_OP_FOLDER), 0u);
    const auto after = tree(ref);
    ASSERT_GT(calls, 10u);

    // Each call failing each way, each case in a child of its own.
    const PlatFaultKind kinds[] = {PLAT_FAULT_ERROR, PLAT_FAULT_SHORT, PLAT_FAULT_SEEK};
    std::vector<int> point_kinds;
    for (uint32_t k = 0; k < calls; ++k) {
      for (const PlatFaultKind kind : kinds) point_kinds.push_back(kind);
    }
    enum Ended { kAsBefore, kRestored };
    const std::string base = dir_.file("sweep");
    fs::remove_all(base);
    const testsupport::SweepTally t = testsupport::run_sweep(
        base, point_kinds.size(), testsupport::sweep_points(point_kinds), 6, 120000,
        [&](size_t i, int &outcome) -> std::string {
          const std::string d = base + "/run" + std::to_string(i);
          copy_tree(state, d);
          plat_calls_reset();
          plat_fault_on_any(static_cast<uint32_t>(i / 3 + 1), kinds[i % 3]);
          const isamtool_test::Outcome r = tool({"news-restore", d});
          plat_fault_clear();
          const auto now = tree(d);
          fs::remove_all(d);
          if (now == after) {
            outcome = kRestored;
            return "";
          }
          if (now != before)
            return "the files are neither as they were nor restored: " + r.out + r.err;
          outcome = kAsBefore;
          // Told that nothing was done, unless nothing was to be done.
          if (before != after && r.status == 0) return "exit 0, nothing done: " + r.out;
          return "";
        },
        [&](size_t i) {
          return "call " + std::to_string(i / 3 + 1) + " failing (kind " + std::to_string(i % 3) +
                 ")";
        });
    testsupport::expect_sweep_passed(t);
    const size_t as_before = t.outcome(kAsBefore), restored = t.outcome(kRestored);
    std::printf("%s: %u calls, %zu of %zu cases run, %zu as before, %zu restored\n", s.what, calls,
                t.tried, t.points, as_before, restored);
  }
}

}  // namespace
