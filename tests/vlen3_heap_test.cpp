// The delete heap and record numbers: block sizes, exact-size reuse, newest
// first, the freed block image, the heap count warning, and recycled
// numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vlen3_check.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

using testsupport::get_u16;
using testsupport::get_u32;

// Follows blocks and record numbers as they are freed and handed out again, using block offsets
// from the map entries to tell a reused block from an appended one. Each block size has its own
// list, whose head lies in the map file and whose links lie inside the freed blocks, while freed
// numbers are chained through their map entries. The heap byte count decides whether the lists are
// consulted at all. Counters are read through the open handle, because the copies on disk can be
// older; heads and links are read from the files.
class VlenHeap : public VlenTest {
 protected:
  uint32_t store_end() { return info_of(file_).store_end; }
  int32_t heap_bytes() { return info_of(file_).heap_bytes; }
  // Works for the news sizes only: size must be a multiple of 25 from 125 to 3350. Size 150 has
  // index 1, so its head is the second 4-byte word after the header.
  uint32_t head_for(uint32_t size) {
    return get_u32(map_bytes(), VLEN_HEADER_SIZE + 4 * ((size - 125) / 25));
  }
};

TEST_F(VlenHeap, LengthsShareBlockSizesByUnit) {
  open_news();
  struct Row {
    uint16_t data;  // data bytes; the length is data + 2
    uint32_t block;
  };
  // The rows sit on both sides of each step: 123 data bytes make a length of exactly 125, and one
  // more makes 126, which needs 150. 3348 is the most data that fits the largest block.
  const Row rows[] = {{0, 125},   {1, 125},   {123, 125},  {124, 150},
                      {148, 150}, {149, 175}, {3348, 3350}};
  for (const Row &r : rows) {
    const uint32_t before = store_end();
    const int32_t n = add(r.data, 3);
    EXPECT_EQ(store_end() - before, r.block) << "data " << r.data;
    EXPECT_EQ(get_u16(store_bytes(), entry_link(n)), r.block) << "size word, data " << r.data;
    // With no buffer, vlen_read returns the stored length including the size word. An empty record
    // therefore gives 2, which keeps it apart from the 0 of a number without a record.
    EXPECT_EQ(vlen_read(file_, n, nullptr, 0), r.data + 2);
  }
}

TEST_F(VlenHeap, AFreed150BlockServes140BytesButNot160) {
  open_news();
  const int32_t a = add(130);  // length 132, block 150
  add(10);                     // keeps a's block from being the store's last
  const uint32_t freed = entry_link(a);
  EXPECT_EQ(vlen_delete(file_, a), 130);
  EXPECT_EQ(heap_bytes(), 150);

  const uint32_t end = store_end();
  const int32_t big = add(160);  // length 162, block 175
  EXPECT_EQ(entry_link(big), end) << "appended";
  EXPECT_EQ(heap_bytes(), 150) << "the 150 block stays on its list";

  // The 150 block fits exactly and is taken in preference to growing the store, which empties its
  // list and brings the heap count back to 0.
  const int32_t fits = add(140, 7);  // length 142, block 150
  EXPECT_EQ(entry_link(fits), freed) << "reused";
  EXPECT_EQ(heap_bytes(), 0);
  EXPECT_EQ(head_for(150), 0u);
  EXPECT_EQ(read(fits), pattern(140, 7));
}

// Lengths 52 and 62 both need 125 bytes, so the two blocks share a list. A delete puts its block
// at the head and a new block is taken from there, so the order of reuse is the reverse of the
// deletes.
TEST_F(VlenHeap, TwoFreedBlocksOfOneSizeAreReusedNewestFirst) {
  open_news();
  const int32_t a = add(50);
  add(10);
  const int32_t b = add(60);
  const uint32_t a_block = entry_link(a);
  const uint32_t b_block = entry_link(b);
  vlen_delete(file_, a);
  vlen_delete(file_, b);
  EXPECT_EQ(head_for(125), b_block);
  EXPECT_EQ(heap_bytes(), 250);
  const int32_t first = add(70);
  const int32_t second = add(80);
  EXPECT_EQ(entry_link(first), b_block);
  EXPECT_EQ(entry_link(second), a_block);
  EXPECT_EQ(heap_bytes(), 0);
}

// A freed block starts with an 11-byte image: the 2-byte old length, a 5-byte mark and a 4-byte
// link to the next free block of that size, 0 at the end of the list.
TEST_F(VlenHeap, AFreedBlockCarriesItsOldLengthTheMarkAndTheLink) {
  open_news();
  const int32_t a = add(50);
  const int32_t b = add(60, 4);
  const uint32_t a_block = entry_link(a);
  const uint32_t b_block = entry_link(b);
  const auto before = store_bytes();
  vlen_delete(file_, a);
  vlen_delete(file_, b);
  const auto store = store_bytes();
  EXPECT_EQ(get_u16(store, b_block), 62u) << "old entry length, not the block size";
  const std::vector<uint8_t> mark = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
  EXPECT_EQ(std::vector<uint8_t>(store.begin() + b_block + 2, store.begin() + b_block + 7), mark);
  EXPECT_EQ(get_u32(store, b_block + 7), a_block) << "link to the older block";
  EXPECT_EQ(get_u32(store, a_block + 7), 0u) << "end of the list";
  // Past the 11-byte image the block keeps what it held.
  EXPECT_EQ(std::vector<uint8_t>(store.begin() + b_block + 11, store.begin() + b_block + 125),
            std::vector<uint8_t>(before.begin() + b_block + 11, before.begin() + b_block + 125));
  // Map entries of freed numbers chain the numbers.
  const auto map = map_bytes();
  EXPECT_EQ(get_u32(map, VLEN_H_FREE_NUMBER_HEAD), 0u) << "counters are on disk only at flush";
  vlen_flush(file_);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_FREE_NUMBER_HEAD), 2u);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_FREE_NUMBERS), 2u);
  // Number 2 was freed last, so it heads the chain and its entry links to number 1. The length 0
  // marks an entry that has no record.
  const Entry e2 = entry_of(map_bytes(), 2, kNewsMapBase);
  EXPECT_EQ(e2.link, 1u);
  EXPECT_EQ(e2.length, 0u);
}

