// Damaged index files: corrupted node images give an error code (never a
// crash, an overflow or an endless loop) in every operation, and the
// structural checker names the first violation with its node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_fixture.h"
#include "platform/platform.h"

namespace bttest {
namespace {

// Order 2, keys 1..9: [[1 2] 3 [4 5] 6 [7 8 9]].
constexpr uint32_t kSize = 2 * 2 * 12 + 6;
constexpr uint32_t kLeaf1 = kFirstNode;              // [1 2]
constexpr uint32_t kLeaf2 = kFirstNode + kSize;      // [4 5]
constexpr uint32_t kRoot = kFirstNode + 2 * kSize;   // [3 6]
constexpr uint32_t kLeaf3 = kFirstNode + 3 * kSize;  // [7 8 9]
constexpr uint32_t kEnd = kFirstNode + 4 * kSize;

constexpr uint32_t key_at(uint32_t i) {
  return 5 + i * 12;
}
constexpr uint32_t child_at(uint32_t i) {
  return key_at(i) + 4;
}

struct Patch {
  uint32_t at;
  uint32_t value;
  int width;
};

class BtreeDamage : public BtreeTest {
 protected:
  // Builds the tree, closes the file, applies the patches and opens it again.
  void damaged(const std::vector<Patch> &patches, bool must_open = true) {
    make(4, kInt32, 2);
    ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
    ASSERT_EQ(shape(ix()), "[[1 2] 3 [4 5] 6 [7 8 9]]");
    ASSERT_EQ(root_of(ix()), static_cast<int32_t>(kRoot));
    close();
    std::vector<uint8_t> b = bytes();
    for (const Patch &p : patches) {
      for (int i = 0; i < p.width; ++i)
        b.at(p.at + static_cast<size_t>(i)) = static_cast<uint8_t>(p.value >> (8 * i));
    }
    testsupport::write_file(path_, b);
    file_ = flen_open(path_.c_str(), 0);
    if (must_open) {
      ASSERT_NE(file_, nullptr);
    }
  }

