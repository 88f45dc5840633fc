// Looking into a pair that may be damaged: which block sizes a pair can
// have, the create length that gives them back, the smallest block a create
// makes and the sizes each file carries on its own, map entries read past
// what the map file holds, each way a map entry's block can be wrong, and
// the delete heap lists counted as they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

struct Sizes {
  uint16_t min, max, unit;
  bool sound;      // an open takes a header with them
  bool creatable;  // vlen_create_length gives a length for them
};

TEST(VlenSizes, SoundAreThoseAnOpenTakesAndACreateGivesThemBack) {
  const Sizes cases[] = {
      {20, 10000, 10, true, true},
      {11, 11, 1, true, true},
      {125, 3350, 25, true, true},
      {102, 3350, 25, false, false},  // min_block off the unit
      {11, 10000, 10, false, false},  // min_block off the unit
      {10, 100, 1, false, false},     // below a freed block's image
      {12, 120, 0, false, false},     // unit outside 1..1024
      {1025, 2050, 1025, false, false},
      {20, 105, 10, false, false},  // max_block off the unit
      {100, 90, 10, false, false},  // max_block below min_block
      // The largest block a create makes, rounded up to the unit, and past it.
      {11, 30000, 1, true, true},
      {11, 30001, 1, false, false},
      {20, 30000, 10, true, true},
      {20, 30010, 10, false, false},
      {1024, 30720, 1024, true, true},
      {1024, 31744, 1024, false, false},
      // A create makes it from a min_block of 30000, which it rounds up; a
      // min_block of 30720 it does not take.
      {30720, 30720, 1024, true, false},
  };
  for (const Sizes &c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " in " +
                 std::to_string(c.unit));
    EXPECT_EQ(vlen_sizes_sound(c.min, c.max, c.unit), c.sound ? 1 : 0);
    const int32_t length = vlen_create_length(c.min, c.max, c.unit);
    if (!c.creatable) {
      EXPECT_EQ(length, -1);
      continue;
    }
    ASSERT_GE(length, 0);
    testsupport::TempDir dir;
    ASSERT_EQ(vlen_create("sizes", c.min, static_cast<uint16_t>(length), c.unit, 1), 0);
    VlenFile *f = vlen_open("sizes", VLEN_MODE_READ_ONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vlen_min_block(f), c.min);
    EXPECT_EQ(vlen_max_block(f), c.max);
    EXPECT_EQ(info_of(f).unit, c.unit);
    EXPECT_EQ(vlen_close(f), 0);
  }
}

TEST(VlenSizes, TheSmallestBlockACreateMakesIsTheOneEachFileCarries) {
  const struct {
    uint16_t min, unit, block;
  } cases[] = {
      {96, 25, 100}, {102, 25, 125}, {100, 25, 100}, {5, 25, 25},       {5, 1, 11},
      {20, 0, 20},   {20, 2000, 20}, {7, 3, 12},     {30000, 7, 30002},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + " in " + std::to_string(c.unit));
    EXPECT_EQ(vlen_create_min_block(c.min, c.unit), c.block);
    testsupport::TempDir dir;
    ASSERT_EQ(vlen_create("made", c.min, 200, c.unit, 1), 0);
    VlenSizes map{}, store{};
    ASSERT_EQ(vlen_read_sizes("made.mp", VLEN_SIZES_OF_MAP, &map), 1);
    ASSERT_EQ(vlen_read_sizes("MADE.ST", VLEN_SIZES_OF_STORE, &store), 1);
    EXPECT_EQ(map.min_block, c.block);
    EXPECT_EQ(store.min_block, c.block);
    EXPECT_EQ(map.max_block, store.max_block);
    EXPECT_EQ(map.unit, store.unit);
  }
  EXPECT_EQ(vlen_create_min_block(30001, 10), 0);  // a create refuses it
}

