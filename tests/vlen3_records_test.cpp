// Record operations: length limits, rewrites, reads with and without a
// buffer, deletes, the handle check, argument checks and the user header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vlen3_check.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

using testsupport::get_u16;

// Tests start with no pair open and a cleared error record, and build their own pair with
// open_news. That gives block sizes from 125 to 3350 in steps of 25 and a stored length 2 above
// the data length; the sizes expected below follow from this.
class VlenRecords : public VlenTest {};

TEST_F(VlenRecords, LengthLimitIsMaxBlockLessTwo) {
  open_news();
  const int32_t n = vlen_new_record(file_);
  // The create call asks for 3335, but 3335 + 2 rounds up to a 3350 block, so 3348 bytes fit and
  // 3349 is the first length refused.
  const auto data = pattern(3349, 2);
  clear_error();
  EXPECT_EQ(vlen_write(file_, n, data.data(), 3349), -1);
  EXPECT_ERROR(403, 437);
  EXPECT_EQ(status_on_disk(), 38) << "from the new record, not from the refused write";
  EXPECT_EQ(vlen_write(file_, n, data.data(), 3348), 3348);
  EXPECT_EQ(read(n), pattern(3348, 2));
  // Lengths near 65535 do not wrap around the limit.
  EXPECT_EQ(vlen_write(file_, n, data.data(), 65535), -1);
  EXPECT_ERROR(403, 437);
  // In 16 bits 65534 + 2 is 0 and 65535 + 2 is 1, and either would pass a wrapped comparison. The
  // buffer holds 3349 bytes, so the refusal must come before the data is read.
  EXPECT_EQ(vlen_write(file_, n, data.data(), 65534), -1);
  EXPECT_EQ(read(n), pattern(3348, 2));
}

TEST_F(VlenRecords, SameLengthRewriteStaysInPlaceWithoutAMapChange) {
  open_news();
  const int32_t n = add(100, 1);
  const auto map = map_bytes();
  const auto data = pattern(100, 50);
  // The counters start here so that the writes made by add are not in the count.
  plat_calls_reset();
  EXPECT_EQ(vlen_write(file_, n, data.data(), 100), 100);
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 1u) << "the block only";
  EXPECT_EQ(map_bytes(), map) << "map file untouched";
  EXPECT_EQ(read(n), data);
}

TEST_F(VlenRecords, RewriteWithinTheBlockSizeKeepsTheBlock) {
  open_news();
  const int32_t n = add(100, 1);
  const uint32_t block = entry_link(n);
  const auto data = pattern(110, 9);  // length 112, still size 125
  EXPECT_EQ(vlen_write(file_, n, data.data(), 110), 110);
  const Entry e = entry_of(map_bytes(), static_cast<uint32_t>(n), kNewsMapBase);
  EXPECT_EQ(e.link, block);
  // The block stays but the stored length goes from 102 to 112, so unlike a rewrite of the same
  // length this one has to update the map entry.
  EXPECT_EQ(e.length, 112u);
  EXPECT_EQ(info_of(file_).heap_bytes, 0);
  EXPECT_EQ(read(n), data);
}

TEST_F(VlenRecords, RewriteToAnotherSizeMovesAndFreesTheOldBlock) {
  open_news();
  const int32_t n = add(100, 1);
  const uint32_t old_block = entry_link(n);
  const auto data = pattern(400, 3);
  // The stored length 402 needs a 425 block, so the 125 block goes to the heap and counts there
  // with its full size.
  EXPECT_EQ(vlen_write(file_, n, data.data(), 400), 400);
  EXPECT_NE(entry_link(n), old_block);
  EXPECT_EQ(info_of(file_).heap_bytes, 125);
  EXPECT_EQ(read(n), data);
  // Back to a short length: the freed 125 block is taken again.
  const auto small = pattern(5, 8);
  EXPECT_EQ(vlen_write(file_, n, small.data(), 5), 5);
  EXPECT_EQ(entry_link(n), old_block);
  // The stored length 7 gets the minimum block of 125, which leaves the 425 block as the one on
  // the heap.
  EXPECT_EQ(info_of(file_).heap_bytes, 425);
  EXPECT_EQ(read(n), small);
  const PairCheck r = check_pair(file_);
  EXPECT_TRUE(r.ok) << r.problem;
}

