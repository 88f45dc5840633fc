// Insertion: the first node, the split rule, growth at the root, equal keys,
// sequence numbers and discriminators, the order of writes and the height
// limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_fixture.h"
#include "support/platform_faults.h"

namespace bttest {
namespace {

class BtreeInsert : public BtreeTest {};

TEST_F(BtreeInsert, FirstEntryMakesALeafRoot) {
  make(4, kInt32, 7);
  EXPECT_EQ(insert(42, 420), 420);
  EXPECT_EQ(root_of(ix()), static_cast<int32_t>(kFirstNode));
  EXPECT_EQ(header32(ix(), FLEN_H_IN_USE), 1u);
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 1u);
  NodeCopy n;
  ASSERT_TRUE(read_copy(ix(), root_of(ix()), n));
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(n.left_child, 0);
  EXPECT_EQ(n.children[0], 0);
  EXPECT_EQ(n.records[0], 420);
  EXPECT_EQ(check(), "");
}

// 2m + 1 ascending keys: the last one splits the root leaf and key m + 1 goes
// up into a new root.
TEST_F(BtreeInsert, AscendingKeysSplitTheRootLeafAtTheMiddle) {
  const struct {
    int16_t order;
    const char *picture;
  } cases[] = {
      {1, "[[1] 2 [3]]"},
      {2, "[[1 2] 3 [4 5]]"},
      {3, "[[1 2 3] 4 [5 6 7]]"},
      {7, "[[1 2 3 4 5 6 7] 8 [9 10 11 12 13 14 15]]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.order);
    path_ = "o" + std::to_string(c.order) + ".nx";
    make(4, kInt32, c.order);
    for (int32_t k = 1; k <= 2 * c.order; ++k) ASSERT_EQ(insert(k, k * 10), k * 10);
    EXPECT_EQ(header32(ix(), FLEN_H_IN_USE), 1u);
    ASSERT_EQ(insert(2 * c.order + 1, 1), 1);
    EXPECT_EQ(shape(ix()), c.picture);
    // The old root keeps the left half; the right half and the root are new.
    NodeCopy r;
    ASSERT_TRUE(read_copy(ix(), root_of(ix()), r));
    const auto size = static_cast<uint32_t>(2 * c.order * (4 + 8) + 6);
    EXPECT_EQ(r.left_child, static_cast<int32_t>(kFirstNode));
    EXPECT_EQ(r.children[0], static_cast<int32_t>(kFirstNode + size));
    EXPECT_EQ(root_of(ix()), static_cast<int32_t>(kFirstNode + 2 * size));
    EXPECT_EQ(header32(ix(), FLEN_H_IN_USE), 3u);
    EXPECT_EQ(check(), "");
    close();
  }
}

// A full leaf of order 2 holding 10 20 30 40: wherever the new key falls,
// both halves keep two entries; the middle one of the five goes up, the new
// key itself when it is the middle.
TEST_F(BtreeInsert, SplitOfAFullLeafByPositionOfTheNewKey) {
  const struct {
    int32_t key;
    const char *picture;
  } cases[] = {
      {5, "[[5 10] 20 [30 40]]"},   {15, "[[10 15] 20 [30 40]]"}, {25, "[[10 20] 25 [30 40]]"},
      {35, "[[10 20] 30 [35 40]]"}, {45, "[[10 20] 30 [40 45]]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    path_ = "s" + std::to_string(c.key) + ".nx";
    make(4, kInt32, 2);
    ASSERT_EQ(insert_all({10, 20, 30, 40}), 0);
    ASSERT_EQ(insert(c.key, 7), 7);
    EXPECT_EQ(shape(ix()), c.picture);
    EXPECT_EQ(check(), "");
    close();
  }
}

// A split in an inner node hands the subtree that followed the median to the
// new right node as its left child.
TEST_F(BtreeInsert, SplitOfAnInnerNodeKeepsTheSubtreesInOrder) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5}), 0);
  EXPECT_EQ(shape(ix()), "[[1] 2 [3] 4 [5]]");
  ASSERT_EQ(insert(6, 60), 60);
  ASSERT_EQ(insert(7, 70), 70);
  EXPECT_EQ(shape(ix()), "[[[1] 2 [3]] 4 [[5] 6 [7]]]");
  EXPECT_EQ(check(), "");
}

