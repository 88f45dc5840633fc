// The B-tree module settings that the paged files call and the ISAM layer
// changes: order, comparison hook, node size, duplicates and access mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flen3_support.h"
#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using namespace flen3test;

// Checks the module-level B-tree settings and the per-file access mode by return value, by
// recorded error and by what reaches the disk. The helpers open i.nx and leave one unwritten page
// in its pool, so that a mode change has something to write back. The order and the comparison
// hook take no file and keep their value between calls, so their tests need the starting values 7
// and null: an earlier call in the same process that set either would break them.
class BtSettings : public testsupport::InTempDir {
 protected:
  static FlenFile *open_index(uint16_t mode = 0x4001) {
    // Only a missing file is created, so a test can close i.nx, patch its status on disk and open
    // the same file again here.
    if (!testsupport::file_exists("i.nx")) {
      EXPECT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
    }
    FlenFile *f = flen_open("i.nx", mode);
    EXPECT_NE(f, nullptr);
    return f;
  }
  // A dirty pooled page in a changed file.
  static int32_t dirty_page(FlenFile *f) {
    const int32_t p = flen_allocate(f);
    uint8_t *b = flen_page_for_write(f, p);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) std::memset(b, 0x5C, 244);
    mark_changed_in_memory(f);
    return p;
  }
};

int16_t first_compare(int16_t, int16_t, const void *, const void *) {
  return 1;
}
int16_t second_compare(int16_t, int16_t, const void *, const void *) {
  return -1;
}

TEST_F(BtSettings, OrderSetting) {
  EXPECT_EQ(bt_order(0), 7);
  EXPECT_EQ(bt_order(12), 12);
  // Zero only asks for the current order, so it gives back the 12 set just before.
  EXPECT_EQ(bt_order(0), 12);
  EXPECT_EQ(bt_order(1), 1);
  // 13 lies just above the accepted 12; a refused value must leave the 1 set above in force.
  for (const int16_t bad : std::initializer_list<int16_t>{13, 100, -1, -32768}) {
    clear_error();
    EXPECT_EQ(bt_order(bad), -1) << bad;
    EXPECT_TRUE(recorded(212, 20, ERR_PATH_BTREE));
    EXPECT_EQ(bt_order(0), 1) << "unchanged by " << bad;
  }
}

TEST_F(BtSettings, CompareHookKeepsTheLastRoutineInstalled) {
  EXPECT_EQ(bt_compare_hook(nullptr), nullptr);
  EXPECT_EQ(bt_compare_hook(first_compare), first_compare);
  // Null asks and does not uninstall; a call with a routine returns the one it has just installed,
  // not the one before.
  EXPECT_EQ(bt_compare_hook(nullptr), first_compare);
  EXPECT_EQ(bt_compare_hook(second_compare), second_compare);
  EXPECT_EQ(bt_compare_hook(nullptr), second_compare);
}

TEST_F(BtSettings, NodeSizeAndDuplicates) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_add_index(f, 96, 0x81), 1);
  EXPECT_EQ(bt_node_size(&f[0]), 244);
  EXPECT_EQ(bt_node_size(&f[1]), 1518);
  EXPECT_EQ(bt_allows_duplicates(&f[0]), 0);
  EXPECT_EQ(bt_allows_duplicates(&f[1]), 1);
  EXPECT_EQ(flen_close(f), 0);

  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  FlenFile *d = flen_open("d.dt", 0x4001);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bt_allows_duplicates(d), -1);
  EXPECT_TRUE(recorded(229, 20, ERR_PATH_BTREE));
  EXPECT_EQ(flen_close(d), 0);
}

