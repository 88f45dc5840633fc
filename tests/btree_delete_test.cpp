// Deletion: removing from a leaf, predecessor replacement, borrowing from and
// merging with the right or the left sibling, the root shrinking, deletion at
// the position with duplicates, and the order of writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_fixture.h"
#include "platform/platform.h"

namespace bttest {
namespace {

class BtreeDelete : public BtreeTest {};

TEST_F(BtreeDelete, TheOnlyEntryFreesTheRoot) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert(8, 80), 80);
  const int32_t old_root = root_of(ix());
  EXPECT_EQ(remove(8), 80);
  EXPECT_EQ(root_of(ix()), 0);
  EXPECT_EQ(header32(ix(), FLEN_H_IN_USE), 0u);
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 0u);
  EXPECT_EQ(header32(ix(), FLEN_H_FREE_HEAD), static_cast<uint32_t>(old_root));
  EXPECT_EQ(check(), "");
  // The next insertion reuses the freed node.
  ASSERT_EQ(insert(9, 90), 90);
  EXPECT_EQ(root_of(ix()), old_root);
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeDelete, AKeyNotStoredChangesNothingAndRecordsNothing) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6}), 0);
  ASSERT_EQ(flen_flush(file_), 0);
  const std::vector<uint8_t> before = bytes();
  clear_error();
  EXPECT_EQ(remove(7), 0);
  EXPECT_EQ(remove(0), 0);
  EXPECT_EQ(error_status.code, 0);
  ASSERT_EQ(flen_flush(file_), 0);
  EXPECT_EQ(bytes(), before);
}

TEST_F(BtreeDelete, EmptyIndexGivesZero) {
  make(4, kInt32, 2);
  clear_error();
  EXPECT_EQ(remove(1), 0);
  EXPECT_EQ(bt_delete(ix(), nullptr), 0);
  EXPECT_EQ(error_status.code, 0);
}

// Deleting leaves no position: a step or a deletion at the position is
// refused until the caller positions again.
TEST_F(BtreeDelete, LeavesNoPosition) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2, 3}), 0);
  ASSERT_EQ(remove(2), 20);
  EXPECT_EQ(ix()->depth, 0);
  EXPECT_EQ(i32(ix()->current_key), 2);
  uint8_t out[4];
  EXPECT_EQ(bt_next(ix(), out), -1);
  EXPECT_TRUE(recorded(208, 20));
  EXPECT_EQ(bt_prev(ix(), out), -1);
  EXPECT_TRUE(recorded(203, 20));
  EXPECT_EQ(bt_delete(ix(), nullptr), -1);
  EXPECT_TRUE(recorded(210, 20));
  EXPECT_EQ(bt_locate(ix(), k32(2).data(), out, 1), 30);
  EXPECT_EQ(bt_delete(ix(), nullptr), 30);
  EXPECT_EQ(shape(ix()), "[1]");
}

struct ShapeCase {
  std::vector<int32_t> inserts;
  const char *before;
  int32_t key;
  const char *after;
};

class BtreeDeleteShapes : public BtreeTest {
 protected:
  void run(int16_t order, const std::vector<ShapeCase> &cases) {
    int n = 0;
    for (const ShapeCase &c : cases) {
      SCOPED_TRACE(c.before + std::string(" minus ") + std::to_string(c.key));
      path_ = "o" + std::to_string(order) + "c" + std::to_string(n++) + ".nx";
      make(4, kInt32, order);
      ASSERT_EQ(insert_all(c.inserts), 0);
      ASSERT_EQ(shape(ix()), c.before);
      EXPECT_EQ(remove(c.key), c.key * 10);
      EXPECT_EQ(shape(ix()), c.after);
      EXPECT_EQ(check(), "");
      close();
    }
  }
};

// Order 3: a leaf dropping to 2 next to a right sibling of 3 merges, of 4 or
// 5 borrows one, of 6 borrows two; the two end at m + h - 1 and b - h.
TEST_F(BtreeDeleteShapes, RightSiblingBorrowOrMerge) {
  run(3, {
             {{1, 2, 3, 4, 5, 6, 7}, "[[1 2 3] 4 [5 6 7]]", 1, "[2 3 4 5 6 7]"},
             {{1, 2, 3, 4, 5, 6, 7, 8}, "[[1 2 3] 4 [5 6 7 8]]", 1, "[[2 3 4] 5 [6 7 8]]"},
             {{1, 2, 3, 4, 5, 6, 7, 8, 9}, "[[1 2 3] 4 [5 6 7 8 9]]", 1, "[[2 3 4] 5 [6 7 8 9]]"},
             {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
              "[[1 2 3] 4 [5 6 7 8 9 10]]",
              1,
              "[[2 3 4 5] 6 [7 8 9 10]]"},
         });
}

