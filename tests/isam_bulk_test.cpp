// The bulk build: the same calls with and without ISAM_MODE_BULK leave the
// same files, byte for byte, and a bulk open is only for an empty database.
#include <gtest/gtest.h>

#include <random>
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
using isamtest::ThreeKeyRecord;

struct Shape {
  bool fixed;
  int records;
  int flush_every;      // 0: only the close
  uint32_t budget = 0;  // isam_bulk_budget for the bulk build; 0: the defaults
};

// Builds database `name` from the same pseudo-random records every time:
// unique text (with a clash now and then, refused as a duplicate), an int16
// with many duplicates, a unique descending int32, and for a variable
// database a tail of 0 to 270 bytes. Every add's result goes to results.
void build(const std::string &name, const Shape &shape, uint16_t mode,
           std::vector<int32_t> &results) {
  // The first key's index takes the B-tree order in force, which the last
  // create left at its last key's: both builds start from the same one.
  ASSERT_EQ(bt_order(7), 7);
  ASSERT_EQ(shape.fixed ? isam_create_fixed(name.c_str(), kThreeKeysRecord, kThreeKeys)
                        : isam_create_var(name.c_str(), kThreeKeys, kThreeKeysRecord, 300, 10),
            0);
  IsamDb *db = isam_open(name.c_str(), mode);
  ASSERT_NE(db, nullptr);
  if (shape.budget != 0) {
    ASSERT_EQ(isam_bulk_budget(db, shape.budget), 0);
  }
  std::minstd_rand random(1234);
  Record rec(db, 300);
  std::vector<std::string> texts;
  for (int i = 0; i < shape.records; ++i) {
    // Every 97th record repeats an earlier text: a duplicate, undone.
    char text[9];
    std::snprintf(text, sizeof text, "%08x",
                  static_cast<uint32_t>(random()) ^ static_cast<uint32_t>(i));
    if (i % 97 == 96)
      std::snprintf(text, sizeof text, "%s", texts[random() % texts.size()].c_str());
    texts.emplace_back(text);
    fill_three_keys(rec, ThreeKeyRecord{text, static_cast<int16_t>(random() % 50), i});
    if (shape.fixed) {
      results.push_back(isam_add_fixed(db, rec));
    } else {
      const auto tail = static_cast<int16_t>(random() % 271);
      for (int b = 0; b < tail; ++b) rec.get()[kThreeKeysRecord + b] = static_cast<uint8_t>(b + i);
      results.push_back(isam_add_var(db, rec, static_cast<int16_t>(kThreeKeysRecord + tail)));
    }
    if (shape.flush_every != 0 && i % shape.flush_every == shape.flush_every - 1) {
      ASSERT_EQ(isam_flush(db), 0);
    }
  }
  ASSERT_EQ(isam_close(db), 0);
}

class IsamBulk : public testsupport::InTempDir, public ::testing::WithParamInterface<Shape> {};

