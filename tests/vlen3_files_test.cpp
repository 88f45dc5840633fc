// Creating, opening and closing map and store pairs: the bytes a create
// writes, the argument defaults, the status protocol, the sharing fields,
// the mode word, and the failures of create and open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "vlen3_support.h"

namespace vlen3_test {
namespace {

using testsupport::get_u16;
using testsupport::get_u32;

// Drives pairs through the public calls and compares the raw map and store bytes, the returned
// values and the recorded routine and code pair with fixed numbers. Most tests use one geometry:
// blocks of 125 to 3350 bytes in steps of 25, with a 1024-byte user header. Tests either change a
// closed pair on disk and open it, or arm a platform fault just before the call that should meet
// it. The header on disk can lag behind the open handle, so the order of changes, flushes and disk
// reads matters throughout.
class VlenFiles : public VlenTest {};

// The given sizes are adjusted before they are written. The smallest block 102 is rounded up to
// 125, and the longest data 3335 gains 2 bytes for the size word and is rounded from 3337 to 3350.
// That makes (3350 - 125) / 25 + 1 = 130 heads, so the entries start at 234 + 4 * 130 = 754.
TEST_F(VlenFiles, CreateWritesTheNewsStoreExample) {
  ASSERT_EQ(vlen_create("news", kNewsMin, kNewsMaxLength, kNewsUnit, kNewsUserHeader), 0);
  const auto map = map_bytes();
  ASSERT_EQ(map.size(), kNewsMapBase) << "header and 130 heads";
  EXPECT_EQ(get_u32(map, VLEN_H_MAGIC), 310u);
  EXPECT_EQ(get_u32(map, VLEN_H_HIGHEST), 0u);
  EXPECT_EQ(get_u32(map, VLEN_H_FREE_NUMBER_HEAD), 0u);
  EXPECT_EQ(get_u32(map, VLEN_H_FREE_NUMBERS), 0u);
  // The store begins with 6 bytes of sizes and the 1024-byte user header, so an empty store ends
  // at 1030, where the first block will go.
  EXPECT_EQ(get_u32(map, VLEN_H_STORE_END), 1030u);
  EXPECT_EQ(get_u32(map, VLEN_H_HEAP_BYTES), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_STATUS), 42u);
  EXPECT_EQ(get_u16(map, VLEN_H_MIN_BLOCK), 125u);
  EXPECT_EQ(get_u16(map, VLEN_H_MAX_BLOCK), 3350u);
  EXPECT_EQ(get_u16(map, VLEN_H_UNIT), 25u);
  EXPECT_EQ(get_u32(map, VLEN_H_MAP_BASE), 754u);
  EXPECT_EQ(get_u16(map, VLEN_H_USER_HEADER_SIZE), 1024u);
  EXPECT_EQ(get_u32(map, VLEN_H_SERIAL), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_OPENERS), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_EXCLUSIVE), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_LOCK_COUNT), 0u);
  for (size_t off = 26; off < 30; ++off) EXPECT_EQ(map[off], 0) << "reserved at " << off;
  for (size_t off = VLEN_H_LOCKS; off < VLEN_HEADER_SIZE; ++off) {
    EXPECT_EQ(map[off], 0) << "locks at " << off;
  }
  for (size_t head = 0; head < 130; ++head) {
    EXPECT_EQ(get_u32(map, VLEN_HEADER_SIZE + 4 * head), 0u) << "head " << head;
  }

  const auto store = store_bytes();
  ASSERT_EQ(store.size(), 1030u);
  // The store repeats the three sizes as little-endian 16-bit words: 125 is 7D 00, 3350 is 16 0D
  // and 25 is 19 00.
  const std::vector<uint8_t> start = {0x7D, 0x00, 0x16, 0x0D, 0x19, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(store.begin(), store.begin() + 6), start);
  for (size_t off = 6; off < store.size(); ++off) EXPECT_EQ(store[off], 0) << "user_header";
}