// The last child uses its left sibling.
TEST_F(BtreeDeleteShapes, LastChildUsesTheLeftSibling) {
  run(3, {
             {{5, 6, 7, 8, 9, 10, 11}, "[[5 6 7] 8 [9 10 11]]", 11, "[5 6 7 8 9 10]"},
             {{5, 6, 7, 8, 9, 10, 11, 1}, "[[1 5 6 7] 8 [9 10 11]]", 11, "[[1 5 6] 7 [8 9 10]]"},
             {{5, 6, 7, 8, 9, 10, 11, 1, 2},
              "[[1 2 5 6 7] 8 [9 10 11]]",
              11,
              "[[1 2 5 6] 7 [8 9 10]]"},
             {{5, 6, 7, 8, 9, 10, 11, 1, 2, 3},
              "[[1 2 3 5 6 7] 8 [9 10 11]]",
              11,
              "[[1 2 3 5] 6 [7 8 9 10]]"},
         });
}

// An inner entry is replaced by the largest key of its left subtree, with
// that key's record pointer; the replacement keeps the inner entry's child.
TEST_F(BtreeDeleteShapes, InnerEntryTakesItsPredecessor) {
  run(2, {
             {{1, 2, 3, 4, 5, 0}, "[[0 1 2] 3 [4 5]]", 3, "[[0 1] 2 [4 5]]"},
             {{1, 2, 3, 4, 5, 6, 7}, "[[1 2] 3 [4 5 6 7]]", 3, "[[1 2] 4 [5 6 7]]"},
             {{1, 2, 3, 4, 5}, "[[1 2] 3 [4 5]]", 3, "[1 2 4 5]"},
         });
  run(1, {
             // The predecessor's leaf empties and merges on the left; its
             // parent empties and merges with the right half; the root goes.
             {{1, 2, 3, 4, 5, 6, 7}, "[[[1] 2 [3]] 4 [[5] 6 [7]]]", 4, "[[1 2] 3 [5] 6 [7]]"},
             // A merge two levels down shrinks the root.
             {{1, 2, 3, 4, 5, 6, 7}, "[[[1] 2 [3]] 4 [[5] 6 [7]]]", 1, "[[2 3] 4 [5] 6 [7]]"},
         });
}

TEST_F(BtreeDelete, InnerEntryKeepsThePredecessorsRecordPointer) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7}), 0);
  ASSERT_EQ(remove(4), 40);
  NodeCopy r;
  ASSERT_TRUE(read_copy(ix(), root_of(ix()), r));
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(i32(r.keys[0].data()), 3);
  EXPECT_EQ(r.records[0], 30);
}

// With duplicates, deleting at the position removes exactly the entry the
// search and the step reached, not another of its group.
TEST_F(BtreeDelete, AtThePositionRemovesExactlyTheEntryFound) {
  make(4, kInt32 | kDuplicates, 1);
  for (int32_t record = 1; record <= 6; ++record) ASSERT_EQ(insert(5, record), record);
  ASSERT_EQ(insert(4, 40), 40);
  ASSERT_EQ(insert(6, 60), 60);
  uint8_t out[4];
  ASSERT_EQ(bt_find(ix(), k32(5).data()), 1);
  ASSERT_EQ(bt_next(ix(), out), 2);
  ASSERT_EQ(bt_next(ix(), out), 3);
  EXPECT_EQ(bt_delete(ix(), nullptr), 3);
  EXPECT_EQ(check(), "");
  std::vector<int32_t> records;
  int32_t r = bt_first(ix(), out);
  for (;;) {
    records.push_back(r);
    const int32_t n = bt_next(ix(), out);
    if (n == r) break;
    r = n;
  }
  EXPECT_EQ(records, (std::vector<int32_t>{40, 1, 2, 4, 5, 6, 60}));
}

// The order of writes of each rebalancing case (immediate writes): the leaf
// that lost the entry, the header marked changed, then the rebalance's own
// writes, the parent, and a root emptied by a merge freed last of all.
TEST_F(BtreeDelete, OrderOfWrites) {
  const uint32_t size = 2 * 3 * 12 + 6;
  const std::string left = std::to_string(kFirstNode);
  const std::string right = std::to_string(kFirstNode + size);
  const std::string root = std::to_string(kFirstNode + 2 * size);
  const struct {
    std::vector<int32_t> inserts;
    int32_t key;
    std::vector<std::string> writes;
  } cases[] = {
      // A leaf that keeps m entries: only the leaf is written.
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {right, "header"}},
      // Borrow from the right: sibling, then child.
      {{1, 2, 3, 4, 5, 6, 7, 8}, 1, {left, "header", right, left, root}},
      // Merge with the right: sibling freed, child written; the root goes.
      {{1, 2, 3, 4, 5, 6, 7}, 1, {left, "header", right, left, root, root}},
      // Borrow from the left: child, then sibling.
      {{5, 6, 7, 8, 9, 10, 11, 1}, 11, {right, "header", right, left, root}},
      // Merge into the left: child freed, sibling written; the root goes.
      {{5, 6, 7, 8, 9, 10, 11}, 11, {right, "header", right, left, root, root}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    path_ = "w" + std::to_string(n++) + ".nx";
    make(4, kInt32, 3);
    ASSERT_EQ(insert_all(c.inserts), 0);
    close();
    EXPECT_EQ(write_sequence(FLEN_MODE_WRITE_THROUGH, [&] { remove(c.key); }), c.writes);
    EXPECT_EQ(check(), "");
    close();
  }
}

}  // namespace
}  // namespace bttest