TEST(VlenSizes, AFileWithoutSizesOrThatCannotBeReadSaysSo) {
  testsupport::TempDir dir;
  VlenSizes sizes{1, 2, 3};
  testsupport::write_file("empty.mp", {});
  testsupport::write_file("short.st", {1, 2, 3, 4, 5});
  std::vector<uint8_t> unmarked(VLEN_HEADER_SIZE, 0);  // a create stopped before the header
  testsupport::write_file("unmarked.mp", unmarked);
  EXPECT_EQ(vlen_read_sizes("empty.mp", VLEN_SIZES_OF_MAP, &sizes), 0);
  EXPECT_EQ(vlen_read_sizes("short.st", VLEN_SIZES_OF_STORE, &sizes), 0);
  EXPECT_EQ(vlen_read_sizes("unmarked.mp", VLEN_SIZES_OF_MAP, &sizes), 0);
  EXPECT_EQ(sizes.min_block, 1);  // left alone
  EXPECT_EQ(vlen_read_sizes("missing.st", VLEN_SIZES_OF_STORE, &sizes), -1);
  EXPECT_EQ(error_status.code, ERR_OPEN);
  ASSERT_EQ(vlen_create("made", 100, 200, 25, 1), 0);
  for (const PlatFaultKind kind : {PLAT_FAULT_ERROR, PLAT_FAULT_SHORT, PLAT_FAULT_SEEK}) {
    plat_fault_on(PLAT_OP_READ, 1, kind);
    EXPECT_EQ(vlen_read_sizes("made.mp", VLEN_SIZES_OF_MAP, &sizes), -1) << kind;
    plat_fault_clear();
  }
  EXPECT_EQ(vlen_read_sizes("made.st", 2, &sizes), -1);
}

// The pair every case starts from (the news geometry):
//   record 1: 100 bytes, block 125 at 1030
//   record 2: 200 bytes, block 225 at 1155
//   record 3: 10 bytes, block 125 at 1380
//   store_end 1505
constexpr uint32_t kBlock1 = 1030;
constexpr uint32_t kBlock3 = 1380;
constexpr uint32_t kStoreEnd = 1505;
constexpr size_t kEntry1 = kNewsMapBase;

class VlenInspect : public VlenTest {
 protected:
  void SetUp() override {
    VlenTest::SetUp();
    open_news();
    add(100, 1);
    add(200, 2);
    add(10, 3);
    close();
    ASSERT_EQ(testsupport::get_u32(map_bytes(), VLEN_H_STORE_END), kStoreEnd);
    ASSERT_EQ(entry_link(3), kBlock3);
  }

  // Record n's entry and what inspecting its block gives.
  int16_t inspect(uint32_t n, std::vector<uint8_t> &data, uint16_t &word) {
    VlenMapEntry e{};
    EXPECT_EQ(vlen_inspect_entry(file_, n, &e), 1);
    data.assign(e.length >= VLEN_SIZE_WORD ? e.length - VLEN_SIZE_WORD : 0, 0);
    return vlen_inspect_block(file_, &e, data.data(), static_cast<uint32_t>(data.size()), &word);
  }
};

TEST_F(VlenInspect, EntriesAreThoseTheMapFileHolds) {
  reopen(VLEN_MODE_READ_ONLY);
  EXPECT_EQ(vlen_inspect_entries(file_), 3);
  VlenMapEntry e{};
  ASSERT_EQ(vlen_inspect_entry(file_, 2, &e), 1);
  EXPECT_EQ(e.link, kBlock1 + 125);
  EXPECT_EQ(e.length, 202);
  // An entry that reads short or not at all cannot be read; nothing is
  // recorded as a failure.
  clear_error();
  for (PlatFaultKind kind : {PLAT_FAULT_SHORT, PLAT_FAULT_ERROR}) {
    plat_fault_on(PLAT_OP_READ, 1, kind);
    EXPECT_EQ(vlen_inspect_entry(file_, 3, &e), 0);
  }
  EXPECT_EQ(error_status.code, 0);
  // Cut inside the third entry while open: two are left.
  auto map = map_bytes();
  map.resize(kNewsMapBase + 6 * 2 + 3);
  testsupport::write_file("news.mp", map);
  EXPECT_EQ(vlen_inspect_entries(file_), 2);
  EXPECT_EQ(vlen_inspect_entry(file_, 0, &e), -1);
  EXPECT_EQ(error_status.code, ERR_BAD_ARGUMENT);
}

