// The fuzzers' replays on their seed corpus (files the engine wrote, which
// must open, walk and check clean) and on inputs that once broke the engine
// (which must now give an error and leave nothing open or behind).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness/harness.h"
#include "support/files_in.h"
#include "support/tempdir.h"

namespace {

using testsupport::files_in;
using Bytes = std::vector<uint8_t>;

// The entries come back as paths that read_file can open, and keys_of tells seeds apart by the end
// of that path, directory included.
std::vector<std::string> seeds(const char *target) {
  return files_in(std::string(FUZZ_CORPUS_DIR) + "/" + target);
}

Bytes seed(const char *target, const char *name) {
  return testsupport::read_file(std::string(FUZZ_CORPUS_DIR) + "/" + target + "/" + name);
}

// Keys of each seed database: the engine's own have one in the pending
// index file.
size_t keys_of(const std::string &path) {
  // Both database targets have a seed named engine, so the suffix must include the directory to
  // tell 3 keys from 4. A new seed with more than one key needs its own line here, or the key
  // count check in expect_clean_database stops on it.
  if (path.ends_with("/vardb/engine")) return 3;
  if (path.ends_with("/fixeddb/engine")) return 4;
  return 1;
}

// A failed ASSERT returns only from this helper, so the calling loop still goes on to the next
// seed. The helper must keep its void return type for those ASSERT macros to compile.
void expect_clean_database(const fuzzing::DatabaseOutcome &out, size_t keys) {
  EXPECT_TRUE(out.file_level_opened);
  ASSERT_TRUE(out.opened) << "open refused with code " << out.open_code;
  // Without this an empty database would pass, since walks of 0 entries would match a count of 0.
  EXPECT_GT(out.record_count, 0);
  ASSERT_EQ(out.keys.size(), keys);
  for (size_t k = 0; k < out.keys.size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    // Both directions are held to the record count, not just to each other, so an entry missed
    // both ways still shows. The cast avoids comparing signed with unsigned.
    EXPECT_EQ(out.keys[k].forward, static_cast<uint32_t>(out.record_count));
    EXPECT_EQ(out.keys[k].backward, static_cast<uint32_t>(out.record_count));
    EXPECT_FALSE(out.keys[k].failed);
    EXPECT_FALSE(out.keys[k].bounded);
  }
  // Comparing whole vectors also checks the length: with 3 keys the result must be exactly three
  // trues, so a check that was left out fails as well.
  EXPECT_EQ(out.index_check_ok, std::vector<bool>(out.keys.size(), true));
  EXPECT_FALSE(out.changes_failed);
  EXPECT_TRUE(out.closed_ok);
  EXPECT_FALSE(out.handle_leaked);
  EXPECT_FALSE(out.files_left);
}

// Whether the file level opened is left unchecked, because a refusal may come before or after that
// step.
void expect_refused_cleanly(const fuzzing::DatabaseOutcome &out, int16_t code) {
  EXPECT_FALSE(out.opened);
  EXPECT_EQ(out.open_code, code);
  EXPECT_FALSE(out.handle_leaked);
  EXPECT_FALSE(out.files_left);
}

class FuzzSeeds : public testsupport::InTempDir {};

// The other seed tests loop over what they find and would pass on an empty directory. This one
// makes a missing corpus show.
TEST_F(FuzzSeeds, EveryTargetHasSeeds) {
  for (const char *target : {"vardb", "fixeddb", "btree", "options", "dates"}) {
    EXPECT_FALSE(seeds(target).empty()) << target;
  }
}

TEST_F(FuzzSeeds, VariableDatabasesOpenWalkCheckAndChangeClean) {
  for (const std::string &path : seeds("vardb")) {
    SCOPED_TRACE(path);
    const fuzzing::DatabaseOutcome out = fuzzing::replay_var_database(testsupport::read_file(path));
    EXPECT_TRUE(out.file_check_ok);
    expect_clean_database(out, keys_of(path));
  }
}

TEST_F(FuzzSeeds, FixedDatabasesOpenWalkAndChangeClean) {
  for (const std::string &path : seeds("fixeddb")) {
    SCOPED_TRACE(path);
    const fuzzing::DatabaseOutcome out =
        fuzzing::replay_fixed_database(testsupport::read_file(path));
    EXPECT_TRUE(out.file_check_ok);
    expect_clean_database(out, keys_of(path));
  }
}

TEST_F(FuzzSeeds, IndexFilesStaySoundThroughTheirPrograms) {
  for (const std::string &path : seeds("btree")) {
    SCOPED_TRACE(path);
    const fuzzing::IndexOutcome out = fuzzing::replay_index_file(testsupport::read_file(path));
    // This ASSERT stands in the test body, so a refused seed ends the whole test and the later
    // seeds are not replayed.
    ASSERT_TRUE(out.opened) << "open refused with code " << out.open_code;
    ASSERT_EQ(out.check_before.size(), 3u);
    EXPECT_EQ(out.check_before, std::vector<bool>(3, true));
    EXPECT_EQ(out.check_after, std::vector<bool>(3, true));
    EXPECT_FALSE(out.sound_tree_broken) << out.broken_message;
    for (const fuzzing::KeyWalk &w : out.walks) {
      // At least two entries are required, so that equal counts in both directions cannot come
      // from an empty or one-entry walk.
      EXPECT_GT(w.forward, 1u);
      EXPECT_EQ(w.forward, w.backward);
      EXPECT_FALSE(w.failed);
    }
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
  }
}

TEST_F(FuzzSeeds, OptionFilesConvertAsTheRecordLayoutSays) {
  for (const std::string &path : seeds("options")) {
    SCOPED_TRACE(path);
    const fuzzing::OptionsOutcome out = fuzzing::replay_options(testsupport::read_file(path));
    EXPECT_TRUE(out.record_as_expected);
    EXPECT_TRUE(out.second_run_identical);
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
  }
}

// The fuzzer holds the day number to the formula worked in integers; the
// worked values show that this reference is itself right.
TEST_F(FuzzSeeds, DayNumbersMatchTheExactFormula) {
  struct Case {
    const char *text;
    int32_t day_number;
  };
  // 02/29/92 is 59 days after 01/01/92 (2448636 + 59 = 2448695), and 03/01/92 follows directly.
  // Two-digit years belong to the 1900s, so 00 lies before 92. From 01/01/00 to 01/01/92 the
  // numbers rise by 33603 = 92 * 365 + 23, which counts 1900 as a leap year. Outer blanks, single
  // digits and a four-digit year give the same number as the short form.
  const Case cases[] = {{"01/01/92", 2448636}, {"02/29/92", 2448695}, {"03/01/92", 2448696},
                        {"12/31/99", 2451557}, {"01/01/00", 2415033}, {" 1/1/1992 ", 2448636},
                        {"", 2415001}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const fuzzing::DateOutcome out = fuzzing::replay_date(Bytes(text.begin(), text.end()));
    // Checked apart from the engine's result, so a failure tells whether the reference or the
    // engine is off.
    EXPECT_EQ(out.expected_day_number, c.day_number);
    EXPECT_EQ(out.day_number, c.day_number);
  }
  for (const std::string &path : seeds("dates")) {
    SCOPED_TRACE(path);
    const fuzzing::DateOutcome out = fuzzing::replay_date(testsupport::read_file(path));
    // Seeds carry no worked value, so here the engine is compared with the reference alone.
    EXPECT_EQ(out.day_number, out.expected_day_number);
    EXPECT_TRUE(out.trimmed);
    EXPECT_TRUE(out.null_results_ok);
  }
}

// ---- damaged inputs ----

class FuzzDamage : public testsupport::InTempDir {};

TEST_F(FuzzDamage, PackedLengthsAreCutToTheInput) {
  // One flags byte, then two lengths, low byte first: 10 and 2. Only three bytes follow, so the
  // first file is cut from 10 to 3 and nothing is left for the other two.
  const Bytes in = {0x03, 10, 0, 2, 0, 'a', 'b', 'c'};
  const fuzzing::Packed p = fuzzing::unpack(in, 3);
  EXPECT_EQ(p.flags, 0x03);
  ASSERT_EQ(p.files.size(), 3u);
  EXPECT_EQ(p.files[0].size(), 3u);
  EXPECT_TRUE(p.files[1].empty());
  EXPECT_TRUE(p.files[2].empty());
  // An empty file in the middle must keep its place, or the one-byte file would not come back as
  // number 2.
  EXPECT_EQ(fuzzing::unpack(fuzzing::pack(1, {{1, 2}, {}, {3}}), 3).files[2].size(), 1u);
}

TEST_F(FuzzDamage, ANewsIndexCutShortIsRefused) {
  const Bytes news = seed("vardb", "news");
  const fuzzing::Packed p = fuzzing::unpack(news, 4);
  const Bytes mp(p.files[0].begin(), p.files[0].end());
  const Bytes st(p.files[1].begin(), p.files[1].end());
  // The seed's index file must hold at least 100 bytes, or this range runs past its end.
  const Bytes nx(p.files[2].begin(), p.files[2].begin() + 100);
  // The index file's first header slot cannot be read whole.
  expect_refused_cleanly(fuzzing::replay_var_database(fuzzing::pack(0, {mp, st, nx, {}})), 137);
}

TEST_F(FuzzDamage, InputsAboveTheCapAreNotReplayed) {
  const fuzzing::DatabaseOutcome out =
      fuzzing::replay_var_database(Bytes(fuzzing::kMaxInput + 1, 0));
  EXPECT_FALSE(out.file_level_opened);
  EXPECT_FALSE(out.opened);
}

// ---- inputs the fuzzers once found ----

// Each kept finding, under tests/data/fuzz/<fuzzer>/, must now meet every
// expectation its fuzzer holds the engine to.
TEST_F(FuzzDamage, EveryKeptFindingReplaysCleanly) {
  size_t replayed = 0;
  const std::string findings = FUZZ_FINDINGS_DIR;
  for (const std::string &path : files_in(findings + "/vardb")) {
    SCOPED_TRACE(path);
    // Unlike the seeds, a finding may be opened or refused, so neither opened nor open_code is
    // checked.
    const fuzzing::DatabaseOutcome out = fuzzing::replay_var_database(testsupport::read_file(path));
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
    ++replayed;
  }
  for (const std::string &path : files_in(findings + "/fixeddb")) {
    SCOPED_TRACE(path);
    const fuzzing::DatabaseOutcome out =
        fuzzing::replay_fixed_database(testsupport::read_file(path));
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
    ++replayed;
  }
  for (const std::string &path : files_in(findings + "/btree")) {
    SCOPED_TRACE(path);
    const fuzzing::IndexOutcome out = fuzzing::replay_index_file(testsupport::read_file(path));
    EXPECT_FALSE(out.sound_tree_broken) << out.broken_message;
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
    ++replayed;
  }
  for (const std::string &path : files_in(findings + "/options")) {
    SCOPED_TRACE(path);
    const fuzzing::OptionsOutcome out = fuzzing::replay_options(testsupport::read_file(path));
    EXPECT_TRUE(out.record_as_expected);
    EXPECT_TRUE(out.second_run_identical);
    EXPECT_FALSE(out.handle_leaked);
    EXPECT_FALSE(out.files_left);
    ++replayed;
  }
  for (const std::string &path : files_in(findings + "/dates")) {
    SCOPED_TRACE(path);
    const fuzzing::DateOutcome out = fuzzing::replay_date(testsupport::read_file(path));
    EXPECT_EQ(out.day_number, out.expected_day_number);
    EXPECT_TRUE(out.trimmed);
    EXPECT_TRUE(out.null_results_ok);
    ++replayed;
  }
  // With no findings the loops check nothing, so the test reports a skip instead of a pass.
  if (replayed == 0) GTEST_SKIP() << "no findings kept under " << findings;
}

}  // namespace