TEST_F(VlenFiles, HundredDataBytesGetA125ByteBlock) {
  open_news();
  const int32_t n = add(100, 9);
  ASSERT_EQ(n, 1);
  close();
  const auto map = map_bytes();
  // One map entry takes 6 bytes, a 4-byte link and a 2-byte length, and numbering starts at 1, so
  // record 1 sits right at the map base.
  ASSERT_EQ(map.size(), kNewsMapBase + 6);
  const Entry e = entry_of(map, 1, kNewsMapBase);
  EXPECT_EQ(e.link, kNewsFirstBlock);
  // The entry's length counts the 2-byte size word in front of the data, so 100 data bytes give
  // 102.
  EXPECT_EQ(e.length, 102u);
  EXPECT_EQ(get_u32(map, VLEN_H_HIGHEST), 1u);
  EXPECT_EQ(get_u32(map, VLEN_H_STORE_END), kNewsFirstBlock + 125);

  const auto store = store_bytes();
  ASSERT_EQ(store.size(), kNewsFirstBlock + 125);
  EXPECT_EQ(get_u16(store, kNewsFirstBlock), 125u) << "block size word";
  const auto data = pattern(100, 9);
  EXPECT_EQ(std::vector<uint8_t>(store.begin() + kNewsFirstBlock + 2,
                                 store.begin() + kNewsFirstBlock + 102),
            data);
  for (size_t off = kNewsFirstBlock + 102; off < store.size(); ++off) {
    EXPECT_EQ(store[off], 0) << "padding at " << off;
  }
}

// The first three fields go to vlen_create and the want fields are the sizes expected in both
// files. max_length counts data bytes only, while want_max is a whole block including its size
// word.
struct CreateArgs {
  uint16_t min_block, max_length, unit;
  uint16_t want_min, want_max, want_unit;
  friend std::ostream &operator<<(std::ostream &os, const CreateArgs &a) {
    return os << a.min_block << "_" << a.max_length << "_" << a.unit;
  }
};

class VlenCreateDefaults : public VlenTest, public testing::WithParamInterface<CreateArgs> {};

TEST_P(VlenCreateDefaults, GiveTheseSizes) {
  const CreateArgs a = GetParam();
  ASSERT_EQ(vlen_create("news", a.min_block, a.max_length, a.unit, 16), 0);
  const auto map = map_bytes();
  EXPECT_EQ(get_u16(map, VLEN_H_MIN_BLOCK), a.want_min);
  EXPECT_EQ(get_u16(map, VLEN_H_MAX_BLOCK), a.want_max);
  EXPECT_EQ(get_u16(map, VLEN_H_UNIT), a.want_unit);
  // Adding 1 before the division changes the result only for unit 1, because the difference is
  // otherwise a multiple of a larger unit. For 20 to 110 by 10 it gives 91 / 10 + 1 = 10 slots,
  // the same as the heads. For 11 to 10000 by 1 it gives 9991 slots against 9990 heads.
  const uint32_t base = 234 + 4 * ((uint32_t{a.want_max} - a.want_min + 1) / a.want_unit + 1);
  EXPECT_EQ(get_u32(map, VLEN_H_MAP_BASE), base);
  const uint32_t heads = (uint32_t{a.want_max} - a.want_min) / a.want_unit + 1;
  EXPECT_EQ(map.size(), 234 + 4 * heads);
  const auto store = store_bytes();
  EXPECT_EQ(get_u16(store, 0), a.want_min);
  EXPECT_EQ(get_u16(store, 2), a.want_max);
  EXPECT_EQ(get_u16(store, 4), a.want_unit);
  // The pair opens: what create writes passes the open's checks.
  VlenFile *f = vlen_open("news", 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vlen_close(f), 0);
}

// A unit of 0 or 2000 becomes 10. The largest block is max_length + 2, replaced by 10000 when it
// exceeds 30000 or falls below the smallest block, and then rounded up to the unit: 29999 gives
// 30001, so 10000, which unit 7 turns into 10003. In the last row the default would round to
// 10240, below the smallest block of 30720, so the largest block becomes 30720 too.
INSTANTIATE_TEST_SUITE_P(
    Vlen3, VlenCreateDefaults,
    testing::Values(CreateArgs{5, 100, 10, 20, 110, 10},      // default 11 rounded up
                    CreateArgs{102, 3335, 0, 110, 3340, 10},  // unit 0
                    CreateArgs{102, 3335, 2000, 110, 3340, 10},
                    CreateArgs{102, 29999, 25, 125, 10000, 25},  // above 30000
                    CreateArgs{11, 29999, 7, 14, 10003, 7},      // default rounded to the unit
                    CreateArgs{11, 29998, 10, 20, 30000, 10},    // exactly 30000 is kept
                    CreateArgs{100, 50, 10, 100, 10000, 10},     // below min_block: default
                    CreateArgs{30, 90, 100, 100, 100, 100},      // min below unit
                    CreateArgs{11, 65535, 1, 11, 10000, 1},      // 16-bit wrap to 1
                    CreateArgs{30000, 0, 1024, 30720, 30720, 1024}));

