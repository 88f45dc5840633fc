// Keys added to an existing database, into N".nx" or the pending file
// N".nx$", and the pending keys dropped again: numbering, the index built
// over every live record, refusals that change nothing, and the rollback of
// a failed build, down to every failing file operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_addkey_checks.h"
#include "isam_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using addkeytest::database_sound;
using isamtest::fill_three_keys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;
using isamtest::recorded;
using isamtest::ThreeKeyRecord;

// The base database: one unique text key over the 16-byte three-key record
// (text at 0, int16 at 8, int32 at 10).
const int16_t kTextKey[] = {0, 8, 1, -1};
// Keys to add.
const int16_t kCountWithDuplicates[] = {8, 2, 0x83, -1};
const int16_t kNumberDescending[] = {10, 4, 0x44, -1};
const int16_t kCountUnique[] = {8, 2, 3, -1};  // the counts repeat: clashes
const int16_t kCountThenText[] = {8, 2, 0x85, 0, 3, 0x20, -1};

constexpr int kRecords = 30;

std::vector<int32_t> progress_seen;
void note_progress(int32_t address) {
  progress_seen.push_back(address);
}

bool pending_exists() {
  return testsupport::file_exists("DB.nx$");
}

// The key count the definition block on disk holds.
int16_t keys_on_disk(bool fixed) {
  return static_cast<int16_t>(isamtest::word(isamtest::definition_block("DB", fixed), 0));
}

class IsamAddKey : public testsupport::InTempDir, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fixed_ = GetParam();
    make_database();
  }
  void TearDown() override {
    plat_fault_clear();
    if (db_ != nullptr) {
      EXPECT_TRUE(database_sound(db_));
      EXPECT_EQ(isam_close(db_), 0);
    }
  }
  void make_database(const int16_t *keys = kTextKey) {
    ASSERT_EQ(fixed_ ? isam_create_fixed("DB", kThreeKeysRecord, keys)
                     : isam_create_var("DB", keys, kThreeKeysRecord, 200, 10),
              0);
    open();
    for (int i = 0; i < kRecords; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "K%03d", (i * 11) % kRecords);
      ASSERT_GT(add({text, static_cast<int16_t>(i % 4), 5000 - 3 * i}), 0) << i;
    }
  }
  void open() {
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr) << isam_error_text();
  }
  void reopen() {
    ASSERT_EQ(isam_close(db_), 0);
    db_ = nullptr;
    open();
  }
  int32_t add(const ThreeKeyRecord &r) {
    Record rec(db_, 0);
    fill_three_keys(rec, r);
    return fixed_ ? isam_add_fixed(db_, rec) : isam_add_var(db_, rec, kThreeKeysRecord);
  }
  // Deletes the records whose text number is a multiple of `every`.
  void delete_every(int every) {
    Record rec(db_, 0);
    for (int i = 0; i < kRecords; i += every) {
      char text[16];
      std::snprintf(text, sizeof text, "K%03d", i);
      fill_three_keys(rec, {text, 0, 0});
      ASSERT_GT(isam_find(db_, rec), 0) << text;
      ASSERT_EQ(isam_delete(db_), 0) << text;
    }
  }
  // Addresses in key k's order, walked through the layer.
  std::vector<int32_t> walk(int16_t k) {
    EXPECT_EQ(isam_select_key(db_, k), 0);
    std::vector<int32_t> order;
    for (int32_t r = isam_first(db_, nullptr); r > 0; r = isam_next(db_, nullptr)) {
      if (isam_status(db_) == ISAM_AT_END && !order.empty()) break;
      order.push_back(isam_position(db_));
    }
    return order;
  }
  // The int16 at offset 8 of each record of an order.
  std::vector<int16_t> counts_of(const std::vector<int32_t> &order) {
    auto live = addkeytest::live_records(db_);
    std::vector<int16_t> out;
    for (int32_t a : order) out.push_back(isam::get_i16(live[a].data() + 4 + 8));
    return out;
  }
  // The header area of N".nx" on disk, without the update counter that
  // every write moves on.
  static std::vector<uint8_t> index_header_on_disk() {
    std::vector<uint8_t> bytes = testsupport::read_file("DB.nx");
    bytes.resize(10 * 250);
    bytes[FLEN_H_UPDATE_COUNT] = bytes[FLEN_H_UPDATE_COUNT + 1] = 0;
    return bytes;
  }
  uint32_t main_slots() const {
    return isam::get_u32(db_->index_slots[0]->header + FLEN_H_SLOTS_USED);
  }

  bool fixed_ = true;
  IsamDb *db_ = nullptr;
};

