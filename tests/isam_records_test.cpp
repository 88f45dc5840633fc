// Adding, rewriting and deleting records with every index kept in step:
// duplicates and their undo, the processing order, serial numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using isamtest::add_three_keys;
using isamtest::expect_indexes_in_step;
using isamtest::fill_three_keys;
using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::pool_clean;
using isamtest::Record;
using isamtest::recorded;
using isamtest::serial_of;
using isamtest::ThreeKeyRecord;

// The same three keys over fixed and variable records.
class IsamChanges : public testsupport::InTempDir, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fixed_ = GetParam();
    ASSERT_EQ(fixed_ ? isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys)
                     : isam_create_var("DB", kThreeKeys, kThreeKeysRecord, 500, 10),
              0);
    reopen();
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(isam_close(db_), 0);
    }
  }
  void reopen() {
    if (db_ != nullptr) {
      ASSERT_EQ(isam_close(db_), 0);
    }
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr);
  }
  // Variable records carry a tail after the keys, so lengths differ.
  int16_t length_for(const ThreeKeyRecord &r) const {
    return static_cast<int16_t>(kThreeKeysRecord + 10 * r.text.size());
  }
  int32_t add(const ThreeKeyRecord &r) {
    Record rec(db_, 0);
    fill_three_keys(rec, r);
    if (fixed_) return isam_add_fixed(db_, rec);
    int16_t length = length_for(r);
    std::memset(rec.get() + kThreeKeysRecord, 't', static_cast<size_t>(length - kThreeKeysRecord));
    return isam_add_var(db_, rec, length);
  }
  void expect_added(const ThreeKeyRecord &r) {
    int32_t result = add(r);
    EXPECT_EQ(result, fixed_ ? kThreeKeysRecord : length_for(r)) << r.text;
  }
  int32_t update(void *rec, const ThreeKeyRecord &r) {
    fill_three_keys(rec, r);
    return fixed_ ? isam_update_fixed(db_, rec) : isam_update_var(db_, rec, length_for(r));
  }
  // Reads the record whose text key is given; the address, 0 if none.
  int32_t find_text(void *rec, const std::string &text) {
    if (isam_select_key(db_, 0) != 0) return -1;
    fill_three_keys(rec, {text, 0, 0});
    return isam_find(db_, rec) > 0 ? isam_position(db_) : 0;
  }

  bool fixed_ = true;
  IsamDb *db_ = nullptr;
};

TEST_P(IsamChanges, DuplicateAddIsUndoneEverywhere) {
  expect_added({"ALPHA", 1, 100});
  expect_added({"BETA", 1, 200});
  // Clashes on the text key; on the number key, after the text key was inserted.
  for (const ThreeKeyRecord &clash :
       {ThreeKeyRecord{"ALPHA", 2, 300}, ThreeKeyRecord{"GAMMA", 2, 200}}) {
    SCOPED_TRACE(clash.text);
    isamtest::clear_error();
    EXPECT_EQ(add(clash), 0);
    EXPECT_TRUE(recorded(321, 356));
    EXPECT_EQ(isam_record_count(db_), 2);
    expect_indexes_in_step(db_);
  }
  Record rec(db_, 0);
  EXPECT_EQ(find_text(rec, "GAMMA"), 0);
  EXPECT_EQ(isam_key_address(db_, 2, "\x2c\x01\0\0"), 0);  // 300
  reopen();                                                // still in step with the data
  expect_indexes_in_step(db_);
}

TEST_P(IsamChanges, ClashOnAUniqueKeyIsFoundBeforeTheActiveIndexIsTouched) {
  // The active key allows duplicates; the text key is checked first.
  ASSERT_EQ(isam_select_key(db_, 1), 0);
  expect_added({"ALPHA", 1, 100});
  ASSERT_EQ(isam_flush(db_), 0);
  uint32_t entries = flen_record_count(db_->index_slots[1]);
  EXPECT_EQ(add({"ALPHA", 1, 300}), 0);
  EXPECT_TRUE(pool_clean(db_->index_slots[1]));  // not one node of it written
  EXPECT_TRUE(pool_clean(db_->index_slots[2]));
  EXPECT_EQ(flen_record_count(db_->index_slots[1]), entries);
}

TEST_P(IsamChanges, UpdateOfTheActiveKeyOnlyLeavesTheOtherIndexesAlone) {
  expect_added({"ALPHA", 1, 100});
  expect_added({"BETA", 2, 200});
  Record rec(db_, 0);
  ASSERT_EQ(find_text(rec, "ALPHA"), 1);
  ASSERT_EQ(isam_flush(db_), 0);
  EXPECT_GT(update(rec, {"AARDVARK", 1, 100}), 0);
  EXPECT_FALSE(pool_clean(db_->index_slots[0]));
  EXPECT_TRUE(pool_clean(db_->index_slots[1]));
  EXPECT_TRUE(pool_clean(db_->index_slots[2]));
  EXPECT_EQ(find_text(rec, "ALPHA"), 0);
  EXPECT_EQ(find_text(rec, "AARDVARK"), 1);
  EXPECT_EQ(serial_of(rec), 1u);  // the record keeps its serial
  expect_indexes_in_step(db_);
}

