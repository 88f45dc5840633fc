// Page pools, proven by counting the platform layer's reads and writes:
// replacement of the entry used longest ago, dirty write-back, ownership of a
// page by the slot that loaded it, the shared pool, recovery mode and the
// clock reset of a flush.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flen3_support.h"
#include "isam/flen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using namespace flen3test;

constexpr uint16_t kPage = 244;  // 9-byte key, order 7

class FlenPool : public testsupport::InTempDir {
 protected:
  // Creates an index file whose index 0 holds `count` pages, page i filled
  // with the byte i + 1, and leaves it closed (clean).
  static std::vector<int32_t> make_index(const char *path, int count) {
    EXPECT_EQ(flen_create(path, 9, 1, 0, 10), 0);
    FlenFile *f = flen_open(path, 0x4001);
    std::vector<int32_t> pages;
    for (int i = 0; i < count; ++i) {
      const int32_t p = flen_allocate(f);
      std::vector<uint8_t> image(kPage, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(flen_write(f, p, image.data()), kPage);
      pages.push_back(p);
    }
    EXPECT_EQ(flen_close(f), 0);
    return pages;
  }
  static FlenFile *open(const char *path, uint16_t mode = 0x4001) {
    FlenFile *f = flen_open(path, mode);
    EXPECT_NE(f, nullptr);
    return f;
  }
  static uint32_t reads() { return plat_calls(PLAT_OP_READ); }
  static uint32_t writes() { return plat_calls(PLAT_OP_WRITE); }

  // Reads a page through the pool and checks that it holds its fill byte;
  // returns the number of platform reads it took.
  static uint32_t read_counting(FlenFile *slot, int32_t page, uint8_t fill) {
    const uint32_t before = reads();
    const uint8_t *b = flen_page_for_read(slot, page);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
      EXPECT_EQ(b[0], fill) << "page " << page;
      EXPECT_EQ(b[kPage - 1], fill) << "page " << page;
    }
    return reads() - before;
  }
  // Hands out a page for writing and fills it; the file is changed in memory
  // as the B-tree marks it.
  static uint8_t *write_page(FlenFile *slot, int32_t page, uint8_t fill) {
    uint8_t *b = flen_page_for_write(slot, page);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) std::memset(b, fill, kPage);
    mark_changed_in_memory(slot);
    return b;
  }
};