TEST_F(BtSettings, AccessModeZeroReturnsTheWordAndFlushesNothing) {
  FlenFile *f = open_index();
  dirty_page(f);
  plat_calls_reset();
  EXPECT_EQ(bt_access_mode(f, 0), 0x4001);
  EXPECT_EQ(plat_calls_total(), 0u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(BtSettings, AccessModeChangesTheWordAfterWritingPooledPages) {
  FlenFile *f = open_index();
  const int32_t p = dirty_page(f);
  plat_calls_reset();
  EXPECT_EQ(bt_access_mode(f, 0x8008), 0x400C) << "0x8000 cleared, 0x4000 set, 8 brings 4";
  EXPECT_EQ(f->mode, 0x400C);
  // The one write is the pooled page. A page number in an index file is its byte offset, so p
  // locates the page on disk directly.
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 1u);
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p), 244), std::vector<uint8_t>(244, 0x5C));
  EXPECT_EQ(bt_access_mode(f, 0x0001), 0x4001);
  EXPECT_EQ(bt_access_mode(f, 0x7FFF), 0x7FFF) << "a full word is not mistaken for a failure";
  EXPECT_EQ(bt_access_mode(f, 0x0001), 0x4001);

  dirty_page(f);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT);
  // The page is written before the mode is stored, so the failed write surfaces with the
  // paged-file code and the old word survives.
  EXPECT_EQ(bt_access_mode(f, 0x0002), -1);
  EXPECT_TRUE(recorded(121, 5));
  plat_fault_clear();
  EXPECT_EQ(f->mode, 0x4001) << "a failed write-back leaves the mode alone";
  EXPECT_EQ(flen_close(f), 0);

  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  FlenFile *d = flen_open("d.dt", 0x4001);
  plat_calls_reset();
  EXPECT_EQ(bt_access_mode(d, 0x0002), 0x4002);
  EXPECT_EQ(plat_calls_total(), 0u) << "a data file has no pages to write";
  EXPECT_EQ(flen_close(d), 0);
}

TEST_F(BtSettings, InRecoveryModeTheWordStaysUnlessSharingForbidsIt) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_close(f), 0);
  patch16("i.nx", FLEN_H_STATUS, 38);
  f = open_index();
  ASSERT_EQ(f->mode, 0x8002);
  // Zero here means no error but no effect either: the word stays 0x8002 instead of becoming
  // 0x4001.
  EXPECT_EQ(bt_access_mode(f, 0x0001), 0);
  EXPECT_EQ(f->mode, 0x8002);
  set_hdr16(f, FLEN_H_EXCLUSIVE, 1);
  EXPECT_EQ(bt_access_mode(f, 0x0001), -1);
  EXPECT_TRUE(recorded(201, 19, ERR_PATH_BTREE));
  set_hdr16(f, FLEN_H_EXCLUSIVE, 0);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(BtSettings, ADataFileInRecoveryWithOtherOpenersChecksTheLockTable) {
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  patch16("d.dt", FLEN_H_STATUS, 38);
  FlenFile *d = flen_open("d.dt", 0x4001);
  ASSERT_NE(d, nullptr);
  set_hdr16(d, FLEN_H_OPENERS, 2);
  // A count far beyond the table's 30 entries is read only up to the table.
  set_hdr16(d, FLEN_H_LOCK_COUNT, 60000);
  EXPECT_EQ(bt_access_mode(d, 0x0001), 0) << "no entry is held";
  // The last entry: unit 9, held.
  const int last = FLEN_H_LOCKS + 29 * FLEN_LOCK_ENTRY_SIZE;
  d->header[last] = 9;
  EXPECT_EQ(bt_access_mode(d, 0x0001), 0) << "a unit without its held flag";
  // The held flag is a 16-bit value 4 bytes into the entry; without it the unit number alone does
  // not count as a lock.
  set_hdr16(d, last + 4, 1);
  EXPECT_EQ(bt_access_mode(d, 0x0001), -1);
  EXPECT_TRUE(recorded(201, 13, ERR_PATH_BTREE));
  // The held entry is still in the table, but with one opener it no longer matters.
  set_hdr16(d, FLEN_H_OPENERS, 1);
  EXPECT_EQ(bt_access_mode(d, 0x0001), 0) << "a single opener may";
  EXPECT_EQ(flen_close(d), 0);
}

}  // namespace
