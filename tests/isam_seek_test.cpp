// Positioning: the seven seek modes, stepping through the active order and
// the position status, going to an address, and what a handle reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_support.h"
#include "support/tempdir.h"

namespace {

using isamtest::fill_three_keys;
using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;
using isamtest::recorded;
using isamtest::ThreeKeyRecord;

// Three records: addresses 1, 2, 3 with text B, D, F (unique), counts 5, 5,
// 7 (duplicates allowed) and numbers 10, 20, 30 (unique, descending).
class IsamPositioning : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    ASSERT_EQ(isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys), 0);
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr);
    const ThreeKeyRecord records[] = {{"B", 5, 10}, {"D", 5, 20}, {"F", 7, 30}};
    for (const ThreeKeyRecord &r : records) {
      ASSERT_EQ(isamtest::add_three_keys(db_, r), 16);
    }
    clear_position();
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(isam_close(db_), 0);
    }
  }
  // Forgets the current record, as a seek that finds nothing does.
  void clear_position() {
    Record probe(db_, 0);
    fill_three_keys(probe, {"ZZZ", 0, 0});
    ASSERT_EQ(isam_seek(db_, probe, ISAM_SEEK_EQUAL), 0);
  }
  std::string text_of(const Record &rec) const { return reinterpret_cast<char *>(rec.get()); }

  IsamDb *db_ = nullptr;
};

struct SeekCase {
  const char *index;
  int16_t key;
  std::vector<ThreeKeyRecord> searches;
  // expected[mode - 1][search]: the address found, 0 for none.
  std::vector<std::vector<int32_t>> expected;
};