TEST_F(VlenHeap, WithAnEmptyHeapNoHeadIsRead) {
  open_news();
  const int32_t n = vlen_new_record(file_);
  const auto data = pattern(100, 1);
  plat_calls_reset();
  EXPECT_EQ(vlen_write(file_, n, data.data(), 100), 100);
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 0u)
      << "no head; the map entry is the one vlen_new_record has just written";

  // Once a block is on the heap, a new block first reads its size's head.
  const int32_t m = add(10);
  vlen_delete(file_, m);
  const int32_t k = vlen_new_record(file_);
  plat_calls_reset();
  EXPECT_EQ(vlen_write(file_, k, data.data(), 100), 100);
  // The head gives the block to reuse, and its image gives the link that becomes the new head.
  // Without that second read the rest of the list would be lost.
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 2u) << "head, freed image";

  // After a reopen the entry comes from the file again.
  const int32_t j = vlen_new_record(file_);
  reopen();
  plat_calls_reset();
  EXPECT_EQ(vlen_write(file_, j, data.data(), 100), 100);
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 1u) << "only the map entry";
}

// The count in the header is a separate figure from the lists and can disagree with them. Taking
// the 150 block from a count of 100 leaves -50, and taking the 125 block then leaves -175. Each
// time a warning is printed, but the block is still used.
TEST_F(VlenHeap, AHeapCountTooSmallWarnsAndGoesNegative) {
  open_news();
  const int32_t a = add(130);
  add(10);
  const int32_t d = add(50);
  add(10);
  const uint32_t d_block = entry_link(d);
  vlen_delete(file_, a);
  vlen_delete(file_, d);
  close();
  patch_u32("news.mp", VLEN_H_HEAP_BYTES, 100);  // the lists hold 150 + 125
  reopen();
  testing::internal::CaptureStdout();
  const int32_t n = add(140);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Weirdness has occurred in delete heap count\n\n\a");
  EXPECT_EQ(heap_bytes(), -50);
  EXPECT_EQ(read(n), pattern(140, 1)) << "the operation went on";

  // A negative count is not 0: the heads are still read and the listed
  // block is reused.
  testing::internal::CaptureStdout();
  const int32_t m = add(60);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Weirdness has occurred in delete heap count\n\n\a");
  EXPECT_EQ(entry_link(m), d_block);
  EXPECT_EQ(heap_bytes(), -175);
  EXPECT_EQ(read(m), pattern(60, 1));

  // A count of 0 reads no head, so the listed blocks are not found.
  const int32_t b = add(135);
  vlen_delete(file_, b);
  close();
  patch_u32("news.mp", VLEN_H_HEAP_BYTES, 0);
  reopen();
  const uint32_t end = store_end();
  testing::internal::CaptureStdout();
  const int32_t c = add(135);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(entry_link(c), end);
}

TEST_F(VlenHeap, FreedNumbersComeBackNewestFirstThenHighestPlusOne) {
  open_news();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(add(20), i);
  EXPECT_EQ(vlen_delete(file_, 7), 20);
  EXPECT_EQ(vlen_delete(file_, 3), 20);
  EXPECT_EQ(vlen_record_count(file_), 8);
  EXPECT_EQ(vlen_new_record(file_), 3);
  EXPECT_EQ(vlen_new_record(file_), 7);
  EXPECT_EQ(vlen_new_record(file_), 11);
  EXPECT_EQ(vlen_new_record(file_), 12);
  // The count covers numbers that were handed out and never written: the highest number is 12 and
  // none is free, so it is 12 even though four of them hold no record.
  EXPECT_EQ(vlen_record_count(file_), 12);
  // A number given out but not written reads as no record.
  EXPECT_EQ(vlen_read(file_, 3, nullptr, 0), 0);
  EXPECT_EQ(vlen_delete(file_, 3), 0);
}

// The count must be the same after a reopen, so it has to come from what the header keeps and not
// from state held by the handle.
TEST_F(VlenHeap, RecordCountAfterThreeNewAndOneDelete) {
  open_news();
  add(10);
  const int32_t b = add(20);
  add(30);
  vlen_delete(file_, b);
  EXPECT_EQ(vlen_record_count(file_), 2);
  close();
  reopen();
  EXPECT_EQ(vlen_record_count(file_), 2);
}

TEST_F(VlenHeap, TheCheckerAgreesWithTheHeapAfterMixedChanges) {
  open_news();
  std::vector<int32_t> numbers;
  // The lengths run from 0 to 592 bytes, so several block sizes are in use. Nothing is added after
  // the deletes, so each of the 10 freed blocks must still be on a list, including that of the
  // record without data.
  for (int i = 0; i < 30; ++i) numbers.push_back(add(static_cast<size_t>(i * 37 % 600)));
  for (size_t i = 0; i < 30; i += 3) vlen_delete(file_, numbers[i]);
  const PairCheck r = check_pair(file_);
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(r.counts.live_records, 20u);
  EXPECT_EQ(r.counts.freed_numbers, 10u);
  EXPECT_EQ(r.counts.heap_blocks, 10u);
  EXPECT_EQ(r.counts.heap_bytes_walked, static_cast<uint64_t>(heap_bytes()));
}

}  // namespace
}  // namespace vlen3_test