TEST_P(IsamChanges, ClashingUpdateLeavesRecordAndIndexesAsTheyWere) {
  expect_added({"ALPHA", 1, 100});
  expect_added({"BETA", 2, 200});
  Record rec(db_, 0);
  ASSERT_EQ(find_text(rec, "BETA"), 2);
  // The number and the count move first; the text, the active key, comes
  // last and clashes with ALPHA, so both are put back.
  isamtest::clear_error();
  EXPECT_EQ(update(rec, {"ALPHA", 7, 300}), fixed_ ? 0 : -1);
  EXPECT_TRUE(recorded(321, 356));
  Record again(db_, 0);
  EXPECT_EQ(find_text(again, "ALPHA"), 1);
  ASSERT_EQ(find_text(again, "BETA"), 2);
  EXPECT_EQ(again.get()[8], 2);  // the record as it was
  ASSERT_EQ(isam_select_key(db_, 1), 0);
  fill_three_keys(again, {"", 7, 0});
  EXPECT_EQ(isam_find(db_, again), 0);
  const uint8_t two_hundred[4] = {200, 0, 0, 0};
  const uint8_t three_hundred[4] = {0x2c, 0x01, 0, 0};
  EXPECT_EQ(isam_key_address(db_, 2, two_hundred), 2);
  EXPECT_EQ(isam_key_address(db_, 2, three_hundred), 0);
  expect_indexes_in_step(db_);
  // A clash on the first key changed (a unique one) changes nothing at all.
  ASSERT_EQ(find_text(rec, "BETA"), 2);
  EXPECT_EQ(update(rec, {"BETA", 2, 100}), fixed_ ? 0 : -1);
  EXPECT_EQ(isam_key_address(db_, 2, two_hundred), 2);
  reopen();
  expect_indexes_in_step(db_);
}

TEST_P(IsamChanges, DeletingTheOnlyRecordLeavesNoCurrentRecord) {
  expect_added({"ONLY", 1, 1});
  Record rec(db_, 0);
  ASSERT_EQ(find_text(rec, "ONLY"), 1);
  EXPECT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_position(db_), 0);
  EXPECT_EQ(isam_record_count(db_), 0);
  EXPECT_EQ(update(rec, {"ONLY", 2, 2}), -1);
  EXPECT_TRUE(recorded(fixed_ ? 309 : 330, 347));
  EXPECT_EQ(isam_delete(db_), -1);
  EXPECT_TRUE(recorded(317, 347));
  expect_indexes_in_step(db_);
  reopen();
}

TEST_P(IsamChanges, DeleteMovesToTheFollowingRecordPositionedOnly) {
  for (const char *t : {"A", "B", "C"}) expect_added({t, 1, t[0]});
  Record rec(db_, 0);
  ASSERT_EQ(find_text(rec, "B"), 2);
  ASSERT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_position(db_), 3);
  EXPECT_EQ(db_->record_state, 0);
  EXPECT_EQ(isam_delete(db_), -1);
  EXPECT_TRUE(recorded(317, 348));
  // Deleting the last record lands on the one before it.
  ASSERT_EQ(isam_goto(db_, 3, rec), fixed_ ? 16 : length_for({"C", 0, 0}));
  ASSERT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_position(db_), 1);
  expect_indexes_in_step(db_);
}

TEST_P(IsamChanges, SerialNumbers) {
  expect_added({"FIRST", 1, 1});
  Record rec(db_, 0);
  ASSERT_EQ(find_text(rec, "FIRST"), 1);
  EXPECT_EQ(serial_of(rec), 1u);
  EXPECT_EQ(add({"FIRST", 2, 2}), 0);  // refused, but its serial is used up
  expect_added({"THIRD", 3, 3});
  ASSERT_EQ(find_text(rec, "THIRD"), 2);
  EXPECT_EQ(serial_of(rec), 3u);
  // The counter survives a close.
  reopen();
  expect_added({"FOURTH", 4, 4});
  ASSERT_EQ(find_text(rec, "FOURTH"), 3);
  EXPECT_EQ(serial_of(rec), 4u);
}