TEST_P(IsamAddKey, NineKeysRefuseATenthWithNothingChanged) {
  ASSERT_EQ(isam_close(db_), 0);
  db_ = nullptr;
  isam_remove("DB");
  const int16_t nine[] = {0,    8, 1, 8,    2, 0x83, 10,   4, 4, 0,    4, 0x81, 1,    4,
                          0x81, 2, 4, 0x81, 3, 4,    0x81, 4, 4, 0x81, 5, 3,    0x81, -1};
  make_database(nine);
  ASSERT_EQ(db_->key_total, 9);
  ASSERT_EQ(isam_flush(db_), 0);
  auto data_before = testsupport::read_file(fixed_ ? "DB.dt" : "DB.st");
  auto map_before = fixed_ ? std::vector<uint8_t>() : testsupport::read_file("DB.mp");
  auto index_before = testsupport::read_file("DB.nx");
  for (const int16_t into_main : std::initializer_list<int16_t>{1, 0}) {
    EXPECT_EQ(isam_add_key(db_, kNumberDescending, into_main, nullptr), -1);
    EXPECT_TRUE(recorded(325, 345));
  }
  EXPECT_EQ(db_->key_total, 9);
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(testsupport::read_file(fixed_ ? "DB.dt" : "DB.st"), data_before);
  EXPECT_EQ(testsupport::read_file("DB.nx"), index_before);
  if (!fixed_) {
    EXPECT_EQ(testsupport::read_file("DB.mp"), map_before);
  }
}

// A key refused before any file changes.
TEST_P(IsamAddKey, RefusedDescriptionsChangeNothing) {
  const int16_t empty[] = {-1};
  const int16_t continuation_first[] = {0, 4, 0x21, -1};
  const int16_t too_long[] = {0, 8, 1, 0, 100, 0x21, -1};  // 108 bytes
  const int16_t past_the_record[] = {100, 8, 1, -1};
  const int16_t kind_two[] = {0, 4, 2, -1};
  struct Case {
    const int16_t *spec;
    int routine;
    int code;
  } cases[] = {{empty, 325, 343},
               {continuation_first, 301, 343},
               {too_long, 325, 135},
               {past_the_record, 325, 343},
               {kind_two, 325, 143}};
  for (const Case &c : cases) {
    isamtest::clear_error();
    EXPECT_EQ(isam_add_key(db_, c.spec, 0, nullptr), -1);
    EXPECT_TRUE(recorded(c.routine, c.code));
    EXPECT_EQ(db_->key_total, 1);
    EXPECT_FALSE(pending_exists());
  }
  EXPECT_EQ(main_slots(), 1u);
}

TEST_P(IsamAddKey, IntoPendingFileCreatesItAndNumbersTheKeyLast) {
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);
  EXPECT_TRUE(pending_exists());
  EXPECT_EQ(db_->key_total, 2);
  ASSERT_NE(db_->pending_file, nullptr);
  EXPECT_EQ(db_->index_slots[1], db_->pending_file);
  EXPECT_EQ(isam_position(db_), 0);  // the position is cleared
  EXPECT_TRUE(database_sound(db_));

  reopen();
  EXPECT_EQ(db_->key_total, 2);
  ASSERT_NE(db_->pending_file, nullptr);
  EXPECT_EQ(main_slots(), 1u);
  std::vector<int16_t> counts = counts_of(walk(1));
  ASSERT_EQ(counts.size(), static_cast<size_t>(kRecords));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  // The definition block lists the new key after the old one.
  auto block = isamtest::definition_block("DB", fixed_);
  EXPECT_EQ(isamtest::word(block, 0), 2);
  EXPECT_EQ(isamtest::word(block, 5), 0x83);  // after 1, 0, 8, 0xFFFF
}