TEST_F(VlenRecords, ReadGivesTheStoredLengthOrAsMuchAsAllowed) {
  open_news();
  const int32_t n = add(100, 4);
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 102);
  // Without a buffer nothing is copied, so the limit of 10 has no effect on the result.
  EXPECT_EQ(vlen_read(file_, n, nullptr, 10), 102);
  std::vector<uint8_t> buf(20, 0xEE);
  EXPECT_EQ(vlen_read(file_, n, buf.data(), 10), 10);
  const auto data = pattern(100, 4);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, data.begin()));
  for (size_t i = 10; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i;
  // A max above the length reads the length.
  std::vector<uint8_t> big(300, 0xEE);
  EXPECT_EQ(vlen_read(file_, n, big.data(), 300), 100);
  EXPECT_EQ(big[100], 0xEE);
}

TEST_F(VlenRecords, NumbersWithoutARecordReadAsNone) {
  open_news();
  add(10);
  const int32_t given = vlen_new_record(file_);
  uint8_t buf[16];
  for (int32_t n : {0, -1, given, given + 1, 1000000}) {
    EXPECT_EQ(vlen_read(file_, n, buf, 0), 0) << n;
    EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 0) << n;
  }
}

TEST_F(VlenRecords, ARecordWithNoDataReadsAsLengthTwo) {
  open_news();
  const int32_t n = add(0);
  // The read with a null buffer is what separates an empty record, 2, from a missing one, 0. With
  // a buffer both return 0.
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 2);
  uint8_t buf[4];
  EXPECT_EQ(vlen_read(file_, n, buf, 0), 0);
  EXPECT_EQ(vlen_delete(file_, n), 0) << "its data length";
  EXPECT_EQ(info_of(file_).heap_bytes, 125) << "its block was freed";
}

TEST_F(VlenRecords, DeletingARecordThatHasNoDataFreesNothing) {
  open_news();
  const int32_t n = vlen_new_record(file_);
  EXPECT_EQ(vlen_delete(file_, n), 0);
  EXPECT_EQ(info_of(file_).heap_bytes, 0);
  EXPECT_EQ(info_of(file_).free_numbers, 0u) << "the number stays given out";
  EXPECT_EQ(vlen_delete(file_, 0), 0);
  EXPECT_EQ(vlen_delete(file_, n + 1), 0);
  // Deleting twice frees once.
  const int32_t m = add(40);
  EXPECT_EQ(vlen_delete(file_, m), 40);
  // Freeing the same block and number again would show below as 250 heap bytes and 2 free numbers.
  EXPECT_EQ(vlen_delete(file_, m), 0);
  EXPECT_EQ(info_of(file_).heap_bytes, 125);
  EXPECT_EQ(info_of(file_).free_numbers, 1u);
}

TEST_F(VlenRecords, WritingTheNextNumberWithoutNewRecordExtendsTheMap) {
  open_news();
  const auto data = pattern(30, 6);
  EXPECT_EQ(vlen_write(file_, 1, data.data(), 30), 30);
  EXPECT_EQ(info_of(file_).highest, 1u);
  EXPECT_EQ(read(1), data);
  // Only numbers given out, or the next one, are taken.
  clear_error();
  for (int32_t n : {0, -5, 3}) {
    EXPECT_EQ(vlen_write(file_, n, data.data(), 30), -1) << n;
    EXPECT_ERROR(403, 20);
  }
  // The refusal must not use up number 2, because the next write still expects to find it free. A
  // null pointer is accepted there since the length is 0.
  EXPECT_EQ(vlen_write(file_, 2, nullptr, 5), -1);
  EXPECT_ERROR(403, 20);
  EXPECT_EQ(vlen_write(file_, 2, nullptr, 0), 0);
  EXPECT_EQ(vlen_read(file_, 2, nullptr, 0), 2);
  EXPECT_EQ(info_of(file_).highest, 2u);
  // A freed number that links to an older one is not taken either.
  const int32_t older = add(5);
  const int32_t newer = add(5);
  vlen_delete(file_, older);
  vlen_delete(file_, newer);
  // newer heads the chain and its entry holds the link to older. Accepting the write would replace
  // that link with a block, and older could no longer be given out.
  EXPECT_EQ(vlen_write(file_, newer, data.data(), 30), -1);
  EXPECT_ERROR(403, 20);
  EXPECT_EQ(vlen_new_record(file_), newer) << "the chain is intact";
  EXPECT_EQ(vlen_new_record(file_), older);
}