TEST_F(VlenInspect, HeaderFieldsAreTheMapHeadersAndTheMagicTellsAMapFile) {
  reopen();
  ASSERT_GT(vlen_delete(file_, 1), 0);
  ASSERT_GT(vlen_delete(file_, 3), 0);
  close();
  reopen(VLEN_MODE_READ_ONLY);
  const auto map = map_bytes();
  VlenHeaderFields h{};
  vlen_header_fields(file_, &h);
  using testsupport::get_u16;
  using testsupport::get_u32;
  EXPECT_EQ(h.magic, VLEN_MAGIC);
  EXPECT_EQ(h.highest, 3u);
  EXPECT_EQ(h.free_number_head, 3u);
  EXPECT_EQ(h.free_numbers, 2u);
  EXPECT_EQ(h.store_end, kStoreEnd);
  EXPECT_EQ(h.heap_bytes, 250);
  EXPECT_EQ(h.status, VLEN_STATUS_CLEAN);
  EXPECT_EQ(h.min_block, get_u16(map, VLEN_H_MIN_BLOCK));
  EXPECT_EQ(h.max_block, get_u16(map, VLEN_H_MAX_BLOCK));
  EXPECT_EQ(h.unit, kNewsUnit);
  EXPECT_EQ(h.map_base, kNewsMapBase);
  EXPECT_EQ(h.user_header_size, kNewsUserHeader);
  EXPECT_EQ(h.serial, get_u32(map, VLEN_H_SERIAL));
  EXPECT_EQ(h.openers, static_cast<int16_t>(get_u16(map, VLEN_H_OPENERS)));
  EXPECT_EQ(h.exclusive, get_u16(map, VLEN_H_EXCLUSIVE));
  EXPECT_EQ(h.lock_count, 0u);

  // The freed-number chain: 3, then 1; a loop ends at the number met again.
  std::vector<uint8_t> marks(8, 9);
  EXPECT_EQ(vlen_inspect_freed(file_, marks.data(), static_cast<uint32_t>(marks.size())), 2);
  EXPECT_EQ(marks, (std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 0, 0}));
  patch_u32("news.mp", kEntry1, 3);  // record 1's link back to 3
  EXPECT_EQ(vlen_inspect_freed(file_, marks.data(), static_cast<uint32_t>(marks.size())), 2);
  // No room past record 2: the walk stops at 3.
  EXPECT_EQ(vlen_inspect_freed(file_, marks.data(), 3), 0);

  EXPECT_EQ(vlen_magic_matches(map.data(), static_cast<uint32_t>(map.size())), 1);
  EXPECT_EQ(vlen_magic_matches(map.data(), 3), 0);
  const std::string text = "not a map file";
  EXPECT_EQ(vlen_magic_matches(text.data(), static_cast<uint32_t>(text.size())), 0);
}

TEST_F(VlenInspect, ASoundBlockGivesItsSizeAndData) {
  reopen(VLEN_MODE_READ_ONLY);
  std::vector<uint8_t> data;
  uint16_t word = 0;
  EXPECT_EQ(inspect(1, data, word), VLEN_BLOCK_SOUND);
  EXPECT_EQ(word, 125);
  EXPECT_EQ(data, pattern(100, 1));
  // The last block, ending where the store does.
  EXPECT_EQ(inspect(3, data, word), VLEN_BLOCK_SOUND);
  EXPECT_EQ(data, pattern(10, 3));
}

struct BlockCase {
  const char *name;
  uint32_t record;
  std::function<void()> damage;  // done on the closed pair
  PlatOp fault_op;               // with fault_nth, a transfer of the inspection failing
  uint32_t fault_nth;            // 0: none
  int16_t state;
  uint16_t word;
  friend std::ostream &operator<<(std::ostream &os, const BlockCase &c) { return os << c.name; }
};

void store_cut(size_t size) {
  auto b = store_bytes();
  b.resize(size);
  testsupport::write_file("news.st", b);
}

void mark_freed(uint32_t block) {
  auto b = store_bytes();
  for (size_t i = 0; i < sizeof isam::kDeletionMark; ++i)
    b.at(block + 2 + i) = isam::kDeletionMark[i];
  testsupport::write_file("news.st", b);
}

class VlenInspectBlock : public VlenInspect, public testing::WithParamInterface<BlockCase> {};