  // Runs every operation once; none may crash, each gives a result.
  void run_everything() {
    uint8_t out[4];
    for (int32_t k : {0, 4, 5, 8, 10}) {
      EXPECT_GE(find(k), -1);
      EXPECT_GE(bt_locate(ix(), k32(k).data(), out, 1), -1);
      EXPECT_GE(bt_find_ge(ix(), k32(k).data(), out), -1);
      EXPECT_GE(bt_find_record(ix(), k32(k).data(), k * 10), 0);
    }
    EXPECT_GE(bt_first(ix(), out), -1);
    for (int i = 0; i < 12; ++i) EXPECT_GE(bt_next(ix(), out), -1);
    EXPECT_GE(bt_last(ix(), out), -1);
    for (int i = 0; i < 12; ++i) EXPECT_GE(bt_prev(ix(), out), -1);
    EXPECT_GE(insert(10, 100), -1);
    EXPECT_GE(insert(4, 40), -1);
    EXPECT_GE(remove(5), -1);
    EXPECT_GE(remove(1), -1);
    EXPECT_GE(remove(9), -1);
  }
};

// Corrupted images: the search for key 4 (through the root and the middle
// leaf) fails with the code given; every operation survives; the checker
// names the node.
TEST_F(BtreeDamage, CorruptedNodeImagesGiveAnErrorCode) {
  const struct {
    const char *name;
    std::vector<Patch> patches;
    int routine, code;
    std::string message;
    int32_t probe = 4;
  } cases[] = {
      {"count above 2m", {{kRoot, 5, 1}}, 218, 239, "node 2608: 5 entries, more than 4"},
      {"negative count", {{kRoot, 0x80, 1}}, 218, 239, "node 2608: -128 entries"},
      {"count of 24 in an order-2 node", {{kLeaf2, 24, 1}}, 218, 239, "node 2554: 24 entries"},
      {"child inside the header area",
       {{kRoot + child_at(0), 100, 4}},
       218,
       239,
       "node 100: lies inside the header area"},
      {"child past the end", {{kRoot + child_at(0), kEnd, 4}}, 218, 239, "lies past the end"},
      {"child reaching over the end",
       {{kRoot + child_at(0), kEnd - 10, 4}},
       218,
       239,
       "lies past the end"},
      {"child is the node itself", {{kRoot + child_at(0), kRoot, 4}}, 218, 239, "reached twice"},
      {"leaf and inner children mixed",
       {{kLeaf2 + child_at(1), kLeaf1, 4}},
       218,
       239,
       "node 2554: leaf and inner children mixed"},
      // The first leaf turned into an inner node whose children lead back
      // to the root: a cycle, cut off at the tenth level.
      {"cycle of child addresses",
       {{kLeaf1 + 1, kRoot, 4}, {kLeaf1 + child_at(0), kRoot, 4}, {kLeaf1 + child_at(1), kRoot, 4}},
       225,
       240,
       "node 2608: reached twice",
       0},
      {"root inside the header area", {{FLEN_H_ROOT, 100, 4}}, 218, 239, "lies inside the header"},
      {"root lost while nodes are in use", {{FLEN_H_ROOT, 0, 4}}, 200, 241, "root 0 with 4 nodes"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    path_ = "d" + std::to_string(n++) + ".nx";
    damaged(c.patches);
    const std::string verdict = check();
    EXPECT_NE(verdict.find(c.message), std::string::npos) << verdict;
    clear_error();
    EXPECT_EQ(find(c.probe), -1);
    EXPECT_TRUE(recorded(c.routine, c.code));
    run_everything();
    close();
  }
}

// Faults the operations cannot see but the checker must: broken order,
// counts, depth and free chain.
TEST_F(BtreeDamage, CheckerNamesTheFirstViolation) {
  const struct {
    const char *name;
    std::vector<Patch> patches;
    std::string message;
  } cases[] = {
      {"keys out of order in a node",
       {{kLeaf3 + key_at(0), 8, 4}, {kLeaf3 + key_at(1), 7, 4}},
       "node 2662: entry 1 is not after entry 0"},
      {"key outside its separators",
       {{kLeaf2 + key_at(1), 60, 4}},
       "node 2554: entry 1 is not before the separator above"},
      {"key below its separator", {{kLeaf3 + key_at(0), 6, 4}}, "node 2662: entry 0 is not after"},
      {"underfull node", {{kLeaf3, 1, 1}}, "node 2662: 1 entries, fewer than 2"},
      {"key_count", {{FLEN_H_KEY_COUNT, 8, 4}}, "key_count 8, but the tree holds 9 entries"},
      {"in_use", {{FLEN_H_IN_USE, 5, 4}}, "in_use 5, but the tree has 4 nodes"},
      {"free_count without a chain", {{FLEN_H_FREE_COUNT, 1, 4}}, "free chain: 0 nodes"},
      {"free chain into the tree",
       {{FLEN_H_FREE_HEAD, kLeaf1, 4}, {FLEN_H_FREE_COUNT, 1, 4}},
       "freed node 2500: reached twice"},
      {"free chain past the end",
       {{FLEN_H_FREE_HEAD, kEnd, 4}, {FLEN_H_FREE_COUNT, 1, 4}},
       "freed node 2716: lies past the end"},
      {"order out of range", {{FLEN_H_ORDER, 13, 2}}, "order 13"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    path_ = "v" + std::to_string(n++) + ".nx";
    damaged(c.patches, false);
    if (file_ == nullptr) continue;  // a header the file layer itself refuses
    const std::string verdict = check();
    EXPECT_NE(verdict.find(c.message), std::string::npos) << verdict;
    EXPECT_NE(error_status.code, 0);
    close();
  }
}

// Every finding, each with the byte offset it concerns: the header field of
// the index's slot, or the node. A fault in the tree ends its walk (the
// counts are then not held against it); the free chain is walked anyway.
TEST_F(BtreeDamage, CheckerReportsEveryFindingAtItsOffset) {
  struct Found {
    int64_t offset;
    int16_t code;
    bool operator==(const Found &) const = default;
  };
  const struct {
    const char *name;
    std::vector<Patch> patches;
    std::vector<Found> found;
  } cases[] = {
      {"counts and free chain",
       {{FLEN_H_KEY_COUNT, 8, 4}, {FLEN_H_IN_USE, 5, 4}, {FLEN_H_FREE_COUNT, 1, 4}},
       {{FLEN_H_KEY_COUNT, BT_FINDING_KEY_COUNT},
        {FLEN_H_IN_USE, BT_FINDING_IN_USE},
        {FLEN_H_FREE_HEAD, BT_FINDING_FREE_CHAIN}}},
      {"a node, then the free chain",
       {{kLeaf3, 1, 1}, {FLEN_H_KEY_COUNT, 8, 4}, {FLEN_H_FREE_COUNT, 1, 4}},
       {{kLeaf3, BT_FINDING_NODE}, {FLEN_H_FREE_HEAD, BT_FINDING_FREE_CHAIN}}},
      {"the header ends the check",
       {{FLEN_H_DIRECTION, 7, 2}, {FLEN_H_KEY_COUNT, 8, 4}},
       {{FLEN_H_DIRECTION, BT_FINDING_HEADER}}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    path_ = "e" + std::to_string(n++) + ".nx";
    damaged(c.patches);
    std::vector<Found> found;
    std::vector<std::string> files;
    const auto collect = [](void *context, const char *file, int64_t offset, int16_t code,
                            const char *text) {
      auto &out =
          *static_cast<std::pair<std::vector<Found> *, std::vector<std::string> *> *>(context);
      out.first->push_back({offset, code});
      out.second->push_back(std::string(file) + ": " + text);
    };
    std::pair<std::vector<Found> *, std::vector<std::string> *> context{&found, &files};
    EXPECT_EQ(bt_check_each(ix(), "x.nx", collect, &context), static_cast<int32_t>(c.found.size()));
    EXPECT_TRUE(found == c.found) << ::testing::PrintToString(files);
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(files[0].rfind("x.nx: ", 0), 0u) << files[0];
    // bt_check gives the first of them.
    const std::string first = check();
    EXPECT_TRUE(first.ends_with(files[0].substr(6))) << first;
    close();
  }
}

// A freed node on the chain whose image lost its deletion mark.
TEST_F(BtreeDamage, CheckerWantsTheDeletionMarkOnFreedNodes) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5}), 0);
  ASSERT_EQ(remove(5), 50);
  ASSERT_EQ(remove(4), 40);  // the right leaf merges away
  ASSERT_EQ(check(), "");
  const uint32_t freed = header32(ix(), FLEN_H_FREE_HEAD);
  ASSERT_NE(freed, 0u);
  close();
  std::vector<uint8_t> b = bytes();
  b.at(freed + 1) = 'D';
  testsupport::write_file(path_, b);
  open();
  EXPECT_EQ(check(), "freed node " + std::to_string(freed) + ": no deletion mark");
}

// A leaf one level higher than the others.
TEST_F(BtreeDamage, CheckerWantsAllLeavesAtOneDepth) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7}), 0);
  ASSERT_EQ(shape(ix()), "[[[1] 2 [3]] 4 [[5] 6 [7]]]");
  NodeCopy root, right;
  ASSERT_TRUE(read_copy(ix(), root_of(ix()), root));
  ASSERT_TRUE(read_copy(ix(), root.children[0], right));
  const uint32_t at = static_cast<uint32_t>(root_of(ix())) + 5 + 4;
  close();
  std::vector<uint8_t> b = bytes();
  for (uint32_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(right.left_child >> (8 * i));
  testsupport::write_file(path_, b);
  open();
  const std::string verdict = check();
  EXPECT_NE(verdict.find("leaf at level 2, other leaves at level 3"), std::string::npos) << verdict;
}