// The largest block is 28 + 2 = 30, so sizes 20 to 30 need 11 heads, yet the map base leaves room
// for 12. Create writes just the 11, so the file ends 4 bytes before the base until the first
// entry is written.
TEST_F(VlenFiles, UnitOneReservesOneHeadMore) {
  ASSERT_EQ(vlen_create("news", 20, 28, 1, 8), 0);
  const auto map = map_bytes();
  EXPECT_EQ(get_u32(map, VLEN_H_MAP_BASE), 234u + 4 * (11 + 1));
  EXPECT_EQ(map.size(), 234u + 4 * 11);
  VlenFile *f = vlen_open("news", 1);
  ASSERT_NE(f, nullptr);
  const int32_t n = vlen_new_record(f);
  const auto data = pattern(26, 3);
  EXPECT_EQ(vlen_write(f, n, data.data(), 26), 26);
  EXPECT_EQ(vlen_close(f), 0);
  // The entry lands at the recorded map base and not at the old end of the file. Computing the
  // base from the number of heads instead would misplace every entry of a unit 1 pair by 4 bytes.
  EXPECT_EQ(map_bytes().size(), 234u + 4 * 12 + 6);
}

// The file on disk is in upper case and the name given is in lower case, so the check must ignore
// case. The old bytes must survive, and no store may be left behind by the refused create.
TEST_F(VlenFiles, CreateRefusesAnExistingMapFileInAnyCase) {
  testsupport::write_file("NEWS.MP", {1, 2, 3});
  EXPECT_EQ(vlen_create("news", 102, 3335, 25, 1024), -1);
  EXPECT_ERROR(400, 10);
  EXPECT_EQ(testsupport::read_file("NEWS.MP"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(testsupport::file_exists("news.st"));
}

// A store left under the name (an interrupted rename can leave one) still
// holds records: creating must not truncate it.
TEST_F(VlenFiles, CreateRefusesAnExistingStoreFileInAnyCase) {
  testsupport::write_file("NEWS.ST", {4, 5, 6});
  EXPECT_EQ(vlen_create("news", 102, 3335, 25, 1024), -1);
  EXPECT_ERROR(400, 10);
  EXPECT_EQ(testsupport::read_file("NEWS.ST"), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_FALSE(testsupport::file_exists("news.mp"));
}

// Rounding 65535 up to a multiple of 10 gives 65540, which does not fit the 16-bit size field. The
// refusal has to come before the map file is created.
TEST_F(VlenFiles, CreateRefusesAMinimumBlockThatWouldWrap) {
  EXPECT_EQ(vlen_create("news", 65535, 100, 10, 1024), -1);
  EXPECT_ERROR(400, 20);
  EXPECT_FALSE(testsupport::file_exists("news.mp"));
}

TEST_F(VlenFiles, CreateWithoutUserHeaderFailsAsNoMemory) {
  EXPECT_EQ(vlen_create("news", 102, 3335, 25, 0), -1);
  EXPECT_ERROR(400, 6);
}

// One failing platform call during a create: the nth call of op, counted from when the fault is
// armed, fails in the way kind says. routine and code are what the create must then have recorded.
struct CreateFault {
  const char *what;
  PlatOp op;
  uint32_t nth;
  PlatFaultKind kind;
  int16_t routine, code;
  friend std::ostream &operator<<(std::ostream &os, const CreateFault &c) { return os << c.what; }
};

class VlenCreateFaults : public VlenTest, public testing::WithParamInterface<CreateFault> {};

TEST_P(VlenCreateFaults, RecordTheCodeAndReleaseTheFiles) {
  const CreateFault c = GetParam();
  plat_fault_on(c.op, c.nth, c.kind);
  EXPECT_EQ(vlen_create("news", 102, 3335, 25, 1024), -1) << c.what;
  EXPECT_TRUE(plat_fault_fired()) << c.what;
  EXPECT_ERROR(c.routine, c.code);
  // Every file that was opened is closed again.
  const bool open_failed = c.op == PLAT_OP_CREATE || c.op == PLAT_OP_OPEN;
  // A create or open that fails is still counted as a call but yields no handle to close, hence
  // the 1 taken off. For store_reopen there are 2 creates and 2 opens, so 3 closes must follow.
  EXPECT_EQ(plat_calls(PLAT_OP_CLOSE),
            plat_calls(PLAT_OP_CREATE) + plat_calls(PLAT_OP_OPEN) - (open_failed ? 1 : 0))
      << c.what;
}

// The nth values fix the order of work in a create: map create and reopen, store create and
// reopen, then the writes of the sizes, the user header, the heads and last the map header. Adding
// or moving a platform call shifts these numbers. The last step records routine 417 in place of
// 400, with 5 for a short write and 1 for a failed seek.
INSTANTIATE_TEST_SUITE_P(
    Vlen3, VlenCreateFaults,
    testing::Values(CreateFault{"map_create", PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR, 400, 7},
                    CreateFault{"map_reopen", PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR, 400, 8},
                    CreateFault{"store_create", PLAT_OP_CREATE, 2, PLAT_FAULT_ERROR, 400, 7},
                    CreateFault{"store_reopen", PLAT_OP_OPEN, 2, PLAT_FAULT_ERROR, 400, 8},
                    CreateFault{"store_copy", PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT, 400, 5},
                    CreateFault{"user_header", PLAT_OP_WRITE, 2, PLAT_FAULT_SHORT, 400, 6},
                    CreateFault{"heads", PLAT_OP_WRITE, 3, PLAT_FAULT_SHORT, 400, 434},
                    CreateFault{"header", PLAT_OP_WRITE, 4, PLAT_FAULT_SHORT, 417, 5},
                    CreateFault{"header_seek", PLAT_OP_WRITE, 4, PLAT_FAULT_SEEK, 417, 1}));

// Status 38 on disk means that changes may be missing from the header, and 42 that the header is
// complete. The first change after a flush has to put 38 on disk, otherwise a crash would leave a
// pair that looks cleanly closed.
TEST_F(VlenFiles, StatusIs42AfterCreateFlushCloseAnd38AfterTheFirstChange) {
  open_news();
  EXPECT_EQ(status_on_disk(), 42);
  const int32_t n = vlen_new_record(file_);
  EXPECT_EQ(status_on_disk(), 38) << "new record";
  EXPECT_EQ(vlen_flush(file_), 0);
  EXPECT_EQ(status_on_disk(), 42) << "flush";
  const auto data = pattern(40, 1);
  // A write marks the header before anything else reaches the disk.
  plat_calls_reset();
  EXPECT_EQ(vlen_write(file_, n, data.data(), 40), 40);
  EXPECT_EQ(status_on_disk(), 38) << "write";
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 3u) << "header, block, map entry";
  plat_calls_reset();
  // Same record and same length: the block is used again and its map entry stays as it was, so
  // neither needs writing besides the data block itself.
  EXPECT_EQ(vlen_write(file_, n, data.data(), 40), 40);
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 1u) << "already 38: only the block";
  EXPECT_EQ(vlen_flush(file_), 0);
  EXPECT_EQ(vlen_delete(file_, n), 40);
  EXPECT_EQ(status_on_disk(), 38) << "delete";
  close();
  EXPECT_EQ(status_on_disk(), 42) << "close";
}

// Mode 0x0008 also turns on 0x0004, which gives 0x400C with the 0x4000 bit that an open adds. Here
// the header goes out with current counters at each change and the status stays 42, so the tests
// read the counters without a flush.
TEST_F(VlenFiles, WriteCleanModeKeepsTheHeaderAt42) {
  open_news();
  reopen(0x0008);
  EXPECT_EQ(vlen_mode(file_), 0x400C);
  const int32_t n = vlen_new_record(file_);
  EXPECT_EQ(status_on_disk(), 42);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_HIGHEST), 1u) << "counters reach the disk";
  const auto data = pattern(300, 2);
  EXPECT_EQ(vlen_write(file_, n, data.data(), 300), 300);
  EXPECT_EQ(status_on_disk(), 42);
  // 300 data bytes plus the size word make 302, rounded up to a block of 125 + 8 * 25 = 325.
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_STORE_END), kNewsFirstBlock + 325);
  EXPECT_EQ(vlen_delete(file_, n), 300);
  EXPECT_EQ(status_on_disk(), 42);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_HEAP_BYTES), 325u);
}