TEST_F(FlenPool, APrivatePoolOfFiveReplacesTheEntryUsedLongestAgo) {
  const std::vector<int32_t> p = make_index("i.nx", 8);
  FlenFile *f = open("i.nx");
  ASSERT_EQ(f->pool_kind, 1);
  ASSERT_EQ(*f->pool_count, 5);
  plat_calls_reset();
  // At clock 0 the first page's stamp is not below the clock, so the next
  // miss takes the first entry again: p1..p5 end up in the five entries.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(read_counting(f, p[i], static_cast<uint8_t>(i + 1)), 1u) << i;
  for (size_t i = 1; i < 6; ++i)
    EXPECT_EQ(read_counting(f, p[i], static_cast<uint8_t>(i + 1)), 0u) << i;
  // p1 was used longest ago.
  EXPECT_EQ(read_counting(f, p[0], 1), 1u);
  // Using p3 again leaves p2 as the oldest, so p6 replaces p2, not p3.
  EXPECT_EQ(read_counting(f, p[3], 4), 0u);
  EXPECT_EQ(read_counting(f, p[6], 7), 1u);
  for (const size_t i : std::initializer_list<size_t>{0, 3, 4, 5, 6})
    EXPECT_EQ(read_counting(f, p[i], static_cast<uint8_t>(i + 1)), 0u) << i;
  EXPECT_EQ(read_counting(f, p[2], 3), 1u);
  EXPECT_EQ(writes(), 0u) << "clean pages are never written";
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, ADirtyVictimIsWrittenBeforeItsBufferIsReused) {
  const std::vector<int32_t> p = make_index("i.nx", 3);
  FlenFile *f = open("i.nx");
  plat_calls_reset();
  write_page(f, p[0], 0xAA);
  EXPECT_EQ(reads(), 0u) << "a page handed out for writing is not read";
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p[0]), kPage), std::vector<uint8_t>(kPage, 1));
  // The first entry is the victim of the next miss (its stamp 0 is below 1).
  EXPECT_EQ(read_counting(f, p[1], 2), 1u);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p[0]), kPage),
            std::vector<uint8_t>(kPage, 0xAA));
  EXPECT_EQ(disk16("i.nx", FLEN_H_STATUS), 42u) << "a pooled write leaves the header alone";
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, APageIsAHitOnlyForTheSlotThatLoadedIt) {
  const std::vector<int32_t> p = make_index("i.nx", 1);
  ASSERT_EQ(flen_set_buffers(nullptr, 2, 8), 0);
  FlenFile *f = open("i.nx", 0x4001);
  ASSERT_EQ(flen_add_index(f, 9, 1), 1);  // same page size as index 0
  ASSERT_EQ(f[0].pool, f[1].pool) << "both slots share one pool";
  plat_calls_reset();
  EXPECT_EQ(read_counting(&f[0], p[0], 1), 1u);
  EXPECT_EQ(read_counting(&f[0], p[0], 1), 0u);
  EXPECT_EQ(read_counting(&f[1], p[0], 1), 1u) << "the same address under another slot";
  const uint8_t *a = flen_page_for_read(&f[0], p[0]);
  const uint8_t *b = flen_page_for_read(&f[1], p[0]);
  EXPECT_NE(a, b) << "each slot's copy lives in its own entry";
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, SharedPoolIsSizedForTheLargestPageAndRebuiltAtEachOpen) {
  const std::vector<int32_t> pa = make_index("a.nx", 1);
  ASSERT_EQ(flen_create("b.nx", 96, 0x81, 0, 10), 0);  // 1518-byte pages
  ASSERT_EQ(flen_set_buffers(nullptr, 2, 8), 0);
  FlenFile *a = open("a.nx");
  ASSERT_EQ(flen_add_index(a, 40, 1), 1);  // 678-byte pages: the pool is rebuilt for them
  EXPECT_EQ(a[0].pool_kind, 2);
  EXPECT_EQ(a[0].pool, a[1].pool);
  EXPECT_EQ(*a[0].pool_count, 8);
  EXPECT_EQ(a[0].pool[1].buffer - a[0].pool[0].buffer, 678);

  write_page(&a[0], pa[0], 0x33);
  plat_calls_reset();
  FlenFile *b = open("b.nx");
  EXPECT_EQ(b[0].pool, a[0].pool) << "every shared slot follows the rebuilt pool";
  EXPECT_EQ(a[1].pool, a[0].pool);
  EXPECT_EQ(*b[0].pool_count, 8);
  EXPECT_EQ(b[0].pool[1].buffer - b[0].pool[0].buffer, 1518);
  EXPECT_EQ(disk_unit("a.nx", static_cast<uint32_t>(pa[0]), kPage),
            std::vector<uint8_t>(kPage, 0x33))
      << "the old pool was written back before it was released";
  EXPECT_EQ(read_counting(&a[0], pa[0], 0x33), 1u) << "the new pool starts empty";
  EXPECT_EQ(flen_close(a), 0);
  EXPECT_EQ(flen_close(b), 0);
}