TEST_P(VlenInspectBlock, SaysTheFirstThingWrong) {
  const BlockCase &c = GetParam();
  c.damage();
  reopen(VLEN_MODE_READ_ONLY);
  VlenMapEntry e{};
  ASSERT_EQ(vlen_inspect_entry(file_, c.record, &e), 1);
  std::vector<uint8_t> data(4000, 0);
  uint16_t word = 0xFFFF;
  if (c.fault_nth != 0) plat_fault_on(c.fault_op, c.fault_nth, PLAT_FAULT_ERROR);
  clear_error();
  EXPECT_EQ(vlen_inspect_block(file_, &e, data.data(), static_cast<uint32_t>(data.size()), &word),
            c.state);
  EXPECT_EQ(word, c.word);
  EXPECT_EQ(error_status.code, 0) << "a finding is no failure";
}

INSTANTIATE_TEST_SUITE_P(
    Damage, VlenInspectBlock,
    testing::Values(
        BlockCase{"ShortEntry", 1, [] { patch_u16("news.mp", kEntry1 + 4, 1); }, PLAT_OP_READ, 0,
                  VLEN_BLOCK_SHORT_ENTRY, 0},
        BlockCase{"BeforeTheFirstBlock", 1, [] { patch_u32("news.mp", kEntry1, kBlock1 - 1); },
                  PLAT_OP_READ, 0, VLEN_BLOCK_OUTSIDE, 0},
        BlockCase{"NoSizeWordBeforeTheEnd", 1, [] { patch_u32("news.mp", kEntry1, kStoreEnd - 1); },
                  PLAT_OP_READ, 0, VLEN_BLOCK_OUTSIDE, 0},
        BlockCase{"SizeWordUnreadable", 1, [] {}, PLAT_OP_READ, 1, VLEN_BLOCK_UNREADABLE, 0},
        BlockCase{"SizeWordOffTheUnit", 1, [] { patch_u16("news.st", kBlock1, 126); }, PLAT_OP_READ,
                  0, VLEN_BLOCK_NOT_A_SIZE, 126},
        BlockCase{"SizeWordBelowTheSmallest", 1, [] { patch_u16("news.st", kBlock1, 100); },
                  PLAT_OP_READ, 0, VLEN_BLOCK_NOT_A_SIZE, 100},
        BlockCase{"SizeWordAboveTheLargest", 1, [] { patch_u16("news.st", kBlock1, 3375); },
                  PLAT_OP_READ, 0, VLEN_BLOCK_NOT_A_SIZE, 3375},
        // A block size of the store, but smaller than the entry's length.
        BlockCase{"BlockSmallerThanTheEntry", 1, [] { patch_u16("news.mp", kEntry1 + 4, 126); },
                  PLAT_OP_READ, 0, VLEN_BLOCK_TOO_SMALL, 125},
        BlockCase{"PastTheStoresEnd", 3, [] { store_cut(kStoreEnd - 1); }, PLAT_OP_READ, 0,
                  VLEN_BLOCK_PAST_END, 125},
        // Room for the size word only: no freed image can be told there.
        BlockCase{"OnlyTheSizeWordLeft", 3, [] { store_cut(kBlock3 + 3); }, PLAT_OP_READ, 0,
                  VLEN_BLOCK_PAST_END, 125},
        BlockCase{"Freed", 1, [] { mark_freed(kBlock1); }, PLAT_OP_READ, 0, VLEN_BLOCK_FREED, 125},
        BlockCase{"DataUnreadable", 1, [] {}, PLAT_OP_READ, 2, VLEN_BLOCK_DATA_UNREADABLE, 125}),
    [](const testing::TestParamInfo<BlockCase> &p) { return std::string(p.param.name); });

TEST_F(VlenInspect, TooLittleRoomOrAForeignHandleIsRefused) {
  reopen(VLEN_MODE_READ_ONLY);
  VlenMapEntry e{};
  ASSERT_EQ(vlen_inspect_entry(file_, 1, &e), 1);
  std::vector<uint8_t> data(99);
  clear_error();
  EXPECT_EQ(vlen_inspect_block(file_, &e, data.data(), 99, nullptr), -1);
  EXPECT_EQ(error_status.code, ERR_BAD_ARGUMENT);
  VlenFile stranger{};
  EXPECT_EQ(vlen_inspect_block(&stranger, &e, data.data(), 99, nullptr), -1);
  EXPECT_EQ(vlen_inspect_entries(&stranger), -1);
  EXPECT_EQ(error_status.code, 439);
}