TEST_F(VlenFiles, CountersReachTheDiskOnlyWithTheHeader) {
  open_news();
  add(100);
  // The 38 header went out right after the new record's map entry, before
  // the write took its block.
  const auto map = map_bytes();
  EXPECT_EQ(get_u32(map, VLEN_H_HIGHEST), 1u);
  EXPECT_EQ(get_u32(map, VLEN_H_STORE_END), 1030u);
  EXPECT_EQ(vlen_flush(file_), 0);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_HIGHEST), 1u);
  EXPECT_EQ(get_u32(map_bytes(), VLEN_H_STORE_END), 1155u);
}

// An open does not raise the opener count on disk, but a writable close lowers it, so a pair fresh
// from create goes from 0 to -1. The field is 16 bits wide and is cast to signed for that
// comparison.
TEST_F(VlenFiles, CloseCountsOpenersDownAndClearsTheSharingFields) {
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  patch_u16("news.mp", VLEN_H_EXCLUSIVE, 1);
  patch_u16("news.mp", VLEN_H_LOCK_COUNT, 2);
  // A lock table entry is 6 bytes: a 4-byte value followed by a 2-byte one. Both parts are set so
  // that clearing just one of them would show.
  patch_u32("news.mp", VLEN_H_LOCKS, 77);
  patch_u16("news.mp", VLEN_H_LOCKS + 4, 1);
  reopen();
  close();
  auto map = map_bytes();
  EXPECT_EQ(static_cast<int16_t>(get_u16(map, VLEN_H_OPENERS)), -1);
  EXPECT_EQ(get_u16(map, VLEN_H_EXCLUSIVE), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_LOCK_COUNT), 0u);
  EXPECT_EQ(get_u32(map, VLEN_H_LOCKS), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_LOCKS + 4), 0u);

  // With two or more openers the lock table stays; the count still drops.
  patch_u16("news.mp", VLEN_H_OPENERS, 3);
  patch_u16("news.mp", VLEN_H_EXCLUSIVE, 1);
  patch_u16("news.mp", VLEN_H_LOCK_COUNT, 1);
  patch_u32("news.mp", VLEN_H_LOCKS, 77);
  reopen();
  close();
  map = map_bytes();
  EXPECT_EQ(get_u16(map, VLEN_H_OPENERS), 2u);
  EXPECT_EQ(get_u16(map, VLEN_H_EXCLUSIVE), 0u);
  EXPECT_EQ(get_u16(map, VLEN_H_LOCK_COUNT), 1u);
  EXPECT_EQ(get_u32(map, VLEN_H_LOCKS), 77u);
}