// Checking changes nothing: no write, no pool entry or stamp, no position.
TEST_F(BtreeDamage, CheckingDisturbsNothing) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
  uint8_t out[4];
  ASSERT_EQ(find(5), 50);
  struct Entry {
    uint32_t page;
    uint16_t stamp;
    int16_t dirty;
    bool operator==(const Entry &) const = default;
  };
  auto pool = [&] {
    std::vector<Entry> v;
    for (int16_t i = 0; i < *ix()->pool_count; ++i) {
      v.push_back({ix()->pool[i].page, ix()->pool[i].stamp, ix()->pool[i].dirty});
    }
    return v;
  };
  const std::vector<Entry> before = pool();
  const int16_t depth = ix()->depth;
  plat_calls_reset();
  EXPECT_EQ(check(), "");
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 0u);
  EXPECT_EQ(pool(), before);
  EXPECT_EQ(ix()->depth, depth);
  EXPECT_EQ(bt_next(ix(), out), 60);
}

class BtreeFailures : public BtreeTest {
 protected:
  void SetUp() override {
    make(4, kInt32, 2);
    ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
    reopen();  // an empty pool: every node read goes to the file
    clear_error();
  }
  bool recorded_by_file_layer() const {
    return error_status.code != 0 && std::string(error_status.source_file) == ERR_PATH_FLEN3;
  }
};