// An equal key (also one that differs only in letter case, for the two
// comparisons that ignore it) returns the stored record pointer and changes
// nothing, in memory or on disk.
TEST_F(BtreeInsert, EqualKeyReturnsTheStoredRecordAndChangesNothing) {
  const struct {
    int16_t kind;
    std::vector<uint8_t> stored, given;
  } cases[] = {
      {kText, text("Hello", 8), text("hELLO", 8)},
      {kText, text("abc", 8), {'A', 'B', 'C', 0, 'x', 'y', 'z', 'q'}},  // ends at the NUL
      {kBytes, text("MiXeD", 8), text("mixed", 8)},
      {kInt32, {7, 0, 0, 0}, {7, 0, 0, 0}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    path_ = "e" + std::to_string(n++) + ".nx";
    make(8, c.kind, 2);
    ASSERT_EQ(bt_insert(ix(), c.stored.data(), 111), 111);
    ASSERT_EQ(flen_flush(file_), 0);
    const std::vector<uint8_t> before = bytes();
    EXPECT_EQ(bt_insert(ix(), c.given.data(), 222), 111);
    EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 1u);
    ASSERT_EQ(flen_flush(file_), 0);
    EXPECT_EQ(bytes(), before);
    close();
  }
}

// Sequence kind: the first key of a user value keeps 0; the next ones take
// serial + 1, serial + 2 and sort after it.
TEST_F(BtreeInsert, SequenceNumbersZeroThenSerialPlusOne) {
  make(4, kInt32 | kDuplicates, 2);
  ASSERT_EQ(header32(ix(), FLEN_H_KEY_LENGTH) & 0xFFFF, 8u);
  ASSERT_EQ(insert(5, 1), 1);
  ASSERT_EQ(insert(5, 2), 2);  // serial 1
  const uint32_t s = header32(ix(), FLEN_H_SERIAL);
  ASSERT_EQ(s, 1u);
  std::vector<uint32_t> sequences;
  for (int32_t record : {10, 11, 12}) {
    ASSERT_EQ(insert(9, record), record);
    sequences.push_back(static_cast<uint32_t>(i32(ix()->current_key + 4)));
  }
  EXPECT_EQ(sequences, (std::vector<uint32_t>{0, s + 1, s + 2}));
  EXPECT_EQ(header32(ix(), FLEN_H_SERIAL), s + 2);
  // Index order within the group follows the sequence numbers.
  uint8_t out[4];
  EXPECT_EQ(bt_find(ix(), k32(9).data()), 10);
  EXPECT_EQ(bt_next(ix(), out), 11);
  EXPECT_EQ(bt_next(ix(), out), 12);
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeInsert, RecordKindOrdersEqualUserKeysByDiscriminator) {
  make(8, kInt32 | kRecordKind | kDuplicates, 2);
  auto key = [](int32_t disc, int32_t user) {
    std::vector<uint8_t> k(8);
    const auto d = k32(disc), u = k32(user);
    std::copy(d.begin(), d.end(), k.begin());
    std::copy(u.begin(), u.end(), k.begin() + 4);
    return k;
  };
  ASSERT_EQ(bt_insert(ix(), key(7, 100).data(), 70), 70);
  ASSERT_EQ(bt_insert(ix(), key(3, 100).data(), 30), 30);
  ASSERT_EQ(bt_insert(ix(), key(3, 100).data(), 99), 30);  // identical key and discriminator
  uint8_t out[8];
  EXPECT_EQ(bt_first(ix(), out), 30);
  EXPECT_EQ(i32(out), 3);
  EXPECT_EQ(bt_next(ix(), out), 70);
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 2u);
  EXPECT_EQ(check(), "");
}

