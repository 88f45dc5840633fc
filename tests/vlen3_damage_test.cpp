// Damaged files: a header that cannot describe a pair fails the open; a map
// entry, heap chain, freed image or freed-number chain that cannot be right
// fails the operation that meets it with a code. Nothing reads past a
// buffer or loops (run under the sanitizers).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vlen3_support.h"

namespace vlen3_test {
namespace {

// The pair every case starts from (the news geometry):
//   record 1: 100 bytes, block 125 at 1030
//   record 2: deleted; its 150 block at 1155 heads the 150 list, its number
//             heads the freed-number chain
//   record 3: 10 bytes, block 125 at 1305
//   record 4: 200 bytes, block 225 at 1430
//   store_end 1655, heap_bytes 150, highest 4
constexpr uint32_t kHead125 = 234;
// The heap heads lie four bytes apart, one for each block size in steps of 25, so the 150 head
// follows the 125 head at 234.
constexpr uint32_t kHead150 = 238;
constexpr uint32_t kBlock1 = 1030;
constexpr uint32_t kBlock2 = 1155;
constexpr uint32_t kBlock3 = 1305;
constexpr uint32_t kStoreEnd = 1655;
// An entry is six bytes, the block's offset in four and then the length in two, and numbers start
// at 1: entry 2 is at kNewsMapBase + 6 and its length word at kNewsMapBase + 10.
inline uint32_t entry_at(uint32_t n) {
  return kNewsMapBase + 6 * (n - 1);
}

// Rewrites the whole file cut to size bytes, so it must run while no handle is open on it.
void truncate(const std::string &path, size_t size) {
  auto b = testsupport::read_file(path);
  b.resize(size);
  testsupport::write_file(path, b);
}

// kOpen stands for vlen_open itself; the other values need an open handle and are carried out by
// VlenDamage::run.
enum class Op { kOpen, kRead1, kWrite1, kDelete1, kDelete3, kNewRecord, kWriteNew150 };

// damage changes the closed files, op is then tried, and routine and code are what the error
// record must hold. The stream operator makes gtest print the name instead of the raw bytes of the
// struct.
struct DamageCase {
  const char *name;
  std::function<void()> damage;
  Op op;  // the operation that must fail
  int16_t routine, code;
  friend std::ostream &operator<<(std::ostream &os, const DamageCase &c) { return os << c.name; }
};

// Builds the same pair for every case and leaves it closed, so that a case can patch the files
// before it opens them again.
class VlenDamage : public VlenTest, public testing::WithParamInterface<DamageCase> {
 protected:
  void SetUp() override {
    VlenTest::SetUp();
    open_news();
    add(100, 1);
    add(130, 2);
    add(10, 3);
    add(200, 4);
    ASSERT_EQ(vlen_delete(file_, 2), 130);
    // The pair is closed before its bytes are checked and patched, so no open handle holds
    // counters of its own that differ from the files.
    close();
    // The cases patch fixed offsets, so a changed layout has to stop here: a fatal failure in
    // SetUp keeps the test body from running. The four blocks add up to 1030 + 125 + 150 + 125 +
    // 225 = 1655.
    ASSERT_EQ(testsupport::get_u32(map_bytes(), VLEN_H_STORE_END), kStoreEnd);
    ASSERT_EQ(testsupport::get_u32(map_bytes(), kHead150), kBlock2);
    clear_error();
  }

  int64_t run(Op op) {
    // Larger than the largest block, 3350 bytes, so a sound read of any length fits.
    std::vector<uint8_t> buf(4096, 0x11);
    switch (op) {
      case Op::kOpen:
        return 0;
      case Op::kRead1:
        return vlen_read(file_, 1, buf.data(), 0);
      case Op::kWrite1:
        // 50 bytes need only the smallest block, 125, which is the size record 1 already has.
        return vlen_write(file_, 1, buf.data(), 50);
      case Op::kDelete1:
        return vlen_delete(file_, 1);
      case Op::kDelete3:
        return vlen_delete(file_, 3);
      case Op::kNewRecord:
        return vlen_new_record(file_);
      case Op::kWriteNew150:
        // Number 5 is the first above the highest, so the record has no old block. Its 140 bytes
        // and the two of the length make 142, which needs a 150 block, and the heap has one at
        // 1155.
        return vlen_write(file_, 5, buf.data(), 140);
    }
    return 0;
  }