// A failed node read: the file layer's record stands where the operation
// only passes the failure up, and code 23 where it says a lower step failed.
TEST_F(BtreeFailures, NodeReadFailures) {
  uint8_t out[4];
  plat_fault_on(PLAT_OP_READ, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(find(4), -1);
  EXPECT_TRUE(recorded_by_file_layer());

  plat_fault_on(PLAT_OP_READ, 1, PLAT_FAULT_SHORT);
  EXPECT_EQ(bt_first(ix(), out), -1);
  EXPECT_TRUE(recorded_by_file_layer());

  // The descent fails at the root, and the root read again fails too.
  plat_fault_on(PLAT_OP_READ, 1, PLAT_FAULT_ERROR);
  plat_fault_on_any(2, PLAT_FAULT_ERROR);
  EXPECT_EQ(bt_locate(ix(), k32(4).data(), out, 1), -1);
  EXPECT_TRUE(recorded(204, 23));
  plat_fault_clear();

  // Nothing was changed by the failed operations.
  EXPECT_EQ(check(), "");
  EXPECT_EQ(shape(ix()), "[[1 2] 3 [4 5] 6 [7 8 9]]");
}

// A deletion whose node write fails part-way reports that a lower step
// failed; the count is already lowered and the tree is not repaired.
TEST_F(BtreeFailures, DeletionWhoseNodeWriteFails) {
  reopen(FLEN_MODE_WRITE_THROUGH);
  const std::vector<uint8_t> before = bytes();
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(remove(4), -1);
  plat_fault_clear();
  EXPECT_TRUE(recorded(210, 23));
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 8u);
  const std::vector<uint8_t> after = bytes();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin() + kFirstNode, before.end(), after.begin() + kFirstNode));
}

// A failed insertion into an empty pool leaves the tree and its count alone.
TEST_F(BtreeFailures, InsertWhoseRootCannotBeRead) {
  plat_fault_on(PLAT_OP_READ, 1, PLAT_FAULT_SEEK);
  EXPECT_EQ(insert(10, 100), -1);
  EXPECT_TRUE(recorded_by_file_layer());
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 9u);
  EXPECT_EQ(check(), "");
}

// A file opened read-only (recovery mode after an unclean close) can be
// searched but not changed: insertion and deletion refuse with code 21
// before anything changes.
TEST_F(BtreeFailures, ReadOnlyFileRefusesChanges) {
  ASSERT_EQ(insert_all({10, 11}), 0);
  close();
  std::vector<uint8_t> unclean = bytes();
  unclean.at(FLEN_H_STATUS) = FLEN_STATUS_CHANGED;  // as left by a program that stopped
  testsupport::write_file(path_, unclean);
  file_ = flen_open(path_.c_str(), 0);
  ASSERT_NE(file_, nullptr);
  ASSERT_NE(file_->mode & FLEN_MODE_READ_ONLY, 0);
  clear_error();
  EXPECT_EQ(find(4), 40);
  EXPECT_EQ(insert(12, 120), -1);
  EXPECT_TRUE(recorded(225, 21));
  EXPECT_EQ(remove(4), -1);
  EXPECT_TRUE(recorded(210, 21));
  EXPECT_EQ(insert(4, 99), 40);  // an equal key is still reported
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_COUNT), 11u);
  EXPECT_EQ(check(), "");
}

}  // namespace
}  // namespace bttest