TEST_P(IsamAddKey, IntoMainFileNumbersTheKeyLast) {
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), 0);
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(main_slots(), 2u);
  reopen();
  EXPECT_EQ(db_->key_total, 2);
  EXPECT_EQ(db_->pending_file, nullptr);
  std::vector<int32_t> order = walk(1);
  auto live = addkeytest::live_records(db_);
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords));
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_GT(isam::get_i32(live[order[i - 1]].data() + 14),
              isam::get_i32(live[order[i]].data() + 14));
  }
}

// With pending keys, a key added into N".nx" becomes key T and the pending
// keys move up by one, in the definition, the key table and the slots; the
// active key keeps naming the same index.
TEST_P(IsamAddKey, IntoMainWithPendingKeysMovesThemUp) {
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);  // key 1, pending
  ASSERT_EQ(isam_select_key(db_, 1), 0);
  BtIndex *pending_index = db_->index_slots[1];
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), 0);  // key 1, main
  EXPECT_EQ(db_->key_total, 3);
  EXPECT_EQ(main_slots(), 2u);
  EXPECT_EQ(db_->index_slots[1]->primary, db_->index_slots[0]);
  EXPECT_EQ(db_->index_slots[2], pending_index);
  EXPECT_EQ(db_->active_key, 2);
  EXPECT_EQ(db_->key_table[1][0], 10);  // the int32 at 10
  EXPECT_EQ(db_->key_table[2][0], 8);   // the int16 at 8
  EXPECT_TRUE(database_sound(db_));

  reopen();
  EXPECT_EQ(db_->key_total, 3);
  EXPECT_EQ(main_slots(), 2u);
  EXPECT_EQ(db_->index_slots[2], db_->pending_file);
  std::vector<int16_t> counts = counts_of(walk(2));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  auto block = isamtest::definition_block("DB", fixed_);
  EXPECT_EQ(isamtest::word(block, 0), 3);
  EXPECT_EQ(isamtest::word(block, 5), 0x44);  // key 1: the int32
  EXPECT_EQ(isamtest::word(block, 9), 0x83);  // key 2: the int16
}

TEST_P(IsamAddKey, BuildSkipsDeletedRecordsAndReportsEachLiveOneInOrder) {
  delete_every(3);
  auto live = addkeytest::live_records(db_);
  ASSERT_EQ(live.size(), static_cast<size_t>(kRecords - 10));
  std::vector<int32_t> expected;
  for (const auto &[address, image] : live) expected.push_back(address);
  for (const int16_t into_main : std::initializer_list<int16_t>{0, 1}) {
    progress_seen.clear();
    ASSERT_EQ(
        isam_add_key(db_, into_main ? kNumberDescending : kCountThenText, into_main, note_progress),
        0);
    EXPECT_EQ(progress_seen, expected) << "into_main " << into_main;
  }
  EXPECT_EQ(flen_record_count(db_->index_slots[1]), live.size());
  EXPECT_EQ(flen_record_count(db_->index_slots[2]), live.size());
  reopen();  // every index holds one entry per live record, so no 361
  EXPECT_EQ(db_->key_total, 3);
}

