// Reading a pair back whatever its header says: entries to the map file's
// real end, block sizes from the store's own first bytes, each header field
// a reader needs settled from the files, and every way a block can fail the
// format's rules (a length of another block size, padding that is not zeros,
// a store cut inside a record's padding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

// The pair every case starts from (the news geometry):
//   record 1: 100 bytes, block 125 at 1030
//   record 2: 200 bytes, block 225 at 1155
//   record 3: 10 bytes, block 125 at 1380
//   store_end 1505
constexpr uint32_t kBlock2 = 1155;
constexpr uint32_t kBlock3 = 1380;
constexpr uint32_t kStoreEnd = 1505;
constexpr size_t kEntry1 = kNewsMapBase;
constexpr size_t kEntry2 = kNewsMapBase + 6;

class VlenSalvageTest : public VlenTest {
 protected:
  void SetUp() override {
    VlenTest::SetUp();
    open_news();
    add(100, 1);
    add(200, 2);
    add(10, 3);
    close();
  }
  void TearDown() override {
    vlen_salvage_close(&pair_);
    VlenTest::TearDown();
  }
  int16_t open_pair(uint16_t user_header_size = 0) {
    return vlen_salvage_open("news", user_header_size, &pair_);
  }
  // Record n's block as the reader judges it.
  int16_t judge(uint32_t n, std::vector<uint8_t> &data, int16_t &cut) {
    VlenMapEntry e{};
    EXPECT_EQ(vlen_salvage_entry(&pair_, n, &e), 1);
    std::vector<uint8_t> block(pair_.max_block);
    const int16_t state =
        vlen_salvage_block(&pair_, &e, block.data(), static_cast<uint32_t>(block.size()), &cut);
    if (state == VLEN_BLOCK_SOUND) {
      data.assign(block.begin() + VLEN_SIZE_WORD, block.begin() + e.length);
    }
    return state;
  }

  VlenSalvage pair_{};
};

TEST_F(VlenSalvageTest, AStaleHeaderIsReadPastToTheFilesEnds) {
  // What a writer killed before its first header write leaves.
  patch_u32("news.mp", VLEN_H_HIGHEST, 1);
  patch_u32("news.mp", VLEN_H_STORE_END, kNewsFirstBlock);
  patch_u16("news.mp", VLEN_H_STATUS, VLEN_STATUS_CHANGED);
  ASSERT_EQ(open_pair(), 0);
  EXPECT_EQ(pair_.entries, 3u);
  EXPECT_EQ(pair_.highest, 1u);
  EXPECT_EQ(pair_.store_size, kStoreEnd);
  EXPECT_EQ(pair_.rebuilt, uint32_t{VLEN_REBUILT_HIGHEST | VLEN_REBUILT_STORE_END});
  for (uint32_t n = 1; n <= 3; ++n) {
    std::vector<uint8_t> data;
    int16_t cut = -1;
    EXPECT_EQ(judge(n, data, cut), VLEN_BLOCK_SOUND) << n;
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(data, pattern(n == 1 ? 100 : n == 2 ? 200 : 10, static_cast<uint8_t>(n)));
  }
  VlenMapEntry e{};
  EXPECT_EQ(vlen_salvage_entry(&pair_, 4, &e), 0);
}

TEST_F(VlenSalvageTest, AShortMapLosesOnlyTheEntriesThatAreGone) {
  for (const size_t cut : {size_t{6 * 2}, size_t{6 * 2 + 3}, size_t{6}, size_t{0}}) {
    SCOPED_TRACE(cut);
    auto map = map_bytes();
    map.resize(kNewsMapBase + cut);
    testsupport::write_file("news.mp", map);
    ASSERT_EQ(open_pair(), 0);
    EXPECT_EQ(pair_.entries, cut / 6);
    EXPECT_EQ(pair_.cut_entry, cut % 6);
    EXPECT_NE(pair_.rebuilt & VLEN_REBUILT_HIGHEST, 0u);
    vlen_salvage_close(&pair_);
  }
  // A map without its header still gives the sizes from the store.
  testsupport::write_file("news.mp", std::vector<uint8_t>(100, 0));
  ASSERT_EQ(open_pair(kNewsUserHeader), 0);
  EXPECT_EQ(pair_.entries, 0u);
  EXPECT_EQ(pair_.min_block, 125);
  EXPECT_NE(pair_.rebuilt & VLEN_REBUILT_SIZES, 0u);
}