// A writable close would lower the opener count and rewrite the header, so the comparison with the
// earlier bytes also shows that a read-only close skips the count.
TEST_F(VlenFiles, ReadOnlyCloseWritesNothing) {
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  const auto before = map_bytes();
  reopen(0x0002);
  EXPECT_EQ(vlen_mode(file_), 0x4002);
  EXPECT_EQ(vlen_flush(file_), 0);
  plat_calls_reset();
  close();
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 0u);
  EXPECT_EQ(map_bytes(), before);
}

// Each call replaces the mode and does not add to it: 0x0008 after 0x8001 gives 0x400C without the
// 0x0001 bit. 0x4000 is set in each result, 0x8000 is dropped, and an argument of 0 changes
// nothing and returns the current mode.
TEST_F(VlenFiles, SetModeTable) {
  open_news();
  struct Row {
    uint16_t given, want;
  };
  const Row rows[] = {{0x0001, 0x4001}, {0x8001, 0x4001}, {0x0008, 0x400C},
                      {0x4001, 0x4001}, {0x0002, 0x4002}, {0x8000, 0x4000}};
  for (const Row &r : rows) {
    EXPECT_EQ(vlen_set_mode(file_, r.given), r.want) << r.given;
    EXPECT_EQ(vlen_set_mode(file_, 0), r.want) << "query after " << r.given;
    EXPECT_EQ(vlen_mode(file_), r.want);
  }
}