TEST_F(FlenPool, RecoveryModeReadsEveryPageStraightFromTheFile) {
  const std::vector<int32_t> p = make_index("i.nx", 2);
  patch16("i.nx", FLEN_H_STATUS, 38);
  FlenFile *f = open("i.nx");
  ASSERT_EQ(f->mode, 0x8002);
  EXPECT_EQ(f->pool_kind, 2);
  EXPECT_EQ(*f->pool_count, 1);
  plat_calls_reset();
  const uint8_t *first = flen_page_for_read(f, p[0]);
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(read_counting(f, p[0], 1), 1u) << "nothing is kept";
  EXPECT_EQ(read_counting(f, p[1], 2), 1u);
  EXPECT_EQ(flen_page_for_read(f, p[1]), first) << "always the one buffer";
  EXPECT_EQ(f->pool[0].page, 0u);
  plat_calls_reset();
  EXPECT_EQ(flen_page_for_write(f, p[0]), first);
  EXPECT_EQ(plat_calls_total(), 0u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, AfterAFlushTheClockIsZeroAndTheFirstEntryIsTaken) {
  const std::vector<int32_t> p = make_index("i.nx", 7);
  FlenFile *f = open("i.nx");
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(read_counting(f, p[i], static_cast<uint8_t>(i + 1)), 1u);
  // Entries now hold p1..p5 in table order; using p1 again makes p2 the
  // oldest.
  ASSERT_EQ(read_counting(f, p[1], 2), 0u);
  mark_changed_in_memory(f);
  ASSERT_EQ(flen_flush(f), 0);
  plat_calls_reset();
  // No stamp lies below clock 0: the miss takes the first entry (p1), not
  // the oldest (p2).
  EXPECT_EQ(read_counting(f, p[6], 7), 1u);
  EXPECT_EQ(read_counting(f, p[2], 3), 0u);
  EXPECT_EQ(read_counting(f, p[1], 2), 1u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, APooledPageReachesTheFileAtTheFlushBeforeTheCleanHeader) {
  const std::vector<int32_t> p = make_index("i.nx", 1);
  FlenFile *f = open("i.nx");
  plat_calls_reset();
  write_page(f, p[0], 0xEE);
  EXPECT_EQ(disk16("i.nx", FLEN_H_STATUS), 42u);
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p[0]), kPage), std::vector<uint8_t>(kPage, 1));
  // The page write first, then the header: a failing page write leaves the
  // header unwritten.
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(flen_flush(f), -1);
  EXPECT_TRUE(recorded(121, 5));
  EXPECT_EQ(writes(), 1u);
  plat_fault_clear();
  // The failed write-back kept the page dirty, its changes with it: the
  // next flush writes it, with nothing changed in between, and only then
  // the clean header.
  plat_calls_reset();
  EXPECT_EQ(flen_flush(f), 0);
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p[0]), kPage),
            std::vector<uint8_t>(kPage, 0xEE));
  EXPECT_EQ(disk16("i.nx", FLEN_H_STATUS), 42u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, WriteThroughPagesAreNotDirty) {
  const std::vector<int32_t> p = make_index("i.nx", 1);
  for (const uint16_t mode : std::initializer_list<uint16_t>{0x0004, 0x0008}) {
    FlenFile *f = open("i.nx", mode);
    write_page(f, p[0], 0x77);
    EXPECT_EQ(f->pool[0].dirty, 0) << mode;
    plat_calls_reset();
    EXPECT_EQ(flen_flush(f), 0);
    EXPECT_EQ(writes(), 1u) << "only the header: the B-tree writes such pages itself";
    EXPECT_EQ(flen_close(f), 0);
  }
}