struct FieldCase {
  const char *name;
  size_t offset;
  int width;
  uint32_t value;
  uint32_t rebuilt;  // beyond what a sound header gives
  friend std::ostream &operator<<(std::ostream &os, const FieldCase &c) { return os << c.name; }
};

class VlenSalvageField : public VlenSalvageTest, public testing::WithParamInterface<FieldCase> {};

TEST_P(VlenSalvageField, EachDamagedFieldIsRebuiltAndEveryBlockRead) {
  const FieldCase &c = GetParam();
  if (c.width == 2) {
    patch_u16("news.mp", c.offset, static_cast<uint16_t>(c.value));
  } else {
    patch_u32("news.mp", c.offset, c.value);
  }
  ASSERT_EQ(open_pair(kNewsUserHeader), 0);
  EXPECT_EQ(pair_.rebuilt, c.rebuilt);
  EXPECT_EQ(pair_.min_block, 125);
  EXPECT_EQ(pair_.max_block, 3350);
  EXPECT_EQ(pair_.unit, 25);
  EXPECT_EQ(pair_.map_base, kNewsMapBase);
  EXPECT_EQ(pair_.user_header_size, kNewsUserHeader);
  EXPECT_EQ(pair_.entries, 3u);
  for (uint32_t n = 1; n <= 3; ++n) {
    std::vector<uint8_t> data;
    int16_t cut = 0;
    EXPECT_EQ(judge(n, data, cut), VLEN_BLOCK_SOUND) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Header, VlenSalvageField,
    testing::Values(FieldCase{"Magic", VLEN_H_MAGIC, 4, 311, VLEN_REBUILT_MAGIC},
                    FieldCase{"HighestPlusOne", VLEN_H_HIGHEST, 4, 4, VLEN_REBUILT_HIGHEST},
                    FieldCase{"HighestHuge", VLEN_H_HIGHEST, 4, 0x80000001u, VLEN_REBUILT_HIGHEST},
                    FieldCase{"StoreEnd", VLEN_H_STORE_END, 4, 7, VLEN_REBUILT_STORE_END},
                    FieldCase{"FreeNumbers", VLEN_H_FREE_NUMBERS, 4, 9, 0},
                    FieldCase{"MinBlock", VLEN_H_MIN_BLOCK, 2, 126, VLEN_REBUILT_SIZES},
                    FieldCase{"MaxBlock", VLEN_H_MAX_BLOCK, 2, 3375, VLEN_REBUILT_SIZES},
                    FieldCase{"Unit", VLEN_H_UNIT, 2, 5, VLEN_REBUILT_SIZES},
                    FieldCase{"MapBase", VLEN_H_MAP_BASE, 4, 760, VLEN_REBUILT_MAP_BASE},
                    FieldCase{"UserHeader", VLEN_H_USER_HEADER_SIZE, 2, 1280,
                              VLEN_REBUILT_USER_HEADER}),
    [](const testing::TestParamInfo<FieldCase> &p) { return std::string(p.param.name); });

TEST_F(VlenSalvageTest, SizesComeFromTheMapHeaderWhenTheStoresCopyIsDamagedAndFromNeither) {
  patch_u16("news.st", 4, 7);  // the store's unit
  ASSERT_EQ(open_pair(), 0);
  EXPECT_EQ(pair_.unit, 25);
  EXPECT_EQ(pair_.rebuilt, uint32_t{VLEN_REBUILT_STORE_SIZES});
  vlen_salvage_close(&pair_);
  patch_u16("news.mp", VLEN_H_UNIT, 7);
  clear_error();
  EXPECT_EQ(open_pair(), -1);
  EXPECT_EQ(error_status.code, 441);
  EXPECT_EQ(pair_.map_fd, -1);
  EXPECT_EQ(pair_.store_fd, -1);
  // Missing files.
  std::remove("news.st");
  EXPECT_EQ(open_pair(), -1);
  EXPECT_EQ(error_status.code, 433);
}

struct BlockCase {
  const char *name;
  uint32_t record;
  std::function<void()> damage;
  int16_t state;
  int16_t cut;
  friend std::ostream &operator<<(std::ostream &os, const BlockCase &c) { return os << c.name; }
};

void store_cut(size_t size) {
  auto b = store_bytes();
  b.resize(size);
  testsupport::write_file("news.st", b);
}

class VlenSalvageBlock : public VlenSalvageTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(VlenSalvageBlock, IsJudgedByTheFormatsRules) {
  const BlockCase &c = GetParam();
  c.damage();
  ASSERT_EQ(open_pair(), 0);
  std::vector<uint8_t> data;
  int16_t cut = -1;
  clear_error();
  EXPECT_EQ(judge(c.record, data, cut), c.state);
  EXPECT_EQ(error_status.code, 0) << "a finding is no failure";
  if (c.state == VLEN_BLOCK_SOUND) {
    EXPECT_EQ(cut, c.cut);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VlenSalvageBlock,
    testing::Values(
        BlockCase{"Sound", 2, [] {}, VLEN_BLOCK_SOUND, 0},
        // 202 down to 50: a 125-byte block's length, in a 225-byte block.
        BlockCase{"LengthOfAnotherSize", 2, [] { patch_u16("news.mp", kEntry2 + 4, 50); },
                  VLEN_BLOCK_WRONG_SIZE, 0},
        // 202 down to 201: the same block size, the record's last byte left
        // where its padding should be.
        BlockCase{"ShortenedInItsBlock", 2, [] { patch_u16("news.mp", kEntry2 + 4, 201); },
                  VLEN_BLOCK_PADDING, 0},
        // 202 up to 210: the padding read as data cannot be told from it.
        BlockCase{"LengthenedInItsBlock", 2, [] { patch_u16("news.mp", kEntry2 + 4, 210); },
                  VLEN_BLOCK_SOUND, 0},
        BlockCase{"LengthenedPastItsBlock", 2, [] { patch_u16("news.mp", kEntry2 + 4, 230); },
                  VLEN_BLOCK_TOO_SMALL, 0},
        BlockCase{"OutsideTheStore", 1, [] { patch_u32("news.mp", kEntry1, kStoreEnd + 100); },
                  VLEN_BLOCK_OUTSIDE, 0},
        BlockCase{"InsideTheUserHeader", 1, [] { patch_u32("news.mp", kEntry1, 500); },
                  VLEN_BLOCK_OUTSIDE, 0},
        BlockCase{"SizeWordDamaged", 2, [] { patch_u16("news.st", kBlock2, 226); },
                  VLEN_BLOCK_NOT_A_SIZE, 0},
        BlockCase{"Freed", 2,
                  [] {
                    auto b = store_bytes();
                    for (size_t i = 0; i < 5; ++i) b.at(kBlock2 + 2 + i) = isam::kDeletionMark[i];
                    testsupport::write_file("news.st", b);
                  },
                  VLEN_BLOCK_FREED, 0},
        // Record 3 holds 12 bytes of its 125-byte block.
        BlockCase{"CutInItsPadding", 3, [] { store_cut(kBlock3 + 12); }, VLEN_BLOCK_SOUND, 1},
        BlockCase{"CutInsideItsBytes", 3, [] { store_cut(kBlock3 + 11); }, VLEN_BLOCK_PAST_END, 0}),
    [](const testing::TestParamInfo<BlockCase> &p) { return std::string(p.param.name); });

TEST_F(VlenSalvageTest, ARecordCutInItsPaddingComesBackWhole) {
  store_cut(kBlock3 + 40);
  ASSERT_EQ(open_pair(), 0);
  std::vector<uint8_t> data;
  int16_t cut = 0;
  ASSERT_EQ(judge(3, data, cut), VLEN_BLOCK_SOUND);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(data, pattern(10, 3));
}

TEST_F(VlenSalvageTest, BadArgumentsAreRefused) {
  ASSERT_EQ(open_pair(), 0);
  VlenMapEntry e{};
  clear_error();
  EXPECT_EQ(vlen_salvage_entry(&pair_, 0, &e), -1);
  EXPECT_EQ(error_status.code, ERR_BAD_ARGUMENT);
  ASSERT_EQ(vlen_salvage_entry(&pair_, 1, &e), 1);
  std::vector<uint8_t> small(pair_.max_block - 1);
  EXPECT_EQ(
      vlen_salvage_block(&pair_, &e, small.data(), static_cast<uint32_t>(small.size()), nullptr),
      -1);
}

// The blocks a walk finds where no entry claims them, and one such block
// read with its length taken from its bytes: the size word and the bytes up
// to the last non-zero one (a record's own trailing zeros are left out).
TEST_F(VlenSalvageTest, ABlockNoEntryNamesIsReadWithTheLengthItsBytesShow) {
  ASSERT_EQ(open_pair(), 0);
  std::vector<uint32_t> found;
  EXPECT_EQ(vlen_salvage_unclaimed_each(
                &pair_, kNewsFirstBlock, kStoreEnd,
                [](void *c, uint32_t o) { static_cast<std::vector<uint32_t> *>(c)->push_back(o); },
                &found),
            3);
  EXPECT_EQ(found, (std::vector<uint32_t>{kNewsFirstBlock, kBlock2, kBlock3}));
  vlen_salvage_close(&pair_);
  VlenMapEntry e2{};
  ASSERT_EQ(open_pair(), 0);
  ASSERT_EQ(vlen_salvage_entry(&pair_, 2, &e2), 1);
  vlen_salvage_close(&pair_);
  const std::vector<uint8_t> pristine = store_bytes();
  const struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
    uint32_t offset;
    int16_t state;
    uint16_t length;  // when sound
  } cases[] = {
      {"whole", [](std::vector<uint8_t> &) {}, kBlock2, VLEN_BLOCK_SOUND, e2.length},
      {"its last 3 bytes zeros",
       [&](std::vector<uint8_t> &s) {
         std::fill(s.begin() + kBlock2 + e2.length - 3, s.begin() + kBlock2 + e2.length, 0);
       },
       kBlock2, VLEN_BLOCK_SOUND, static_cast<uint16_t>(e2.length - 3)},
      {"all zeros after the size word",
       [](std::vector<uint8_t> &s) {
         std::fill(s.begin() + kBlock2 + VLEN_SIZE_WORD, s.begin() + kBlock3, 0);
       },
       kBlock2, VLEN_BLOCK_SOUND, uint16_t{VLEN_SIZE_WORD}},
      {"inside a block", [](std::vector<uint8_t> &) {}, kBlock2 + 4, VLEN_BLOCK_NOT_A_SIZE, 0},
      {"before the first block", [](std::vector<uint8_t> &) {}, 10, VLEN_BLOCK_OUTSIDE, 0},
      {"freed",
       [](std::vector<uint8_t> &s) {
         std::copy(std::begin(isam::kDeletionMark), std::end(isam::kDeletionMark),
                   s.begin() + kBlock2 + VLEN_SIZE_WORD);
       },
       kBlock2, VLEN_BLOCK_FREED, 0},
      {"cut by the store's end", [](std::vector<uint8_t> &s) { s.resize(kBlock2 + 100); }, kBlock2,
       VLEN_BLOCK_PAST_END, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> store = pristine;
    c.spoil(store);
    testsupport::write_file("news.st", store);
    ASSERT_EQ(open_pair(), 0);
    std::vector<uint8_t> block(pair_.max_block, 0xEE);
    uint16_t length = 7;
    EXPECT_EQ(vlen_salvage_orphan(&pair_, c.offset, block.data(),
                                  static_cast<uint32_t>(block.size()), &length),
              c.state);
    EXPECT_EQ(length, c.state == VLEN_BLOCK_SOUND ? c.length : 0);
    if (c.state == VLEN_BLOCK_SOUND) {
      EXPECT_TRUE(std::equal(block.begin(), block.begin() + length, store.begin() + c.offset));
    }
    EXPECT_EQ(vlen_salvage_orphan(&pair_, c.offset, block.data(), pair_.max_block - 1u, &length),
              -1);
    vlen_salvage_close(&pair_);
  }
}

// The walk past a place where no block starts: it goes on at the first
// unit boundary where a block passes the judge and ends where the stretch
// or another such block does, and names the bytes it passes over. A block
// whose tail one other block tiles exactly is no evidence of itself:
// neither is taken.
TEST_F(VlenSalvageTest, TheWalkFindsBlocksAgainPastDamageAndNamesWhatItPassesOver) {
  const std::vector<uint8_t> pristine = store_bytes();
  // A block image inside record 2's data, ending where record 3's starts.
  constexpr uint32_t kImitation = kBlock2 + 100;
  const auto imitate = [](std::vector<uint8_t> &s) {
    isam::put_u16(s.data() + kImitation, static_cast<uint16_t>(kBlock3 - kImitation));
  };
  const auto zero_word = [](std::vector<uint8_t> &s, uint32_t at) {
    isam::put_u16(s.data() + at, 0);
  };
  using Range = std::pair<uint32_t, uint32_t>;
  const struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
    bool imitation_passes;  // the judge's verdict on the image
    std::vector<uint32_t> found;
    std::vector<Range> skipped;
  } cases[] = {
      {"whole", [](std::vector<uint8_t> &) {}, true, {kNewsFirstBlock, kBlock2, kBlock3}, {}},
      {"block 2's size word zeroed",
       [&](std::vector<uint8_t> &s) { zero_word(s, kBlock2); },
       true,
       {kNewsFirstBlock, kBlock3},
       {{kBlock2, kBlock3}}},
      {"block 2's size word zeroed, an image in its bytes the judge refuses",
       [&](std::vector<uint8_t> &s) {
         zero_word(s, kBlock2);
         imitate(s);
       },
       false,
       {kNewsFirstBlock, kBlock3},
       {{kBlock2, kBlock3}}},
      {"block 2's size word zeroed, an image in its bytes the judge takes",
       [&](std::vector<uint8_t> &s) {
         zero_word(s, kBlock2);
         imitate(s);
       },
       true,
       {kNewsFirstBlock, kImitation, kBlock3},
       {{kBlock2, kImitation}}},
      {"block 1's size word zeroed, an image inside the whole block 2",
       [&](std::vector<uint8_t> &s) {
         zero_word(s, kNewsFirstBlock);
         imitate(s);
       },
       true,
       {kBlock3},
       {{kNewsFirstBlock, kBlock3}}},
      {"blocks 1 and 3 zeroed: block 2 ends where no block starts",
       [&](std::vector<uint8_t> &s) {
         zero_word(s, kNewsFirstBlock);
         zero_word(s, kBlock3);
       },
       true,
       {},
       {{kNewsFirstBlock, kStoreEnd}}},
      {"the store cut inside block 3",
       [](std::vector<uint8_t> &s) { s.resize(kBlock3 + 70); },
       true,
       {kNewsFirstBlock, kBlock2},
       {{kBlock3, kBlock3 + 70}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> store = pristine;
    c.spoil(store);
    testsupport::write_file("news.st", store);
    ASSERT_EQ(open_pair(), 0);
    struct Seen {
      std::vector<uint32_t> found;
      std::vector<Range> skipped;
      bool imitation_passes;
    } seen{{}, {}, c.imitation_passes};
    VlenWalk walk{};
    walk.context = &seen;
    walk.found = [](void *x, uint32_t o) { static_cast<Seen *>(x)->found.push_back(o); };
    walk.skipped = [](void *x, uint32_t a, uint32_t b) {
      static_cast<Seen *>(x)->skipped.emplace_back(a, b);
    };
    walk.judge = [](void *x, uint32_t o, const uint8_t *, uint16_t) -> int16_t {
      return o != kImitation || static_cast<Seen *>(x)->imitation_passes ? 1 : 0;
    };
    EXPECT_EQ(vlen_salvage_walk(&pair_, kNewsFirstBlock, kStoreEnd, &walk),
              static_cast<int32_t>(c.found.size()));
    EXPECT_EQ(seen.found, c.found);
    EXPECT_EQ(seen.skipped, c.skipped);
    vlen_salvage_close(&pair_);
  }
}

}  // namespace
}  // namespace vlen3_test