TEST_F(VlenFiles, UncleanPairOpensReadOnlyWith435) {
  open_news();
  const int32_t n = add(100, 5);
  // Leave the pair at 38 as a crash would: copy the files while open. The
  // header on disk still says store_end 1030, though the block is there.
  const auto map = map_bytes();
  const auto store = store_bytes();
  // The close brings the files on disk to 42, so the copies taken before it have to be written
  // back afterwards to get the 38 state again.
  close();
  testsupport::write_file("news.mp", map);
  testsupport::write_file("news.st", store);
  ASSERT_EQ(status_on_disk(), 38);
  ASSERT_EQ(get_u32(map, VLEN_H_STORE_END), 1030u);

  clear_error();
  file_ = vlen_open("news", 1);
  ASSERT_NE(file_, nullptr);
  EXPECT_ERROR(401, 435);
  EXPECT_EQ(vlen_mode(file_), VLEN_MODE_READ_ONLY);
  // The block starts at 1030, exactly where the stale header says the store ends. Reading
  // therefore must go by the map entry and the store file, not by the header's store end.
  EXPECT_EQ(read(n), pattern(100, 5)) << "records stay readable";
  const auto data = pattern(10, 1);
  EXPECT_EQ(vlen_write(file_, n, data.data(), 10), 0);
  EXPECT_EQ(vlen_new_record(file_), 0);
  EXPECT_EQ(vlen_delete(file_, n), 0);
  EXPECT_EQ(vlen_flush(file_), 0);
  close();
  EXPECT_EQ(map_bytes(), map) << "nothing is rewritten";
  EXPECT_EQ(store_bytes(), store);
}

// Only 42 says the pair was closed cleanly: any other status, whatever its
// value, opens it read-only with 435 and changes nothing on disk.
TEST_F(VlenFiles, EveryStatusButFortyTwoOpensReadOnly) {
  open_news();
  const int32_t n = add(100, 5);
  close();
  // 42 is 0x2A, so 0x2A00 is the clean status with its two bytes swapped, and 41 and 43 are its
  // neighbours. The loop patches the same pair again and again, which works because a read-only
  // close leaves the map as it is.
  for (const uint16_t status :
       std::initializer_list<uint16_t>{0, 1, 37, 38, 41, 43, 0x2A00, 0xFFFF}) {
    SCOPED_TRACE(status);
    patch_u16("news.mp", VLEN_H_STATUS, status);
    const auto map = map_bytes();
    clear_error();
    file_ = vlen_open("news", 1);
    ASSERT_NE(file_, nullptr);
    EXPECT_ERROR(401, 435);
    EXPECT_EQ(vlen_mode(file_), VLEN_MODE_READ_ONLY);
    EXPECT_EQ(read(n), pattern(100, 5));
    EXPECT_EQ(vlen_new_record(file_), 0) << "no change is taken";
    close();
    EXPECT_EQ(map_bytes(), map);
  }
  // With the status put back to 42 the same pair opens for writing again, so nothing but the
  // status word had kept it read-only.
  patch_u16("news.mp", VLEN_H_STATUS, VLEN_STATUS_CLEAN);
  file_ = vlen_open("news", 1);
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(vlen_mode(file_), 0x4001);
}

// Unlike a wrong status, a wrong magic number does not make the handle read-only: the caller
// learns of it from the recorded error alone.
TEST_F(VlenFiles, BadMagicIsRecordedAndTheOpenGoesOn) {
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  patch_u32("news.mp", VLEN_H_MAGIC, 311);
  file_ = vlen_open("news", 1);
  ASSERT_NE(file_, nullptr);
  EXPECT_ERROR(401, 22);
  EXPECT_EQ(vlen_mode(file_), 0x4001);
}

struct OpenFault {
  const char *what;
  PlatOp op;
  uint32_t nth;
  PlatFaultKind kind;
  int16_t routine, code;
  friend std::ostream &operator<<(std::ostream &os, const OpenFault &c) { return os << c.what; }
};

class VlenOpenFaults : public VlenTest, public testing::WithParamInterface<OpenFault> {};

TEST_P(VlenOpenFaults, GiveNullAndCloseWhatWasOpened) {
  const OpenFault c = GetParam();
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  // The create above has made opens and closes of its own, so the counts start again here to cover
  // the failing open alone.
  plat_calls_reset();
  plat_fault_on(c.op, c.nth, c.kind);
  EXPECT_EQ(vlen_open("news", 1), nullptr) << c.what;
  EXPECT_ERROR(c.routine, c.code);
  EXPECT_EQ(plat_calls(PLAT_OP_CLOSE), plat_calls(PLAT_OP_OPEN) - (c.op == PLAT_OP_OPEN ? 1 : 0))
      << c.what;
}