TEST_F(FlenPool, FreeingOrHandingOutAPageCleansItsEntry) {
  const std::vector<int32_t> p = make_index("i.nx", 2);
  FlenFile *f = open("i.nx");
  write_page(f, p[0], 0x11);
  ASSERT_EQ(flen_free(f, p[0]), 0);
  // A dirty page written back now would overwrite the freed image.
  plat_calls_reset();
  EXPECT_EQ(flen_flush(f), 0);
  EXPECT_EQ(writes(), 1u);
  const std::vector<uint8_t> freed = disk_unit("i.nx", static_cast<uint32_t>(p[0]), kPage);
  EXPECT_EQ(std::memcmp(freed.data(),
                        "\x1b"
                        "del"
                        "\x1b",
                        5),
            0);

  ASSERT_EQ(flen_free(f, p[1]), 0);
  write_page(f, p[1], 0x22);
  ASSERT_EQ(flen_allocate(f), p[1]);
  plat_calls_reset();
  EXPECT_EQ(flen_flush(f), 0);
  EXPECT_EQ(writes(), 1u) << "the caller writes the page it was handed";
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, AFailedReadEmptiesItsVictimAndKeepsTheOtherEntries) {
  const std::vector<int32_t> p = make_index("i.nx", 6);
  FlenFile *f = open("i.nx");
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(read_counting(f, p[i], static_cast<uint8_t>(i + 1)), 1u);
  write_page(f, p[5], 0x66);  // the last entry is dirty
  const int32_t past_end = static_cast<int32_t>(hdr32(f, FLEN_H_END_OFFSET));
  clear_error();
  EXPECT_EQ(flen_page_for_read(f, past_end), nullptr);
  EXPECT_TRUE(recorded(120, 2));
  plat_calls_reset();
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_NE(flen_page_for_read(f, p[i]), nullptr);
  }
  EXPECT_EQ(reads(), 0u) << "the entries behind the emptied one are still found";
  EXPECT_EQ(flen_flush(f), 0);
  EXPECT_EQ(writes(), 2u) << "and still written back";
  EXPECT_EQ(disk_unit("i.nx", static_cast<uint32_t>(p[5]), kPage),
            std::vector<uint8_t>(kPage, 0x66));
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, ClosingAFileTakesItsPagesOutOfTheSharedPool) {
  const std::vector<int32_t> pa = make_index("a.nx", 2);
  const std::vector<int32_t> pb = make_index("b.nx", 2);
  ASSERT_EQ(flen_set_buffers(nullptr, 2, 8), 0);
  FlenFile *a = open("a.nx");
  FlenFile *b = open("b.nx");
  // Table order after these: A pa0, B pb0 (dirty), A pa1, B pb1.
  ASSERT_EQ(read_counting(a, pa[0], 1), 1u);
  ASSERT_EQ(read_counting(a, pa[0], 1), 0u);
  write_page(b, pb[0], 0xB0);
  ASSERT_EQ(read_counting(a, pa[1], 2), 1u);
  ASSERT_EQ(read_counting(b, pb[1], 2), 1u);
  ASSERT_EQ(flen_close(a), 0);

  // Only B's entries are left, at the front of the table, so B still finds
  // both pages and its changed page is still written back.
  const FlenPoolEntry *pool = b->pool;
  EXPECT_EQ(pool[0].owner, b);
  EXPECT_EQ(pool[0].page, static_cast<uint32_t>(pb[0]));
  EXPECT_EQ(pool[1].owner, b);
  EXPECT_EQ(pool[1].page, static_cast<uint32_t>(pb[1]));
  for (int i = 2; i < 8; ++i) EXPECT_EQ(pool[i].page, 0u) << i;
  plat_calls_reset();
  EXPECT_EQ(read_counting(b, pb[1], 2), 0u);
  EXPECT_EQ(flen_page_for_read(b, pb[0])[0], 0xB0);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(flen_flush(b), 0);
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(disk_unit("b.nx", static_cast<uint32_t>(pb[0]), kPage),
            std::vector<uint8_t>(kPage, 0xB0));
  EXPECT_EQ(flen_close(b), 0);
}

TEST_F(FlenPool, ARecoveryReadDoesNotOverwriteAnotherFilesPooledPage) {
  const std::vector<int32_t> pa = make_index("a.nx", 1);
  const std::vector<int32_t> pb = make_index("b.nx", 1);
  patch16("b.nx", FLEN_H_STATUS, 38);
  FlenFile *b = open("b.nx");  // recovery: the shared pool, one entry
  FlenFile *a = open("a.nx");  // opened afterwards it shares that entry
  ASSERT_EQ(a->pool, b->pool);
  write_page(a, pa[0], 0x5A);
  plat_calls_reset();
  EXPECT_EQ(read_counting(b, pb[0], 1), 1u);
  EXPECT_EQ(writes(), 1u) << "A's page went to its file first";
  EXPECT_EQ(disk_unit("a.nx", static_cast<uint32_t>(pa[0]), kPage),
            std::vector<uint8_t>(kPage, 0x5A));
  EXPECT_EQ(read_counting(a, pa[0], 0x5A), 1u);
  EXPECT_EQ(flen_close(a), 0);
  EXPECT_EQ(flen_close(b), 0);
}