  // Every operation on every number, to show that none of them crashes or
  // loops on the damage; results are not looked at.
  void exercise() {
    std::vector<uint8_t> buf(4096, 0x22);
    // The setup gave out numbers 1 to 4, so 0, 5 and 6 try the reads outside that range as well.
    for (int32_t n = 0; n <= 6; ++n) {
      vlen_read(file_, n, buf.data(), 0);
      vlen_read(file_, n, buf.data(), 7);
      vlen_read(file_, n, nullptr, 0);
    }
    // On an undamaged pair the growing lengths move record 1 from block size to block size, which
    // takes from and frees to several heap lists. 3348 is the most that the largest block, 3350,
    // holds beside its two length bytes.
    for (const uint16_t length : std::initializer_list<uint16_t>{0, 10, 140, 500, 3348})
      vlen_write(file_, 1, buf.data(), length);
    for (int32_t n = 1; n <= 6; ++n) vlen_delete(file_, n);
    // Runs after the deletes, so that the new numbers and their 150 blocks are taken from the
    // freed chains where these still work.
    for (int i = 0; i < 4; ++i) {
      const int32_t n = vlen_new_record(file_);
      if (n > 0) vlen_write(file_, n, buf.data(), 140);
    }
    vlen_read_user_header(file_, buf.data());
  }
};

// Damages the closed pair and opens it again. A kOpen case must be refused at once; any other must
// open, which shows that the damage is met only by the operation that uses it. The error record is
// cleared before that operation and compared before exercise, whose calls may overwrite it.
TEST_P(VlenDamage, FailsWithACode) {
  const DamageCase c = GetParam();
  c.damage();
  VlenFile *f = vlen_open("news", 1);
  if (c.op == Op::kOpen) {
    EXPECT_EQ(f, nullptr);
    EXPECT_ERROR(c.routine, c.code);
    return;
  }
  ASSERT_NE(f, nullptr) << err_text();
  file_ = f;
  clear_error();
  EXPECT_EQ(run(c.op), -1);
  EXPECT_ERROR(c.routine, c.code);
  exercise();
  vlen_close(file_);
  // The handle is closed, so the fixture must not keep a pointer to it.
  file_ = nullptr;
}

// These four helpers write a value at a byte offset of a closed file: mp into the map, st into the
// store, 16 or 32 bits wide.
void mp16(size_t off, uint16_t v) {
  patch_u16("news.mp", off, v);
}
void mp32(size_t off, uint32_t v) {
  patch_u32("news.mp", off, v);
}
void st16(size_t off, uint16_t v) {
  patch_u16("news.st", off, v);
}
void st32(size_t off, uint32_t v) {
  patch_u32("news.st", off, v);
}

using enum Op;

// Each value breaks one rule. A min_block of 130 is no multiple of the unit 25. An entry at 1600
// starts inside the store, but its 125 bytes would end at 1725, past 1655; at 0xFFFFFFF0 the sum
// would wrap round in 32 bits. A size word of 150 contradicts record 1, whose 102 bytes call for
// 125. In a freed image the mark is at +3 and the link at +7. Linking number 2 to 3 makes a chain
// of two where the header counts one. The names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vlen3, VlenDamage,
    testing::Values(
        // Headers that describe no pair.
        DamageCase{"unit_0", [] { mp16(VLEN_H_UNIT, 0); }, kOpen, 401, 441},
        DamageCase{"unit_2000", [] { mp16(VLEN_H_UNIT, 2000); }, kOpen, 401, 441},
        DamageCase{"min_block_5", [] { mp16(VLEN_H_MIN_BLOCK, 5); }, kOpen, 401, 441},
        DamageCase{"min_block_off_unit", [] { mp16(VLEN_H_MIN_BLOCK, 130); }, kOpen, 401, 441},
        DamageCase{"max_below_min", [] { mp16(VLEN_H_MAX_BLOCK, 100); }, kOpen, 401, 441},
        DamageCase{"max_block_huge", [] { mp16(VLEN_H_MAX_BLOCK, 65000); }, kOpen, 401, 441},
        DamageCase{"map_base", [] { mp32(VLEN_H_MAP_BASE, 753); }, kOpen, 401, 441},
        DamageCase{"map_base_far", [] { mp32(VLEN_H_MAP_BASE, 0xFFFFFFF0u); }, kOpen, 401, 441},
        DamageCase{"store_end_in_user_header", [] { mp32(VLEN_H_STORE_END, 100); }, kOpen, 401,
                   441},
        DamageCase{"highest_past_map", [] { mp32(VLEN_H_HIGHEST, 1000); }, kOpen, 401, 441},
        DamageCase{"highest_negative", [] { mp32(VLEN_H_HIGHEST, 0x80000000u); }, kOpen, 401, 441},
        DamageCase{"free_count_above_highest", [] { mp32(VLEN_H_FREE_NUMBERS, 5); }, kOpen, 401,
                   441},
        DamageCase{"free_head_above_highest", [] { mp32(VLEN_H_FREE_NUMBER_HEAD, 9); }, kOpen, 401,
                   441},
        DamageCase{"free_head_without_count", [] { mp32(VLEN_H_FREE_NUMBERS, 0); }, kOpen, 401,
                   441},
        DamageCase{"store_copy_min", [] { st16(0, 150); }, kOpen, 401, 442},
        DamageCase{"store_copy_max", [] { st16(2, 3375); }, kOpen, 401, 442},
        DamageCase{"store_copy_unit", [] { st16(4, 5); }, kOpen, 401, 442},
        DamageCase{"store_of_4_bytes", [] { truncate("news.st", 4); }, kOpen, 401, 442},
        DamageCase{"store_without_user_header", [] { truncate("news.st", 500); }, kOpen, 401, 442},
        DamageCase{"map_shorter_than_header", [] { truncate("news.mp", 100); }, kOpen, 401, 2},
        DamageCase{"map_empty", [] { truncate("news.mp", 0); }, kOpen, 401, 2},
        // Map entries that name no block of their size.
        DamageCase{"entry_longer_than_max_block", [] { mp16(entry_at(1) + 4, 5000); }, kRead1, 402,
                   440},
        DamageCase{"entry_length_1", [] { mp16(entry_at(1) + 4, 1); }, kRead1, 402, 440},
        DamageCase{"entry_at_0", [] { mp32(entry_at(1), 0); }, kRead1, 402, 440},
        DamageCase{"entry_in_user_header", [] { mp32(entry_at(1), 10); }, kRead1, 402, 440},
        DamageCase{"entry_past_store", [] { mp32(entry_at(1), 1600); }, kRead1, 402, 440},
        DamageCase{"entry_wraps", [] { mp32(entry_at(1), 0xFFFFFFF0u); }, kRead1, 402, 440},
        DamageCase{"size_word_read", [] { st16(kBlock1, 150); }, kRead1, 402, 440},
        DamageCase{"size_word_write", [] { st16(kBlock1, 150); }, kWrite1, 403, 440},
        DamageCase{"size_word_delete", [] { st16(kBlock1, 150); }, kDelete1, 404, 440},
        DamageCase{"entry_past_store_write", [] { mp32(entry_at(1), 1600); }, kWrite1, 403, 440},
        DamageCase{"entry_in_header_delete", [] { mp32(entry_at(1), 2); }, kDelete1, 404, 440},
        // Delete heap chains.
        DamageCase{"head_in_store_header", [] { mp32(kHead150, 2); }, kWriteNew150, 413, 440},
        DamageCase{"head_past_store", [] { mp32(kHead150, kStoreEnd); }, kWriteNew150, 413, 440},
        DamageCase{"head_at_a_live_block", [] { mp32(kHead150, kBlock1); }, kWriteNew150, 410, 440},
        DamageCase{"link_to_itself", [] { st32(kBlock2 + 7, kBlock2); }, kWriteNew150, 410, 440},
        DamageCase{"link_into_header", [] { st32(kBlock2 + 7, 4); }, kWriteNew150, 410, 440},
        DamageCase{"mark_damaged", [] { st16(kBlock2 + 3, 0x4141); }, kWriteNew150, 410, 440},
        DamageCase{"freed_length_of_another_size", [] { st16(kBlock2, 300); }, kWriteNew150, 410,
                   440},
        DamageCase{"block_freed_twice", [] { mp32(kHead125, kBlock3); }, kDelete3, 413, 440},
        // Freed-number chains.
        DamageCase{"number_chain_loop", [] { mp32(entry_at(2), 2); }, kNewRecord, 407, 440},
        DamageCase{"freed_number_holds_data", [] { mp16(entry_at(2) + 4, 50); }, kNewRecord, 407,
                   440},
        DamageCase{"number_link_above_highest", [] { mp32(entry_at(2), 9); }, kNewRecord, 407, 440},
        DamageCase{"chain_longer_than_count", [] { mp32(entry_at(2), 3); }, kNewRecord, 407, 440}),
    [](const testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

TEST(VlenDamageLoops, AHeapLoopThroughTwoBlocksEndsAtTheSecondTake) {
  testsupport::TempDir dir;
  ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
  VlenFile *f = vlen_open("news", 1);
  ASSERT_NE(f, nullptr);
  // With its length a record takes 132 bytes and so a 150 block, which puts the three at 1030,
  // 1180 and 1330.
  const auto data = pattern(130, 1);
  for (int i = 0; i < 3; ++i) {
    const int32_t n = vlen_new_record(f);
    ASSERT_EQ(vlen_write(f, n, data.data(), 130), 130);
  }
  ASSERT_EQ(vlen_delete(f, 1), 130);  // block 1030
  ASSERT_EQ(vlen_delete(f, 2), 130);  // block 1180, links to 1030
  ASSERT_EQ(vlen_close(f), 0);
  patch_u32("news.st", 1030 + 7, 1180);          // 1030 links back to 1180
  // Two freed blocks make 300 bytes; 450 leaves room for a third take, so the byte count does not
  // rule it out before the loop is met.
  patch_u32("news.mp", VLEN_H_HEAP_BYTES, 450);  // and the count believes in three blocks
  f = vlen_open("news", 1);
  ASSERT_NE(f, nullptr);
  // Taking 1180 then 1030 succeeds; the next take would be 1180 again,
  // which now holds a record and no freed image.
  int32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    const int32_t n = vlen_new_record(f);
    ASSERT_GT(n, 0);
    last = vlen_write(f, n, data.data(), 130);
    // Stopping at the first failure keeps last and error_status as that write left them.
    if (last < 0) break;
  }
  EXPECT_EQ(last, -1);
  EXPECT_EQ(error_status.routine, 410);
  EXPECT_EQ(error_status.code, 440);
  vlen_close(f);
}

// Random bytes of a good pair overwritten, many times over: whatever the
// damage, every result is a length, 0 or -1, and a read never writes past
// the max_block - 2 bytes its buffer is promised to need.
TEST(VlenDamageRandom, NoReadOverrunsItsBuffer) {
  testsupport::TempDir dir;
  ASSERT_EQ(vlen_create("good", 102, 3335, 25, 64), 0);
  VlenFile *f = vlen_open("good", 1);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 24; ++i) {
    const int32_t n = vlen_new_record(f);
    // The lengths run from 0 (i = 0) to 873 (i = 9) and start over past 900, as 970 gives 70, so
    // the blocks are of many sizes.
    const auto data = pattern(static_cast<size_t>(i * 97 % 900), static_cast<uint8_t>(i));
    ASSERT_EQ(vlen_write(f, n, data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int32_t>(data.size()));
  }
  // Frees records 3, 7, 11, 15, 19 and 23, so there are heap lists and a freed-number chain for
  // the damage to hit.
  for (int32_t n = 3; n <= 24; n += 4) ASSERT_GE(vlen_delete(f, n), 0);
  ASSERT_EQ(vlen_close(f), 0);
  const auto good_map = testsupport::read_file("good.mp");
  const auto good_store = testsupport::read_file("good.st");

  // 3335 rounded up to a multiple of 25 is 3350, the largest block; two of its bytes hold the
  // length.
  constexpr size_t kPromised = 3350 - 2;
  constexpr uint8_t kCanary = 0xC5;
  // The fixed seed gives the same damage in every run, so a failing round can be repeated by its
  // number.
  std::mt19937 rng(7);
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    auto map = good_map;
    auto store = good_store;
    const int hits = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hits; ++h) {
      auto &target = (rng() % 2) ? map : store;
      // The right side of an assignment is evaluated first, so the value is drawn before the
      // position and the sequence does not depend on the compiler. A byte may get the value it
      // had, so a round can leave the pair sound.
      target[rng() % target.size()] = static_cast<uint8_t>(rng());
    }
    testsupport::write_file("news.mp", map);
    testsupport::write_file("news.st", store);
    VlenFile *d = vlen_open("news", 1);
    // Refusing the damaged pair is a correct result, and there is no handle to test or close.
    if (d == nullptr) continue;
    ++opened;
    // The 32 bytes past the promised size keep the canary unless a read runs over.
    std::vector<uint8_t> buf(kPromised + 32, kCanary);
    for (int32_t n = 0; n <= 26; ++n) {
      const int32_t stored = vlen_read(d, n, nullptr, 0);
      // Without a buffer the result may go up to the whole block, 3350, and may not be 1, which is
      // less than the length bytes alone; with a buffer the limit is 3348.
      EXPECT_TRUE(stored == -1 || stored == 0 || (stored >= 2 && stored <= 3350)) << stored;
      const int32_t got = vlen_read(d, n, buf.data(), 0);
      EXPECT_TRUE(got >= -1 && got <= static_cast<int32_t>(kPromised)) << got;
      for (size_t i = kPromised; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], kCanary) << "round " << round;
    }
    // The changes come after all the reads, so that the reads meet the damage as it was made.
    // Writes go to 1, 6, 11, 16, 21 and 26 and deletes to the number after each, so the last ones
    // lie above the 24 records.
    for (int32_t n = 1; n <= 26; n += 5) {
      EXPECT_GE(vlen_write(d, n, buf.data(), static_cast<uint16_t>(rng() % 600)), -1);
      EXPECT_GE(vlen_delete(d, n + 1), -1);
      EXPECT_GE(vlen_new_record(d), -1);
    }
    vlen_close(d);
  }
  // Without this bound the test would pass even if every pair were refused at the open and no read
  // were tried.
  EXPECT_GT(opened, 100) << "most damage lies in entries and blocks, past the open's checks";
}

}  // namespace
}  // namespace vlen3_test