TEST_P(IsamChanges, AddMakesTheRecordCurrentAndReadInFull) {
  expect_added({"NEW", 5, 5});
  EXPECT_EQ(isam_position(db_), 1);
  EXPECT_EQ(db_->record_state, 2);
  EXPECT_EQ(isam_status(db_), -3);
  Record rec(db_, 0);
  EXPECT_GT(update(rec, {"NEWER", 5, 5}), 0);  // no read needed in between
  EXPECT_EQ(find_text(rec, "NEWER"), 1);
  ASSERT_EQ(isam_delete(db_), 0);
  EXPECT_EQ(isam_record_count(db_), 0);
}

TEST_P(IsamChanges, OperationsOfTheOtherKindAreRefused) {
  Record rec(db_, 0);
  fill_three_keys(rec, {"X", 1, 1});
  if (fixed_) {
    EXPECT_EQ(isam_add_var(db_, rec, 16), -1);
    EXPECT_TRUE(recorded(329, 358));
  } else {
    EXPECT_EQ(isam_add_fixed(db_, rec), -1);
    EXPECT_TRUE(recorded(306, 358));
  }
  expect_added({"X", 1, 1});
  if (fixed_) {
    EXPECT_EQ(isam_update_var(db_, rec, 16), -1);
    EXPECT_TRUE(recorded(330, 358));
  } else {
    EXPECT_EQ(isam_update_fixed(db_, rec), -1);
    EXPECT_TRUE(recorded(309, 358));
  }
}

TEST_P(IsamChanges, FailedWriteFreesTheNewRecord) {
  expect_added({"ONE", 1, 1});
  Record rec(db_, 0);
  fill_three_keys(rec, {"TWO", 2, 2});
  // The record's own write fails: the number goes back.
  plat_fault_on(PLAT_OP_WRITE, fixed_ ? 1 : 2, PLAT_FAULT_ERROR);
  EXPECT_EQ(fixed_ ? isam_add_fixed(db_, rec) : isam_add_var(db_, rec, 30), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  EXPECT_EQ(isam_record_count(db_), 1);
  expect_indexes_in_step(db_);
}

INSTANTIATE_TEST_SUITE_P(Databases, IsamChanges, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "Fixed" : "Variable");
                         });

using IsamVarLimits = testsupport::InTempDir;

TEST_F(IsamVarLimits, RecordsBeyondTheStoreOrTheBufferAreRefused) {
  ASSERT_EQ(isam_create_var("DB", isamtest::kNewsKey, 20, 100, 10), 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);  // 110 bytes: the store's largest block
  std::memcpy(rec.get(), "ITEM00001", 9);
  // The largest block (110) holds 108 data bytes: 104 user bytes and the serial.
  EXPECT_EQ(isam_add_var(db, rec, 105), -1);
  EXPECT_TRUE(recorded(329, 437));
  EXPECT_EQ(isam_add_var(db, rec, -1), -1);
  EXPECT_TRUE(recorded(329, 20));
  EXPECT_EQ(isam_add_var(db, rec, 5), -1);  // the key reaches past 5 bytes
  EXPECT_TRUE(recorded(329, 20));
  Record small(nullptr, 50);
  std::memcpy(small.get(), "ITEM00002", 9);
  EXPECT_EQ(isam_add_var(db, small, 60), -1);  // more than the buffer holds
  EXPECT_TRUE(recorded(329, 20));
  EXPECT_EQ(isam_record_count(db), 0);
  EXPECT_EQ(isam_add_var(db, rec, 100), 100);
  EXPECT_EQ(isam_update_var(db, rec, 105), -1);
  EXPECT_TRUE(recorded(330, 437));
  ASSERT_EQ(isam_close(db), 0);
  db = isam_open("DB", 0x4001);  // nothing left out of step
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(isam_record_count(db), 1);
  EXPECT_EQ(isam_close(db), 0);
}

TEST_F(IsamVarLimits, KeysPastTheMinimumBlockAreKept) {
  // Fixed part 100 in units of 10: the minimum block (100) holds only 96
  // user bytes, but the key reaches byte 100.
  const int16_t description[] = {90, 10, 1, -1};
  ASSERT_EQ(isam_create_var("DB", description, 100, 400, 10), 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->image_length, 100);
  Record rec(db, 0);
  for (const char *key : {"KEY-ONE-1", "KEY-TWO-2"}) {
    std::memset(rec.get(), '.', 150);
    std::memcpy(rec.get() + 90, key, 10);
    ASSERT_EQ(isam_add_var(db, rec, 150), 150);
  }
  std::memcpy(rec.get() + 90, "KEY-ONE-1", 10);
  ASSERT_EQ(isam_find(db, rec), 150);
  std::memcpy(rec.get() + 90, "KEY-NEW-1", 10);
  ASSERT_EQ(isam_update_var(db, rec, 150), 150);
  ASSERT_EQ(isam_delete(db), 0);
  EXPECT_EQ(isam_record_count(db), 1);
  isamtest::expect_indexes_in_step(db);
  EXPECT_EQ(isam_close(db), 0);
}

}  // namespace
