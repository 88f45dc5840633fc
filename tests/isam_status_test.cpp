// What the database layer reports when a record operation cannot be done:
// the codes of isam_goto, a failed index insertion told apart from a
// duplicate key, and the order of a fixed-length update's writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using isamtest::clear_error;
using isamtest::fill_three_keys;
using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;
using isamtest::recorded;
using isamtest::ThreeKeyRecord;
using testsupport::read_file;
using testsupport::write_file;

// Records 1, 2, 3 with texts B, D, F; closed, so both files say 42.
class IsamStatus : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    plat_calls_reset();
    ASSERT_EQ(isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys), 0);
    open();
    const ThreeKeyRecord records[] = {{"B", 5, 10}, {"D", 5, 20}, {"F", 7, 30}};
    for (const ThreeKeyRecord &r : records) ASSERT_EQ(isamtest::add_three_keys(db_, r), 16);
    close();
    open();
  }
  void TearDown() override {
    plat_fault_clear();
    close();
  }
  void open() {
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr) << isam_error_text();
  }
  void close() {
    if (db_ != nullptr) isam_close(db_);
    db_ = nullptr;
  }
  std::string text_at(int32_t address) {
    std::vector<uint8_t> image(4 + kThreeKeysRecord);
    EXPECT_EQ(flen_read(db_->fixed_file, address, image.data()), 4 + kThreeKeysRecord);
    return std::string(reinterpret_cast<const char *>(image.data() + 4));
  }

  IsamDb *db_ = nullptr;
};

TEST_F(IsamStatus, GotoCodes) {
  Record rec(db_, 0);
  // Record 1 rewritten behind the indexes' back: its key now names record 2.
  std::vector<uint8_t> image(4 + kThreeKeysRecord);
  ASSERT_EQ(flen_read(db_->fixed_file, 1, image.data()), 20);
  image[4] = 'D';
  ASSERT_EQ(flen_write(db_->fixed_file, 1, image.data()), 20);
  // Record 3 freed behind their back: its freed image is no key of theirs.
  ASSERT_EQ(flen_free(db_->fixed_file, 3), 0);

  const struct {
    const char *name;
    int32_t address;
    int16_t routine, code;
    const char *source;
  } cases[] = {
      {"the key finds another record", 1, 310, 351, ERR_PATH_ISAM},
      {"the key finds no record", 3, 310, 347, ERR_PATH_ISAM},
      {"past the data file's end", 9, 120, 2, ERR_PATH_FLEN3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(isam_goto(db_, 2, rec), 16);
    clear_error();
    EXPECT_EQ(isam_goto(db_, c.address, rec), -1);
    EXPECT_EQ(error_status.routine, c.routine);
    EXPECT_EQ(error_status.code, c.code);
    EXPECT_STREQ(error_status.source_file, c.source);
  }
  // A mismatch leaves no current record.
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  EXPECT_EQ(isam_goto(db_, 1, rec), -1);
  EXPECT_EQ(isam_position(db_), 0);
  EXPECT_EQ(isam_delete(db_), -1) << "nothing to delete";

  clear_error();
  EXPECT_EQ(isam_goto(nullptr, 2, rec), -1);
  EXPECT_TRUE(recorded(310, 20));
  EXPECT_EQ(isam_goto(db_, 0, rec), 0);
}

// The index is searched after the record was read: a failed search fails
// the goto with the lower module's record and leaves no current record.
TEST_F(IsamStatus, GotoPassesUpAFailedIndexSearch) {
  Record rec(db_, 0);
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  close();
  open();  // the index pages are no longer pooled
  ASSERT_EQ(isam_goto(db_, 2, nullptr), 16);
  plat_fault_on(PLAT_OP_READ, 2, PLAT_FAULT_ERROR);  // the record, then the index root
  clear_error();
  EXPECT_EQ(isam_goto(db_, 3, rec), -1);
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_STRNE(error_status.source_file, ERR_PATH_ISAM);
  EXPECT_NE(error_status.code, 0);
  EXPECT_EQ(isam_position(db_), 0);
}

// A key already present refuses the add with 0 and code 356. An insertion
// that fails for any other reason is a failure (-1, the lower module's
// code), never a duplicate: whatever read or write of an add fails, the add
// says -1, and the record count stays.
TEST_F(IsamStatus, AFailedIndexInsertionIsNoDuplicate) {
  Record rec(db_, 0);
  fill_three_keys(rec, {"B", 1, 99});
  clear_error();
  EXPECT_EQ(isam_add_fixed(db_, rec), 0);
  EXPECT_TRUE(recorded(321, 356));
  close();
  const std::vector<uint8_t> dt = read_file("DB.dt"), nx = read_file("DB.nx");

  // Allocating a record reads nothing (no unit is free), so every read that
  // fails is one of an index page the insertion needed.
  int index_reads_failed = 0;
  for (const PlatOp op : {PLAT_OP_READ, PLAT_OP_WRITE}) {
    for (uint32_t nth = 1; nth < 40; ++nth) {
      SCOPED_TRACE((op == PLAT_OP_READ ? "read " : "write ") + std::to_string(nth));
      write_file("DB.dt", dt);
      write_file("DB.nx", nx);
      open();
      Record added(db_, 0);
      fill_three_keys(added, {"C", 1, 15});
      plat_fault_on(op, nth, PLAT_FAULT_ERROR);
      clear_error();
      const int32_t result = isam_add_fixed(db_, added);
      const bool fired = plat_fault_fired() != 0;
      plat_fault_clear();
      if (!fired) {
        EXPECT_EQ(result, 16);
        close();
        break;
      }
      EXPECT_EQ(result, -1);
      EXPECT_NE(error_status.code, 356);
      EXPECT_NE(error_status.code, 0);
      if (op == PLAT_OP_READ) ++index_reads_failed;
      EXPECT_EQ(isam_record_count(db_), 3);
      close();
    }
  }
  EXPECT_GE(index_reads_failed, 3) << "a page of each of the three indexes";
}

// The data file says 38 before a record changes: the first write of an
// update is the status write, and when that fails the record is not
// written over.
TEST_F(IsamStatus, AFixedUpdateWritesTheStatusBeforeTheRecord) {
  Record rec(db_, 0);
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  ASSERT_EQ(isamtest::slot_u16("DB.dt", 0, FLEN_H_STATUS), 42u);
  rec.get()[14] = 'x';  // no key changes, so no index is written

  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  clear_error();
  EXPECT_EQ(isam_update_fixed(db_, rec), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  EXPECT_EQ(error_status.routine, 115) << "the header write failed, not the record's";
  EXPECT_STREQ(error_status.source_file, ERR_PATH_FLEN3);
  EXPECT_EQ(text_at(2), "D");

  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  rec.get()[14] = 'x';
  EXPECT_EQ(isam_update_fixed(db_, rec), 16);
  EXPECT_EQ(isamtest::slot_u16("DB.dt", 0, FLEN_H_STATUS), 38u);
  ASSERT_EQ(isam_goto(db_, 2, rec), 16);
  EXPECT_EQ(rec.get()[14], 'x');
}

}  // namespace