TEST_F(VlenRecords, ReadOnlyHandleChangesNothing) {
  open_news();
  const int32_t n = add(100, 4);
  reopen(0x0002);
  const auto map = map_bytes();
  const auto store = store_bytes();
  const auto data = pattern(10, 1);
  EXPECT_EQ(vlen_new_record(file_), 0);
  EXPECT_EQ(vlen_write(file_, n, data.data(), 10), 0);
  EXPECT_EQ(vlen_delete(file_, n), 0);
  EXPECT_EQ(read(n), pattern(100, 4));
  // Closed before the comparison, so that a write made by the close itself would show too.
  close();
  EXPECT_EQ(map_bytes(), map);
  EXPECT_EQ(store_bytes(), store);
}

TEST_F(VlenRecords, HandleCheckRefusesACopyOrNull) {
  open_news();
  const int32_t n = add(10);
  // The copy has the same field values as the original, so a close accepted through it would
  // release what file_ still uses.
  VlenFile copy = *file_;  // self still names the original
  uint8_t buf[2048];
  struct Call {
    const char *what;
    int64_t result;
    int16_t routine;
  };
  // The calls run here, in list order, while the array is filled; the loop below just looks at the
  // results. By then later calls may have overwritten the error record, so the error codes are
  // checked with separate calls.
  const Call calls[] = {
      {"new", vlen_new_record(&copy), 0},
      {"write", vlen_write(&copy, n, buf, 1), 0},
      {"delete", vlen_delete(&copy, n), 0},
      {"read", vlen_read(&copy, n, buf, 0), 0},
      {"read user header", vlen_read_user_header(&copy, buf), 0},
      {"write user header", vlen_write_user_header(&copy, buf), 0},
      {"flush", vlen_flush(&copy), 405},
      {"close", vlen_close(&copy), 405},
      {"close null", vlen_close(nullptr), 405},
      {"read null", vlen_read(nullptr, n, buf, 0), 0},
  };
  for (const Call &c : calls) EXPECT_EQ(c.result, -1) << c.what;
  clear_error();
  EXPECT_EQ(vlen_flush(&copy), -1);
  EXPECT_ERROR(405, 439);
  clear_error();
  EXPECT_EQ(vlen_new_record(&copy), -1);
  EXPECT_ERROR(0, 439);
  // The operations without the check still answer from the copy.
  EXPECT_EQ(vlen_record_count(&copy), 1);
  EXPECT_EQ(vlen_mode(&copy), 0x4001);
  EXPECT_EQ(read(n), pattern(10, 1)) << "the real handle still works";
}

TEST_F(VlenRecords, UserHeaderRoundTrip) {
  open_news();
  std::vector<uint8_t> header = pattern(1024, 11);
  EXPECT_EQ(vlen_write_user_header(file_, header.data()), 1024);
  std::vector<uint8_t> back(1024);
  EXPECT_EQ(vlen_read_user_header(file_, back.data()), 1024);
  EXPECT_EQ(back, header);
  const auto store = store_bytes();
  // The header lies behind the 6 bytes at the start of the store, so it ends at 1030, where the
  // first block goes.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), store.begin() + 6));
  EXPECT_EQ(get_u16(store, 0), 125u) << "the geometry copy stays";
  // Not refused on a read-only handle.
  reopen(0x0002);
  header[0] = 0x5A;
  // Unlike new, write and delete, which return 0 on such a handle, the header write goes through
  // and reports its 1024 bytes.
  EXPECT_EQ(vlen_write_user_header(file_, header.data()), 1024);
  EXPECT_EQ(vlen_read_user_header(file_, back.data()), 1024);
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(vlen_read_user_header(file_, nullptr), -1);
  EXPECT_ERROR(426, 20);
}

TEST_F(VlenRecords, DataSurvivesCloseAndReopen) {
  open_news();
  std::vector<int32_t> numbers;
  // Lengths run from 0 to 2850 in steps of 150, so the set has an empty record and many block
  // sizes, and the seed i tells the records apart.
  for (int i = 0; i < 20; ++i)
    numbers.push_back(add(static_cast<size_t>(i * 150), static_cast<uint8_t>(i)));
  vlen_delete(file_, numbers[4]);
  reopen();
  for (int i = 0; i < 20; ++i) {
    if (i == 4) {
      // 0 means no record; the empty record at i == 0 would give 2 for the same call.
      EXPECT_EQ(vlen_read(file_, numbers[static_cast<size_t>(i)], nullptr, 0), 0);
    } else {
      EXPECT_EQ(read(numbers[static_cast<size_t>(i)]),
                pattern(static_cast<size_t>(i * 150), static_cast<uint8_t>(i)))
          << i;
    }
  }
  EXPECT_EQ(vlen_new_record(file_), numbers[4]) << "the freed number survived the close";
}

}  // namespace
}  // namespace vlen3_test