TEST_F(FlenPool, FlushPagesIsPerFileAndFlushCoversEveryOpenIndexFile) {
  const std::vector<int32_t> pa = make_index("a.nx", 1);
  const std::vector<int32_t> pb = make_index("b.nx", 1);
  FlenFile *a = open("a.nx");
  FlenFile *b = open("b.nx");
  write_page(a, pa[0], 0xA1);
  write_page(b, pb[0], 0xB1);
  plat_calls_reset();
  EXPECT_EQ(flen_flush_pages(a), 0);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(disk_unit("a.nx", static_cast<uint32_t>(pa[0]), kPage),
            std::vector<uint8_t>(kPage, 0xA1));
  EXPECT_EQ(disk_unit("b.nx", static_cast<uint32_t>(pb[0]), kPage), std::vector<uint8_t>(kPage, 1));
  write_page(a, pa[0], 0xA2);
  plat_calls_reset();
  EXPECT_EQ(flen_flush(a), 0);
  EXPECT_EQ(writes(), 3u) << "both files' pages, then A's header";
  EXPECT_EQ(disk_unit("b.nx", static_cast<uint32_t>(pb[0]), kPage),
            std::vector<uint8_t>(kPage, 0xB1));
  EXPECT_EQ(disk16("b.nx", FLEN_H_STATUS), 42u) << "B's header waits for B's own flush";
  EXPECT_EQ(flen_close(a), 0);
  EXPECT_EQ(flen_close(b), 0);
}

TEST_F(FlenPool, SetBuffersOnAnOpenSlot) {
  const std::vector<int32_t> p = make_index("i.nx", 1);
  FlenFile *f = open("i.nx");
  write_page(f, p[0], 0x44);
  plat_calls_reset();
  ASSERT_EQ(flen_set_buffers(f, 1, 3), 0);
  EXPECT_EQ(writes(), 1u) << "the old pool is written back first";
  EXPECT_EQ(f->pool_kind, 1);
  EXPECT_EQ(*f->pool_count, 3);
  ASSERT_EQ(flen_set_buffers(f, 0, 0), 0);
  EXPECT_EQ(*f->pool_count, 3) << "the defaults followed the last setting";

  write_page(f, p[0], 0x45);
  plat_calls_reset();
  ASSERT_EQ(flen_set_buffers(f, 2, 4), 0);
  EXPECT_EQ(writes(), 1u) << "a private pool is written back before the slot joins the shared one";
  EXPECT_EQ(f->pool_kind, 2);
  EXPECT_EQ(*f->pool_count, 4);

  EXPECT_EQ(flen_set_buffers(f, 1, -1), -1);
  EXPECT_TRUE(recorded(105, 20));
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  FlenFile *d = open("d.dt");
  EXPECT_EQ(flen_set_buffers(d, 1, 5), -1) << "a data file has no pool";
  EXPECT_TRUE(recorded(105, 20));
  EXPECT_EQ(flen_page_for_read(d, 250), nullptr);
  EXPECT_TRUE(recorded(123, 20));
  EXPECT_EQ(flen_close(d), 0);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenPool, PageRequestsRefuseAddressesInTheHeaderArea) {
  make_index("i.nx", 1);
  FlenFile *f = open("i.nx");
  for (int32_t page : {0, -5, 250, 2499}) {
    EXPECT_EQ(flen_page_for_read(f, page), nullptr) << page;
    EXPECT_TRUE(recorded(123, 20));
    EXPECT_EQ(flen_page_for_write(f, page), nullptr) << page;
    EXPECT_TRUE(recorded(124, 20));
  }
  EXPECT_EQ(flen_close(f), 0);
}

}  // namespace