// The position after an insertion that split nodes is rebuilt before the next
// step, which returns the true neighbours.
TEST_F(BtreeInsert, StepAfterASplitReturnsTheTrueNeighbour) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({10, 20, 30, 40, 50, 35}), 0);
  ASSERT_EQ(shape(ix()), "[[10] 20 [30 35] 40 [50]]");
  ASSERT_EQ(insert(33, 330), 330);  // splits the leaf, its parent, grows a root
  ASSERT_EQ(shape(ix()), "[[[10] 20 [30]] 33 [[35] 40 [50]]]");
  EXPECT_EQ(ix()->position_invalid, 1);
  uint8_t out[4];
  EXPECT_EQ(bt_next(ix(), out), 350);
  EXPECT_EQ(i32(out), 35);
  ASSERT_EQ(insert(34, 340), 340);
  EXPECT_EQ(bt_prev(ix(), out), 330);
  EXPECT_EQ(bt_prev(ix(), out), 300);
  EXPECT_EQ(check(), "");
}

// The tree never grows past ten levels: the insertion that would need an
// eleventh is refused before anything changes, and the tree stays sound.
TEST_F(BtreeInsert, AnEleventhLevelIsRefused) {
  make(4, kInt32, 1);
  int32_t k = 0;
  int32_t r = 0;
  while (k < 100000 && (r = insert(k, k + 1)) == k + 1) ++k;
  ASSERT_EQ(r, -1);
  EXPECT_TRUE(recorded(225, 240));
  EXPECT_GE(k + 1, 2047);  // an eleven-level tree of order 1 holds at least 2047
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), static_cast<uint32_t>(k));
  EXPECT_EQ(check(), "");
  uint8_t out[4];
  EXPECT_EQ(bt_last(ix(), out), k);
  EXPECT_EQ(ix()->depth, BT_MAX_DEPTH);
  // Keys that fit in a node that is not full still go in.
  EXPECT_EQ(insert(-5, 5), 5);
  EXPECT_EQ(check(), "");
}

// Writes go bottom-up: the new right node, then the node split, then the new
// root (the clean file's header is marked changed at the first allocation).
TEST_F(BtreeInsert, WritesGoBottomUp) {
  make(4, kInt32, 1, FLEN_MODE_WRITE_THROUGH);
  ASSERT_EQ(insert_all({1, 2}), 0);
  close();
  const uint32_t size = 2 * 1 * 12 + 6;
  const auto writes = write_sequence(FLEN_MODE_WRITE_THROUGH, [&] { insert(3, 30); });
  EXPECT_EQ(writes, (std::vector<std::string>{"header", std::to_string(kFirstNode + size),
                                              std::to_string(kFirstNode),
                                              std::to_string(kFirstNode + 2 * size)}));
  EXPECT_EQ(shape(ix()), "[[1] 2 [3]]");
  EXPECT_EQ(check(), "");
}