// An open works in this order: map file, header, store file, then the sizes at the start of the
// store. The code tells the two files apart, 432 for the map and 433 for the store, while a failed
// read or seek gives 2 in either file.
INSTANTIATE_TEST_SUITE_P(
    Vlen3, VlenOpenFaults,
    testing::Values(OpenFault{"map_open", PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR, 401, 432},
                    OpenFault{"header_read", PLAT_OP_READ, 1, PLAT_FAULT_SHORT, 401, 2},
                    OpenFault{"header_seek", PLAT_OP_READ, 1, PLAT_FAULT_SEEK, 401, 2},
                    OpenFault{"store_open", PLAT_OP_OPEN, 2, PLAT_FAULT_ERROR, 401, 433},
                    OpenFault{"store_copy", PLAT_OP_READ, 2, PLAT_FAULT_ERROR, 401, 2}));

TEST_F(VlenFiles, OpenOfAMissingPair) {
  EXPECT_EQ(vlen_open("news", 1), nullptr);
  EXPECT_ERROR(401, 432);
  // This create succeeds only if the failed open left no map or store file behind, since create
  // refuses existing ones.
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  ASSERT_EQ(plat_delete("news.st"), 0);
  EXPECT_EQ(vlen_open("news", 1), nullptr);
  EXPECT_ERROR(401, 433);
}

TEST_F(VlenFiles, OpenMatchesNamesWithoutRegardToCase) {
  ASSERT_EQ(vlen_create("NEWS", 102, 3335, 25, 1024), 0);
  file_ = vlen_open("news", 1);
  ASSERT_NE(file_, nullptr);
  // The name keeps the case it was created with, but the case of the extension is left open, so
  // either spelling passes.
  EXPECT_TRUE(testsupport::file_exists("NEWS.MP") || testsupport::file_exists("NEWS.mp"));
}

// When the header write fails, the status on disk must stay 38 so that the next open sees an
// unclean pair. Close tries the header again by itself, which is why the fault is armed a second
// time.
TEST_F(VlenFiles, FlushAndCloseReportAHeaderThatDidNotReachTheDisk) {
  open_news();
  add(100);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(vlen_flush(file_), -1);
  EXPECT_ERROR(417, 5);
  EXPECT_EQ(status_on_disk(), 38);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(vlen_close(file_), -1) << "the handle is released all the same";
  // The handle is gone even though the close returned -1, so it must not be kept for another
  // close.
  file_ = nullptr;
  EXPECT_ERROR(417, 5);
  EXPECT_EQ(status_on_disk(), 38);
}

TEST_F(VlenFiles, CloseReportsAFailedFileClose) {
  open_news();
  plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(vlen_close(file_), -1);
  file_ = nullptr;
  EXPECT_ERROR(405, 9);
  // The header is written before the files are closed, so a failed file close still leaves a clean
  // status on disk.
  EXPECT_EQ(status_on_disk(), 42);
}

TEST_F(VlenFiles, InfoReportsTheSummary) {
  open_news();
  add(100);
  add(200);
  vlen_delete(file_, 1);
  VlenInfo *i = vlen_info(file_, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->min_block, 125);
  EXPECT_EQ(i->max_block, 3350);
  EXPECT_EQ(i->unit, 25);
  EXPECT_EQ(i->highest, 2u);
  EXPECT_EQ(i->free_numbers, 1u);
  EXPECT_EQ(i->heap_bytes, 125);
  // Blocks of 125 and 225 bytes follow the first 1030 bytes, giving 1380. Deleting record 1 moves
  // its 125 bytes to the heap count and does not shorten the store.
  EXPECT_EQ(i->store_end, 1030u + 125 + 225);
  EXPECT_EQ(i->mode, 0x4001);
  EXPECT_EQ(i->lock_count, 0);
  EXPECT_EQ(i->openers, 0);
  // Given a null pointer, vlen_info allocates the result and the caller has to free it. Given a
  // struct, it fills that one and returns its address.
  std::free(i);
  VlenInfo mine{};
  EXPECT_EQ(vlen_info(file_, &mine), &mine);
  EXPECT_EQ(mine.highest, 2u);
}

}  // namespace
}  // namespace vlen3_test