// A clash leaves the database with its old keys, the slot taken out again,
// and the handle able to take the next key in the same place.
TEST_P(IsamAddKey, ClashFailsWith356AndTheDatabaseKeepsItsKeys) {
  for (const int16_t into_main : std::initializer_list<int16_t>{1, 0}) {
    SCOPED_TRACE(testing::Message() << "into_main " << into_main);
    ASSERT_EQ(isam_flush(db_), 0);  // the header to put back says clean
    std::vector<uint8_t> header_before = index_header_on_disk();
    isamtest::clear_error();
    progress_seen.clear();
    EXPECT_EQ(isam_add_key(db_, kCountUnique, into_main, note_progress), -1);
    EXPECT_TRUE(recorded(325, 356));
    EXPECT_EQ(index_header_on_disk(), header_before);
    EXPECT_EQ(progress_seen.size(), 4u);  // counts 0..3 went in, the fifth clashed
    EXPECT_EQ(db_->key_total, 1);
    EXPECT_EQ(main_slots(), 1u);
    EXPECT_EQ(db_->pending_file, nullptr);
    EXPECT_FALSE(pending_exists());
    EXPECT_TRUE(database_sound(db_));
    reopen();
    EXPECT_EQ(db_->key_total, 1);
  }
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), 0);
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);
  EXPECT_TRUE(database_sound(db_));
  reopen();
  EXPECT_EQ(db_->key_total, 3);
}

TEST_P(IsamAddKey, ClashInAnExistingPendingFileKeepsItsOtherKeys) {
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);
  EXPECT_EQ(isam_add_key(db_, kCountUnique, 0, nullptr), -1);
  EXPECT_TRUE(recorded(325, 356));
  EXPECT_EQ(db_->key_total, 2);
  EXPECT_TRUE(pending_exists());
  EXPECT_EQ(isam::get_u32(db_->pending_file->header + FLEN_H_SLOTS_USED), 1u);
  EXPECT_TRUE(database_sound(db_));
  reopen();
  EXPECT_EQ(db_->key_total, 2);
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 0, nullptr), 0);
  reopen();
  EXPECT_EQ(db_->key_total, 3);
}

// Counts in the data file's header that miss live records would give an
// index out of step with the data: the build is refused instead.
TEST_P(IsamAddKey, DataFileCountsThatMissRecordsAreRefused) {
  if (!fixed_) GTEST_SKIP() << "the store's counts are checked by its own open";
  for (int32_t address = 1; address <= 3; ++address) {
    ASSERT_GT(isam_goto(db_, address, Record(db_, 0)), 0);
    ASSERT_EQ(isam_delete(db_), 0);
  }
  ASSERT_EQ(isam_close(db_), 0);
  db_ = nullptr;
  isamtest::patch("DB.dt", FLEN_H_FREE_COUNT, 0, 4);  // records 28..30 fall outside
  open();
  EXPECT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), -1);
  EXPECT_TRUE(recorded(325, 361));
  EXPECT_EQ(db_->key_total, 1);
  reopen();
  EXPECT_EQ(db_->key_total, 1);
  EXPECT_EQ(isam_close(db_), 0);  // the damaged counts fail the whole-database check
  db_ = nullptr;
}

// A N".nx$" found on disk while the definition has no pending keys is
// left from an interrupted run; it is started afresh, not trusted.
TEST_P(IsamAddKey, LeftoverPendingFileIsStartedAfresh) {
  testsupport::write_file("DB.nx$", std::vector<uint8_t>(777, 0x5A));
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);
  reopen();
  EXPECT_EQ(db_->key_total, 2);
  EXPECT_EQ(isam::get_u32(db_->pending_file->header + FLEN_H_SLOTS_USED), 1u);
}

TEST_P(IsamAddKey, DropWithoutPendingKeysFailsWith357) {
  EXPECT_EQ(isam_drop_pending_keys(db_), -1);
  EXPECT_TRUE(recorded(326, 357));
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), 0);  // N".nx" only
  EXPECT_EQ(isam_drop_pending_keys(db_), -1);
  EXPECT_TRUE(recorded(326, 357));
  EXPECT_EQ(db_->key_total, 2);
}