TEST_P(IsamBulk, LeavesTheFilesTheWriteThroughPathLeaves) {
  const Shape shape = GetParam();
  std::vector<int32_t> plain, bulk;
  build("PLAIN", shape, ISAM_MODE_STANDARD, plain);
  build("BULK", shape, ISAM_MODE_STANDARD | ISAM_MODE_BULK, bulk);
  EXPECT_EQ(plain, bulk);
  int refused = 0;
  for (int32_t r : plain) refused += r == 0 ? 1 : 0;
  EXPECT_GT(refused, 0) << "no duplicate was refused";
  const std::vector<std::string> suffixes = shape.fixed
                                                ? std::vector<std::string>{".dt", ".nx"}
                                                : std::vector<std::string>{".mp", ".st", ".nx"};
  for (const std::string &suffix : suffixes) {
    const auto a = testsupport::read_file("PLAIN" + suffix);
    const auto b = testsupport::read_file("BULK" + suffix);
    ASSERT_EQ(a.size(), b.size()) << suffix;
    EXPECT_TRUE(a == b) << suffix << " differs";
  }
  // The bulk database is an ordinary one: it opens, in step, and reads.
  IsamDb *db = isam_open("BULK", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  isamtest::expect_indexes_in_step(db);
  EXPECT_EQ(isam_close(db), 0);
}

// Enough records for splits on every key; the variable ones pass the
// store's budget, so some pages are written back before any flush. A
// small budget of isam_bulk_budget sends the index's pages down again and
// again on the way.
INSTANTIATE_TEST_SUITE_P(Shapes, IsamBulk,
                         ::testing::Values(Shape{true, 3000, 0}, Shape{true, 3000, 250},
                                           Shape{false, 3000, 0}, Shape{false, 40000, 1000},
                                           Shape{true, 3000, 0, 64u << 10},
                                           Shape{false, 3000, 0, 64u << 10}),
                         [](const auto &shape) {
                           return std::string(shape.param.fixed ? "Fixed" : "Variable") +
                                  std::to_string(shape.param.records) +
                                  (shape.param.flush_every != 0 ? "Flushed" : "Closed") +
                                  (shape.param.budget != 0 ? "SmallBudget" : "");
                         });

class IsamBulkOpen : public testsupport::InTempDir {};

TEST_F(IsamBulkOpen, IsRefusedForADatabaseThatHoldsRecords) {
  ASSERT_EQ(isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys), 0);
  IsamDb *db = isam_open("DB", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(isamtest::add_three_keys(db, ThreeKeyRecord{"one", 1, 1}), kThreeKeysRecord);
  ASSERT_EQ(isam_close(db), 0);
  const auto before = testsupport::read_file("DB.nx");
  isamtest::clear_error();
  EXPECT_EQ(isam_open("DB", ISAM_MODE_STANDARD | ISAM_MODE_BULK), nullptr);
  EXPECT_TRUE(isamtest::recorded(302, ERR_BAD_ARGUMENT));
  EXPECT_TRUE(testsupport::read_file("DB.nx") == before);
}

TEST_F(IsamBulkOpen, ABudgetSendsThePagesAboveItDownAndLeavesAPlainOpenAlone) {
  ASSERT_EQ(isam_create_var("DB", kThreeKeys, kThreeKeysRecord, 300, 10), 0);
  const auto index = testsupport::read_file("DB.nx");
  IsamDb *db = isam_open("DB", ISAM_MODE_STANDARD | ISAM_MODE_BULK);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);
  for (int i = 0; i < 2000; ++i) {
    fill_three_keys(rec, ThreeKeyRecord{"k" + std::to_string(i), 0, i});
    ASSERT_EQ(isam_add_var(db, rec, kThreeKeysRecord), kThreeKeysRecord);
  }
  // Under the defaults nothing went down yet; a budget of a few pages sends
  // what is above it down at once.
  EXPECT_TRUE(testsupport::read_file("DB.nx") == index);
  ASSERT_EQ(isam_bulk_budget(db, 32u << 10), 0);
  EXPECT_GT(testsupport::read_file("DB.nx").size(), index.size());
  ASSERT_EQ(isam_close(db), 0);
  EXPECT_EQ(isam_bulk_budget(nullptr, 1), -1);

  // A database opened without the bulk bit holds nothing after it either.
  db = isam_open("DB", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(isam_bulk_budget(db, 1u << 20), 0);
  const auto store = testsupport::read_file("DB.st");
  fill_three_keys(rec, ThreeKeyRecord{"late", 0, 5000});
  ASSERT_EQ(isam_add_var(db, rec, kThreeKeysRecord), kThreeKeysRecord);
  EXPECT_FALSE(testsupport::read_file("DB.st") == store);
  ASSERT_EQ(isam_close(db), 0);
}

TEST_F(IsamBulkOpen, HoldsEveryWriteUntilTheFlush) {
  ASSERT_EQ(isam_create_var("DB", kThreeKeys, kThreeKeysRecord, 300, 10), 0);
  const auto map = testsupport::read_file("DB.mp");
  const auto store = testsupport::read_file("DB.st");
  const auto index = testsupport::read_file("DB.nx");
  IsamDb *db = isam_open("DB", ISAM_MODE_STANDARD | ISAM_MODE_BULK);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);
  for (int i = 0; i < 100; ++i) {
    fill_three_keys(rec, ThreeKeyRecord{"k" + std::to_string(i), 0, i});
    ASSERT_EQ(isam_add_var(db, rec, kThreeKeysRecord), kThreeKeysRecord);
  }
  // Nothing reached the files, and what was added reads back.
  EXPECT_TRUE(testsupport::read_file("DB.mp") == map);
  EXPECT_TRUE(testsupport::read_file("DB.st") == store);
  EXPECT_TRUE(testsupport::read_file("DB.nx") == index);
  fill_three_keys(rec, ThreeKeyRecord{"k42", 0, 0});
  ASSERT_GT(isam_find(db, rec), 0);
  EXPECT_EQ(rec.get()[10], 42);
  ASSERT_EQ(isam_flush(db), 0);
  EXPECT_FALSE(testsupport::read_file("DB.st") == store);
  EXPECT_EQ(isamtest::slot_u16("DB.nx", 0, FLEN_H_STATUS), FLEN_STATUS_CLEAN);
  ASSERT_EQ(isam_close(db), 0);
}

}  // namespace