// A key beyond the last entry, looked up and then inserted (as the converter
// adds its records), goes in along the right edge the lookup or the
// insertion before it noted, instead of a descent from the root. The tree
// must be the one the descent builds: the same keys in the same nodes at the
// same addresses, and the same results. The descent's file is reopened
// before each insertion, which forgets the edge.
TEST_F(BtreeInsert, RightEdgeAppendsBuildTheTreeTheDescentBuilds) {
  const struct {
    const char *name;
    int16_t kind, order;
    int32_t step;  // +1: keys ascending; -1: descending, for a descending index
  } cases[] = {
      {"ascending, order 1", kInt32, 1, 1},
      {"ascending, order 2", kInt32, 2, 1},
      {"descending index, order 2", kInt32 | kDescending, 2, -1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    // Runs of appends, broken by an equal key (refused), a key that falls
    // inside the tree, and a jump.
    std::vector<int32_t> keys;
    for (int32_t k = 1; k <= 120; ++k) keys.push_back(k * c.step);
    keys.push_back(120 * c.step);
    keys.push_back(60 * c.step);
    for (int32_t k = 500; k <= 620; k += 3) keys.push_back(k * c.step);
    keys.push_back(121 * c.step);
    for (int32_t k = 621; k <= 700; ++k) keys.push_back(k * c.step);

    const auto record_of = [](int32_t k) { return (k < 0 ? -k : k) * 10 + 1; };
    std::vector<int32_t> appended, descended;
    path_ = "descent" + tag + ".nx";
    make(4, c.kind, c.order);
    for (int32_t k : keys) {
      reopen();
      descended.push_back(insert(k, record_of(k)));
    }
    const std::string descent_shape = shape(ix());
    const auto descent_header =
        std::vector<uint32_t>{header32(ix(), FLEN_H_ROOT), header32(ix(), FLEN_H_IN_USE),
                              header32(ix(), FLEN_H_KEY_COUNT), header32(ix(), FLEN_H_END_OFFSET)};
    close();

    path_ = "edge" + tag + ".nx";
    make(4, c.kind, c.order);
    for (size_t i = 0; i < keys.size(); ++i) {
      // The lookup the database layer's find makes: the entry at or after
      // the key, here the last one for a key beyond it.
      uint8_t at_or_after[4];
      const int32_t found = bt_find_ge(ix(), k32(keys[i]).data(), at_or_after);
      if (i > 0) {
        EXPECT_GT(found, 0) << keys[i];
      }
      appended.push_back(insert(keys[i], record_of(keys[i])));
    }
    EXPECT_EQ(appended, descended);
    // The position after the last append is on its entry.
    uint8_t out[4];
    EXPECT_EQ(bt_prev(ix(), out), record_of(699));
    EXPECT_EQ(check(), "");
    EXPECT_EQ(shape(ix()), descent_shape);
    EXPECT_EQ((std::vector<uint32_t>{header32(ix(), FLEN_H_ROOT), header32(ix(), FLEN_H_IN_USE),
                                     header32(ix(), FLEN_H_KEY_COUNT),
                                     header32(ix(), FLEN_H_END_OFFSET)}),
              descent_header);
    for (int32_t k : keys) EXPECT_EQ(find(k), record_of(k)) << k;
    close();
  }
}

// An insertion that fails after it changed part of the tree leaves the
// index file damaged: its flush then writes what it holds but refuses with
// 147, and the file is never marked clean while it stays open.
TEST_F(BtreeInsert, AnInsertionThatFailsPartWayRefusesTheFlushWith147) {
  make(4, kInt32, 2, FLEN_MODE_WRITE_THROUGH);
  ASSERT_EQ(insert_all({1, 2, 3, 4}), 0);
  ASSERT_EQ(flen_flush(file_), 0);
  // The split of the root leaf writes the header (38), the new right node,
  // the old node and the new root: the old node's write fails.
  plat_fault_on(PLAT_OP_WRITE, 3, PLAT_FAULT_ERROR);
  EXPECT_EQ(insert(5, 50), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  EXPECT_EQ(file_->damaged, 1);

  clear_error();
  EXPECT_EQ(flen_flush(file_), -1);
  EXPECT_EQ(error_status.routine, 111);
  EXPECT_EQ(error_status.code, 147);
  EXPECT_STREQ(error_status.source_file, ERR_PATH_FLEN3);
  EXPECT_EQ(testsupport::get_u16(bytes(), FLEN_H_STATUS), 38u);
  close();
  EXPECT_EQ(testsupport::get_u16(bytes(), FLEN_H_STATUS), 38u);
}

}  // namespace
}  // namespace bttest