// ---- the delete heap lists ----

// All three records deleted: the list of 125 is 1380 -> 1030, that of 225
// (the fifth size) is 1155 alone.
constexpr uint32_t kSizes = (3350 - 125) / 25 + 1;
constexpr size_t kList225 = 4;

struct HeapCase {
  const char *name;
  std::function<void()> damage;  // done on the closed pair
  uint32_t fault_nth;            // with PLAT_OP_READ, a transfer of the inspection failing
  VlenHeapList list125;          // what the list of 125 gives; the others stay sound
  friend std::ostream &operator<<(std::ostream &os, const HeapCase &c) { return os << c.name; }
};

class VlenInspectHeap : public VlenInspect, public testing::WithParamInterface<HeapCase> {
 protected:
  void SetUp() override {
    VlenInspect::SetUp();
    reopen();
    for (int32_t n : {1, 3, 2}) EXPECT_GT(vlen_delete(file_, n), 0);
    close();
  }
};

TEST_P(VlenInspectHeap, CountsEachListUpToWhatEndsIt) {
  const HeapCase &c = GetParam();
  c.damage();
  reopen(VLEN_MODE_READ_ONLY);
  ASSERT_EQ(vlen_inspect_heap(file_, nullptr, 0), static_cast<int32_t>(kSizes));
  std::vector<VlenHeapList> lists(kSizes + 1, VlenHeapList{1, 99, 99});
  if (c.fault_nth != 0) plat_fault_on(PLAT_OP_READ, c.fault_nth, PLAT_FAULT_ERROR);
  clear_error();
  ASSERT_EQ(vlen_inspect_heap(file_, lists.data(), kSizes), static_cast<int32_t>(kSizes));
  EXPECT_EQ(error_status.code, 0) << "a finding is no failure";
  for (size_t i = 0; i < kSizes; ++i) {
    SCOPED_TRACE("list " + std::to_string(i));
    const VlenHeapList want = i == 0          ? c.list125
                              : i == kList225 ? VlenHeapList{225, VLEN_HEAP_END, 1}
                                              : VlenHeapList{0, VLEN_HEAP_END, 0};
    EXPECT_EQ(lists[i].size, 125 + 25 * i);
    EXPECT_EQ(lists[i].state, want.state);
    EXPECT_EQ(lists[i].blocks, want.blocks);
  }
  EXPECT_EQ(lists[kSizes].state, 99) << "written past the room given";
}

// A sound list holds at most store_end / min_block + 1 = 13 blocks; a
// looping one is counted to the 14th.
INSTANTIATE_TEST_SUITE_P(
    Lists, VlenInspectHeap,
    testing::Values(HeapCase{"Sound", [] {}, 0, {125, VLEN_HEAP_END, 2}},
                    HeapCase{"Loop",
                             [] { patch_u32("news.st", kBlock1 + 7, kBlock3); },
                             0,
                             {125, VLEN_HEAP_NO_END, kStoreEnd / 125 + 2}},
                    // The second block's image would run past the store's end.
                    HeapCase{"ImagePastTheEnd",
                             [] { patch_u32("news.st", kBlock3 + 7, kStoreEnd - 5); },
                             0,
                             {125, VLEN_HEAP_UNREADABLE, 2}},
                    HeapCase{"ImageUnreadable", [] {}, 2, {125, VLEN_HEAP_UNREADABLE, 1}},
                    HeapCase{"HeadUnreadable", [] {}, 1, {125, VLEN_HEAP_HEAD_UNREADABLE, 0}}),
    [](const testing::TestParamInfo<HeapCase> &p) { return std::string(p.param.name); });

TEST_F(VlenInspect, HeapListsWithoutRoomAreRefused) {
  reopen(VLEN_MODE_READ_ONLY);
  clear_error();
  EXPECT_EQ(vlen_inspect_heap(file_, nullptr, 1), -1);
  EXPECT_EQ(error_status.code, ERR_BAD_ARGUMENT);
  VlenFile stranger{};
  VlenHeapList list{};
  EXPECT_EQ(vlen_inspect_heap(&stranger, &list, 1), -1);
  EXPECT_EQ(error_status.code, 439);
}

}  // namespace
}  // namespace vlen3_test