TEST_P(IsamAddKey, DropRemovesThePendingFileAndItsKeys) {
  ASSERT_EQ(isam_add_key(db_, kNumberDescending, 1, nullptr), 0);
  ASSERT_EQ(isam_add_key(db_, kCountWithDuplicates, 0, nullptr), 0);
  ASSERT_EQ(isam_add_key(db_, kCountThenText, 0, nullptr), 0);
  ASSERT_EQ(db_->key_total, 4);
  ASSERT_EQ(isam_select_key(db_, 3), 0);
  ASSERT_EQ(isam_drop_pending_keys(db_), 0);
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(db_->key_total, 2);
  EXPECT_EQ(db_->pending_file, nullptr);
  EXPECT_EQ(db_->active_key, 0);  // the active key was dropped
  EXPECT_EQ(isam_select_key(db_, 2), -1);
  EXPECT_TRUE(database_sound(db_));
  reopen();
  EXPECT_EQ(db_->key_total, 2);
  EXPECT_EQ(db_->pending_file, nullptr);
  // Records added now touch only the remaining indexes, which stay in step.
  ASSERT_GT(add({"NEW", 7, 1}), 0);
  reopen();
  EXPECT_EQ(isam_record_count(db_), kRecords + 1);
}

// Every file operation of a drop made to fail in turn: unless the shorter
// definition reached the data file, nothing is dropped; either way the
// handle and the definition on disk agree and the database opens again.
TEST_P(IsamAddKey, DropThatCannotWriteTheDefinitionKeepsThePendingKeys) {
  for (PlatFaultKind kind : {PLAT_FAULT_ERROR, PLAT_FAULT_SHORT}) {
    for (uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " write " << nth);
      ASSERT_EQ(isam_add_key(db_, kNumberDescending, 0, nullptr), 0);
      plat_fault_on(PLAT_OP_WRITE, nth, kind);
      int16_t result = isam_drop_pending_keys(db_);
      bool fired = plat_fault_fired() != 0;
      plat_fault_clear();
      EXPECT_EQ(db_->key_total, result == 0 ? 1 : 2);
      EXPECT_EQ(db_->key_total, keys_on_disk(fixed_));
      EXPECT_EQ(db_->pending_file != nullptr, result != 0);
      EXPECT_TRUE(database_sound(db_));
      reopen();
      EXPECT_EQ(db_->key_total, result == 0 ? 1 : 2);
      if (result != 0) {
        ASSERT_EQ(isam_drop_pending_keys(db_), 0);
      }
      if (!fired || HasFailure()) break;
    }
  }
}

// A database whose data file was not closed cleanly is read-only: neither
// operation may change it.
class IsamAddKeyRecovery : public testsupport::InTempDir {};

TEST_F(IsamAddKeyRecovery, UncleanDataFileRefusesBoth) {
  ASSERT_EQ(isam_create_var("DB", kTextKey, kThreeKeysRecord, 200, 10), 0);
  isamtest::patch("DB.mp", VLEN_H_STATUS, 38, 2);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(isam_add_key(db, kNumberDescending, 0, nullptr), -1);
  EXPECT_TRUE(recorded(325, 21));
  EXPECT_EQ(isam_drop_pending_keys(db), -1);
  EXPECT_TRUE(recorded(326, 21));
  EXPECT_FALSE(pending_exists());
  isam_close(db);
}

struct Fault {
  PlatOp op;
  PlatFaultKind kind;
};
const Fault kFaults[] = {{PLAT_OP_READ, PLAT_FAULT_ERROR},   {PLAT_OP_READ, PLAT_FAULT_SHORT},
                         {PLAT_OP_WRITE, PLAT_FAULT_ERROR},  {PLAT_OP_WRITE, PLAT_FAULT_SHORT},
                         {PLAT_OP_WRITE, PLAT_FAULT_SEEK},   {PLAT_OP_OPEN, PLAT_FAULT_ERROR},
                         {PLAT_OP_CREATE, PLAT_FAULT_ERROR}, {PLAT_OP_CLOSE, PLAT_FAULT_ERROR},
                         {PLAT_OP_DELETE, PLAT_FAULT_ERROR}};