class IsamSeekModes : public IsamPositioning, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(IsamSeekModes, FollowTheModeTable) {
  const SeekCase &c = GetParam();
  ASSERT_EQ(isam_select_key(db_, c.key), 0);
  const std::string texts[] = {"", "B", "D", "F"};
  for (uint16_t mode = ISAM_SEEK_BEFORE; mode <= ISAM_SEEK_NOT_BELOW; ++mode) {
    for (size_t s = 0; s < c.searches.size(); ++s) {
      const ThreeKeyRecord &search = c.searches[s];
      int32_t want = c.expected[mode - 1][s];
      SCOPED_TRACE("mode " + std::to_string(mode) + ", search " + std::to_string(s));
      Record rec(db_, 0);
      fill_three_keys(rec, search);
      EXPECT_EQ(isam_seek(db_, rec, mode), want == 0 ? 0 : 16);
      EXPECT_EQ(isam_position(db_), want);
      EXPECT_EQ(isam_status(db_), -3);
      if (want != 0) {
        EXPECT_EQ(text_of(rec), texts[want]);
        EXPECT_EQ(db_->record_state, 2);
      }
      // Position only: the same record, not read.
      fill_three_keys(rec, search);
      EXPECT_EQ(isam_seek(db_, rec, mode | ISAM_SEEK_POSITION_ONLY), want == 0 ? 0 : 16);
      EXPECT_EQ(isam_position(db_), want);
      EXPECT_EQ(db_->record_state, 0);
      EXPECT_EQ(text_of(rec), search.text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, IsamSeekModes,
    ::testing::Values(
        SeekCase{"unique",
                 0,
                 {{"A", 0, 0}, {"B", 0, 0}, {"C", 0, 0}, {"d", 0, 0}, {"F", 0, 0}, {"G", 0, 0}},
                 {{1, 0, 2, 1, 2, 0},
                  {0, 2, 0, 3, 0, 3},
                  {1, 1, 2, 2, 3, 2},
                  {0, 1, 0, 2, 3, 3},
                  {0, 1, 0, 2, 3, 0},
                  {3, 3, 3, 3, 3, 3},
                  {1, 1, 2, 2, 3, 3}}},
        SeekCase{"duplicates",
                 1,
                 {{"", 4, 0}, {"", 5, 0}, {"", 6, 0}, {"", 7, 0}, {"", 8, 0}},
                 {{1, 0, 3, 2, 0},
                  {0, 0, 0, 0, 3},
                  {1, 1, 3, 3, 2},
                  {0, 1, 0, 3, 3},
                  {0, 1, 0, 3, 0},
                  {1, 1, 1, 1, 1},
                  {1, 1, 3, 3, 3}}},
        SeekCase{"descending",
                 2,
                 {{"", 0, 35}, {"", 0, 30}, {"", 0, 25}, {"", 0, 20}, {"", 0, 10}, {"", 0, 5}},
                 {{3, 0, 2, 3, 2, 0},
                  {0, 2, 0, 1, 0, 1},
                  {3, 3, 2, 2, 1, 2},
                  {0, 3, 0, 2, 1, 1},
                  {0, 3, 0, 2, 1, 0},
                  {1, 1, 1, 1, 1, 1},
                  {3, 3, 2, 2, 1, 1}}}),
    [](const ::testing::TestParamInfo<SeekCase> &p) { return std::string(p.param.index); });

TEST_F(IsamPositioning, UnknownModeFailsAndLeavesNoCurrentRecord) {
  Record rec(db_, 0);
  ASSERT_EQ(isam_first(db_, rec), 16);
  for (const uint16_t mode : std::initializer_list<uint16_t>{0, 8, 0x48}) {
    ASSERT_NE(isam_position(db_), 0);
    fill_three_keys(rec, {"D", 0, 0});
    EXPECT_EQ(isam_seek(db_, rec, mode), -1);
    EXPECT_TRUE(recorded(318, 20));
    EXPECT_EQ(isam_position(db_), 0);
    EXPECT_EQ(db_->record_state, 0);
    ASSERT_EQ(isam_first(db_, rec), 16);
  }
}

TEST_F(IsamPositioning, FindOfAnAbsentValue) {
  Record rec(db_, 0);
  ASSERT_EQ(isam_last(db_, rec), 16);
  fill_three_keys(rec, {"E", 0, 0});
  EXPECT_EQ(isam_find(db_, rec), 0);
  EXPECT_EQ(isam_position(db_), 0);
  EXPECT_EQ(isam_status(db_), -3);
  fill_three_keys(rec, {"E", 0, 0});
  EXPECT_EQ(isam_find_ge(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "F");
}

TEST_F(IsamPositioning, PositionOnlyThenUpdateIsRefused) {
  Record rec(db_, 0);
  fill_three_keys(rec, {"D", 0, 0});
  ASSERT_EQ(isam_seek(db_, rec, ISAM_SEEK_EQUAL | ISAM_SEEK_POSITION_ONLY), 16);
  EXPECT_EQ(isam_position(db_), 2);
  fill_three_keys(rec, {"D", 9, 99});
  EXPECT_EQ(isam_update_fixed(db_, rec), -1);
  EXPECT_TRUE(recorded(309, 348));
  EXPECT_EQ(isam_delete(db_), -1);
  EXPECT_TRUE(recorded(317, 348));
}

TEST_F(IsamPositioning, StatusThroughThreeRecords) {
  Record rec(db_, 0);
  struct Step {
    int32_t (*op)(IsamDb *, void *);
    const char *text;
    int16_t status;
  };
  const Step steps[] = {{isam_first, "B", -2}, {isam_next, "D", -4}, {isam_next, "F", -4},
                        {isam_next, "F", -1},  {isam_next, "F", -1}, {isam_prev, "D", -4},
                        {isam_prev, "B", -4},  {isam_prev, "B", -2}, {isam_last, "F", -1}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(s.op(db_, rec), 16);
    EXPECT_EQ(text_of(rec), s.text);
    EXPECT_EQ(isam_status(db_), s.status);
  }
}

TEST_F(IsamPositioning, StepsWithoutACurrentRecordStartAtAnEnd) {
  Record rec(db_, 0);
  EXPECT_EQ(isam_next(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "B");
  EXPECT_EQ(isam_status(db_), -2);
  clear_position();
  EXPECT_EQ(isam_prev(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "F");
  EXPECT_EQ(isam_status(db_), -1);
}

TEST_F(IsamPositioning, DuplicateValuesKeepTheStatusAtMinusThree) {
  ASSERT_EQ(isam_select_key(db_, 1), 0);
  Record rec(db_, 0);
  const char *texts[] = {"B", "D", "F", "F"};
  const int16_t statuses[] = {-2, -3, -4, -1};
  EXPECT_EQ(isam_first(db_, rec), 16);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      EXPECT_EQ(isam_next(db_, rec), 16);
    }
    EXPECT_EQ(text_of(rec), texts[i]) << i;
    EXPECT_EQ(isam_status(db_), statuses[i]) << i;
  }
}

// After a move that only positions, a step's -3 or -4 compares the new
// record with the record last read (current_buffer), not with the entry the
// index stood on. Counts in key 1 order: B 5, D 5, F 7, H 7.
TEST_F(IsamPositioning, StepStatusComparesWithTheRecordLastRead) {
  ASSERT_EQ(isamtest::add_three_keys(db_, {"H", 7, 40}), 16);
  Record rec(db_, 0);
  ASSERT_EQ(isam_select_key(db_, 1), 0);

  // Deleting D leaves the handle on F without reading it; the step to H
  // leaves F's 7 for H's 7, but D's 5 was the last read.
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  ASSERT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_position(db_), 3);
  EXPECT_EQ(isam_next(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "H");
  EXPECT_EQ(isam_status(db_), ISAM_KEY_CHANGED);

  // Key 1's index stays at B while H is read through key 0; back on key 1
  // the step from B reaches F, whose 7 equals H's, the record last read,
  // though B's 5 is where the index stood.
  ASSERT_EQ(isam_first(db_, rec), 16);  // B, key 1
  ASSERT_EQ(isam_select_key(db_, 0), 0);
  fill_three_keys(rec, {"H", 0, 0});
  ASSERT_EQ(isam_find(db_, rec), 16);
  ASSERT_EQ(isam_select_key(db_, 1), 0);
  EXPECT_EQ(isam_next(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "F");
  EXPECT_EQ(isam_status(db_), ISAM_POSITIONED);
}

TEST_F(IsamPositioning, DescendingOrder) {
  ASSERT_EQ(isam_select_key(db_, 2), 0);
  Record rec(db_, 0);
  std::string seen;
  // Process, step, stop when the step found nothing further: each record once.
  for (int32_t r = isam_first(db_, rec); r > 0;) {
    seen += text_of(rec);
    r = isam_next(db_, rec);
    if (isam_status(db_) == -1) break;
  }
  EXPECT_EQ(seen, "FDB");
  EXPECT_EQ(text_of(rec), "B");  // the last record, read again
}

TEST_F(IsamPositioning, GotoAnAddress) {
  Record rec(db_, 0);
  EXPECT_EQ(isam_goto(db_, 0, rec), 0);
  EXPECT_EQ(isam_position(db_), 0);
  // With a buffer the active index follows, so steps continue from there.
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  EXPECT_EQ(text_of(rec), "D");
  EXPECT_EQ(db_->record_state, 2);
  EXPECT_EQ(isam_next(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "F");
  // Without one it only positions.
  ASSERT_EQ(isam_goto(db_, 1, nullptr), 16);
  EXPECT_EQ(isam_position(db_), 1);
  EXPECT_EQ(db_->record_state, 0);
  // A freed record is no record of the index.
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  ASSERT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_goto(db_, 2, rec), -1);
  EXPECT_EQ(isam_position(db_), 0);
  EXPECT_NE(error_status.code, 0);
}

TEST_F(IsamPositioning, SelectKeyAndKeyAddress) {
  EXPECT_EQ(isam_select_key(db_, 3), -1);
  EXPECT_TRUE(recorded(316, 350));
  EXPECT_EQ(isam_select_key(db_, -1), -1);
  Record rec(db_, 0);
  ASSERT_EQ(isam_first(db_, rec), 16);
  // Looking a value up leaves the active index where it was.
  EXPECT_EQ(isam_key_address(db_, 0, "F\0\0\0\0\0\0\0"), 3);
  EXPECT_EQ(isam_key_address(db_, 0, "f\0\0\0\0\0\0\0"), 3);
  EXPECT_EQ(isam_key_address(db_, 0, "E\0\0\0\0\0\0\0"), 0);
  const uint8_t twenty[4] = {20, 0, 0, 0};
  const uint8_t seven[2] = {7, 0};
  EXPECT_EQ(isam_key_address(db_, 2, twenty), 2);
  EXPECT_EQ(isam_key_address(db_, 1, seven), 3);
  EXPECT_EQ(isam_key_address(db_, 3, seven), 0);
  EXPECT_EQ(isam_next(db_, rec), 16);
  EXPECT_EQ(text_of(rec), "D");
  // Selecting another key keeps the current record, positioned only.
  ASSERT_EQ(isam_select_key(db_, 2), 0);
  EXPECT_EQ(isam_position(db_), 2);
  EXPECT_EQ(db_->record_state, 0);
  EXPECT_EQ(isam_status(db_), -3);
}

TEST_F(IsamPositioning, RecordLengthAndCount) {
  EXPECT_EQ(isam_record_length(db_, 0), 20);
  EXPECT_EQ(isam_record_count(db_), 3);
  const int16_t key[] = {0, 9, 1, -1};
  ASSERT_EQ(isam_create_fixed("NEWS", 96, key), 0);
  IsamDb *news = isam_open("NEWS", 0x4001);
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(isam_record_length(news, 0), 100);
  EXPECT_EQ(isam_close(news), 0);
}

using IsamStatus = testsupport::InTempDir;

TEST_F(IsamStatus, OneRecordAndNoRecord) {
  ASSERT_EQ(isam_create_var("DB", isamtest::kNewsKey, 20, 300, 10), 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);
  // Empty: every step gives 0 and the status never becomes -1.
  EXPECT_EQ(isam_first(db, rec), 0);
  EXPECT_EQ(isam_status(db), -2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(isam_next(db, rec), 0);
    EXPECT_EQ(isam_status(db), -2);
  }
  EXPECT_EQ(isam_record_length(db, 0), -1);
  EXPECT_TRUE(recorded(327, 347));
  // One record of 200 user bytes.
  std::memset(rec.get(), 'x', 200);
  std::memcpy(rec.get(), "ONLY", 5);
  ASSERT_EQ(isam_add_var(db, rec, 200), 200);
  EXPECT_EQ(isam_record_length(db, 0), 206);
  EXPECT_EQ(isam_record_length(db, 1), 206);
  EXPECT_EQ(isam_first(db, rec), 200);
  EXPECT_EQ(isam_status(db), -2);
  EXPECT_EQ(isam_next(db, rec), 200);
  EXPECT_EQ(isam_status(db), -1);
  EXPECT_EQ(isam_position(db), 1);
  // Position only reports the stored length less the serial: user + 2.
  EXPECT_EQ(isam_goto(db, 1, nullptr), 202);
  EXPECT_EQ(isam_close(db), 0);
}

TEST_F(IsamStatus, RecordLargerThanTheCallersBufferIsRefused) {
  ASSERT_EQ(isam_create_var("DB", isamtest::kNewsKey, 20, 3000, 10), 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  Record big(db, 0);
  std::memset(big.get(), 'y', 2000);
  std::memcpy(big.get(), "BIG", 4);
  ASSERT_EQ(isam_add_var(db, big, 2000), 2000);
  Record small(nullptr, 100);
  EXPECT_EQ(isam_first(db, small), -1);
  EXPECT_TRUE(recorded(335, 363));
  Record exact(nullptr, 2000);
  EXPECT_EQ(isam_first(db, exact), 2000);
  EXPECT_EQ(std::memcmp(exact.get(), big.get(), 2000), 0);
  EXPECT_EQ(isam_close(db), 0);
}

}  // namespace