// Where a sweep puts the new key: a new pending file, N".nx", or an
// existing pending file.
enum class Target { kNewPending, kMain, kExistingPending };
const Target kTargets[] = {Target::kNewPending, Target::kMain, Target::kExistingPending};

// Every file operation of an add-key made to fail in turn, for a key that
// builds and for one that clashes (whose rollback then meets the failure):
// whatever the call gave, the handle and the definition on disk agree, the
// database is sound, closes, and opens again with the same keys; a clashing
// key is never kept, and a call that succeeded kept its key.
TEST_P(IsamAddKey, EveryFailingFileOperationLeavesAnOpenableDatabase) {
  ASSERT_EQ(isam_close(db_), 0);
  db_ = nullptr;
  int failed_calls = 0;
  for (const int16_t *key : {kCountWithDuplicates, kCountUnique}) {
    bool clashes = key == kCountUnique;
    for (Target target : kTargets) {
      for (const Fault &fault : kFaults) {
        for (uint32_t nth = 1;; ++nth) {
          SCOPED_TRACE(testing::Message()
                       << (clashes ? "clash" : "builds") << " target " << static_cast<int>(target)
                       << " op " << fault.op << " kind " << fault.kind << " call " << nth);
          isam_remove("DB");
          make_database();
          if (target == Target::kExistingPending) {
            ASSERT_EQ(isam_add_key(db_, kNumberDescending, 0, nullptr), 0);
          }
          int16_t keys = db_->key_total;
          plat_fault_on(fault.op, nth, fault.kind);
          int16_t result = isam_add_key(db_, key, target == Target::kMain, nullptr);
          bool fired = plat_fault_fired() != 0;
          plat_fault_clear();
          if (result != 0) ++failed_calls;
          if (clashes) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(db_->key_total, keys);
          } else if (result == 0) {
            EXPECT_EQ(db_->key_total, keys + 1);
          }
          EXPECT_EQ(db_->key_total, keys_on_disk(fixed_));
          EXPECT_TRUE(database_sound(db_));
          int16_t kept = db_->key_total;
          EXPECT_EQ(isam_close(db_), 0);
          db_ = nullptr;
          open();
          if (db_ == nullptr) return;
          EXPECT_EQ(db_->key_total, kept);
          EXPECT_TRUE(database_sound(db_));
          // Only a failed delete may leave an unused N".nx$" behind, which the
          // next key added into it starts afresh.
          if (fault.op != PLAT_OP_DELETE || db_->pending_file != nullptr) {
            EXPECT_EQ(pending_exists(), db_->pending_file != nullptr);
          }
          ASSERT_EQ(isam_close(db_), 0);
          db_ = nullptr;
          if (HasFailure()) return;
          if (!fired) break;
        }
      }
    }
  }
  EXPECT_GT(failed_calls, 100);  // the sweep reached the failure paths
}

// The file that lost its slot cannot be opened again: the handle keeps it
// as it was, with the old header, and the database still opens afterwards.
TEST_P(IsamAddKey, RollbackWhoseReopenFailsKeepsTheFileOpen) {
  plat_fault_on(PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(isam_add_key(db_, kCountUnique, 1, nullptr), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  EXPECT_TRUE(recorded(325, 356));
  EXPECT_EQ(db_->key_total, 1);
  EXPECT_EQ(main_slots(), 1u);
  EXPECT_TRUE(database_sound(db_));
  Record rec(db_, 0);
  EXPECT_GT(isam_first(db_, rec), 0);
  reopen();
  EXPECT_EQ(db_->key_total, 1);
}

INSTANTIATE_TEST_SUITE_P(FixedAndVariable, IsamAddKey, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "Fixed" : "Variable"; });

}  // namespace
