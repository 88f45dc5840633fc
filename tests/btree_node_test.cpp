// Node access: node images on disk field by field, reading and writing
// nodes, new nodes and the reuse of freed ones, the scratch table, immediate
// writes, saved positions and two indexes sharing one file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "platform/platform.h"

namespace bttest {
namespace {

// Offsets inside a node image, for a key of k bytes.
constexpr size_t kCount = 0;
constexpr size_t kLeftChild = 1;
size_t key_at(size_t i, size_t k) {
  return 5 + i * (k + 8);
}
size_t child_at(size_t i, size_t k) {
  return key_at(i, k) + k;
}
size_t record_at(size_t i, size_t k) {
  return key_at(i, k) + k + 4;
}

class BtreeNode : public BtreeTest {};

// A record-kind duplicate index of 6-byte keys (discriminator, then a 2-byte
// user key), order 1, after a root split: every field of the three images
// on disk.
TEST_F(BtreeNode, ImagesOnDiskFieldByField) {
  make(6, kBytes | kRecordKind | kDuplicates, 1);
  const size_t k = 6;
  const uint32_t size = 2 * 1 * (6 + 8) + 6;
  ASSERT_EQ(header32(ix(), FLEN_H_RECORD_LENGTH) & 0xFFFF, size);
  auto key = [](int32_t disc, const char *user) {
    std::vector<uint8_t> b(6);
    const auto d = k32(disc);
    std::copy(d.begin(), d.end(), b.begin());
    b[4] = static_cast<uint8_t>(user[0]);
    b[5] = static_cast<uint8_t>(user[1]);
    return b;
  };
  ASSERT_EQ(bt_insert(ix(), key(9, "BB").data(), 0x01020304), 0x01020304);
  ASSERT_EQ(bt_insert(ix(), key(2, "BB").data(), 22), 22);
  ASSERT_EQ(bt_insert(ix(), key(1, "AA").data(), 11), 11);
  ASSERT_EQ(flen_flush(file_), 0);
  const std::vector<uint8_t> b = bytes();
  ASSERT_EQ(b.size(), kFirstNode + 3 * size);
  const size_t left = kFirstNode, right = kFirstNode + size, root = kFirstNode + 2 * size;
  EXPECT_EQ(testsupport::get_u32(b, FLEN_H_ROOT), root);

  EXPECT_EQ(b[root + kCount], 1);
  EXPECT_EQ(testsupport::get_u32(b, root + kLeftChild), left);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(root + key_at(0, k)),
                                 b.begin() + static_cast<std::ptrdiff_t>(root + key_at(0, k) + k)),
            key(2, "BB"));
  EXPECT_EQ(testsupport::get_u32(b, root + child_at(0, k)), right);
  EXPECT_EQ(testsupport::get_u32(b, root + record_at(0, k)), 22u);

  EXPECT_EQ(b[left + kCount], 1);
  EXPECT_EQ(testsupport::get_u32(b, left + kLeftChild), 0u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(left + key_at(0, k)),
                                 b.begin() + static_cast<std::ptrdiff_t>(left + key_at(0, k) + k)),
            key(1, "AA"));
  EXPECT_EQ(testsupport::get_u32(b, left + child_at(0, k)), 0u);
  EXPECT_EQ(testsupport::get_u32(b, left + record_at(0, k)), 11u);

  EXPECT_EQ(b[right + kCount], 1);
  EXPECT_EQ(testsupport::get_u32(b, right + kLeftChild), 0u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(right + key_at(0, k)),
                                 b.begin() + static_cast<std::ptrdiff_t>(right + key_at(0, k) + k)),
            key(9, "BB"));
  EXPECT_EQ(testsupport::get_u32(b, right + record_at(0, k)), 0x01020304u);
}

// A node image read back: only the first count entries carry meaning; the
// key slots are laid out one key length apart whatever the count.
TEST_F(BtreeNode, ReadDecodesOnlyTheCountedEntries) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert_all({1, 2}), 0);
  ASSERT_EQ(flen_flush(file_), 0);
  // Garbage behind the two entries, and a third entry slot full of bytes.
  std::vector<uint8_t> b = bytes();
  for (size_t i = kFirstNode + key_at(2, 4); i < kFirstNode + 2 * 2 * 12 + 6; ++i) b[i] = 0xA5;
  close();
  testsupport::write_file(path_, b);
  open();
  BtNode node;
  ASSERT_EQ(bt_read_node(ix(), kFirstNode, &node), 0);
  EXPECT_EQ(node.count, 2);
  EXPECT_EQ(node.left_child, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(i32(node.entries[i].key), i + 1);
    EXPECT_EQ(node.entries[i].child, 0);
    EXPECT_EQ(node.entries[i].record, (i + 1) * 10);
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(node.entries[i].key, node.entries[0].key + 4 * i);
  bt_scratch_release();

  // A count of 0 is an empty node.
  b[kFirstNode + kCount] = 0;
  close();
  testsupport::write_file(path_, b);
  open();
  ASSERT_EQ(bt_read_node(ix(), kFirstNode, &node), 0);
  EXPECT_EQ(node.count, 0);
  EXPECT_EQ(node.entries[3].key, node.entries[0].key + 12);
  bt_scratch_release();
}

// A written image holds count, left child and the counted entries; the rest
// of the page keeps what the buffer held.
TEST_F(BtreeNode, WriteEncodesTheCountedEntriesAndLeavesTheRest) {
  make(4, kInt32, 2);
  ASSERT_EQ(insert(1, 10), 10);
  BtNode node;
  const int32_t address = bt_new_node(ix(), &node);
  const auto at = static_cast<size_t>(address);
  ASSERT_EQ(address, static_cast<int32_t>(kFirstNode + 54));
  EXPECT_EQ(node.count, 0);
  EXPECT_EQ(node.left_child, 0);
  node.count = 2;
  node.left_child = 0;
  for (int i = 0; i < 4; ++i) {
    const auto key = k32(100 + i);
    std::memcpy(node.entries[i].key, key.data(), 4);
    node.entries[i].record = 1000 + i;
  }
  ASSERT_EQ(bt_write_node(ix(), address, &node), 0);
  EXPECT_EQ(header32(file_, FLEN_H_STATUS) & 0xFFFF, FLEN_STATUS_CHANGED);
  bt_scratch_release();
  ASSERT_EQ(flen_flush(file_), 0);
  const std::vector<uint8_t> b = bytes();
  EXPECT_EQ(b[at + kCount], 2);
  EXPECT_EQ(testsupport::get_u32(b, at + key_at(1, 4)), 101u);
  EXPECT_EQ(testsupport::get_u32(b, at + record_at(1, 4)), 1001u);
  // Entry slot 2 was not written: the fresh page buffer's zeros stay.
  EXPECT_EQ(testsupport::get_u32(b, at + record_at(2, 4)), 0u);
}

TEST_F(BtreeNode, CopyEntryCopiesTheKeyBytes) {
  make(4, kInt32, 1);
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {0, 0, 0, 0};
  BtEntry from{a, 7, 8}, to{b, 0, 0};
  bt_copy_entry(ix(), &to, &from);
  EXPECT_EQ(to.key, b);
  EXPECT_EQ(std::memcmp(b, a, 4), 0);
  EXPECT_EQ(to.record, 7);
  EXPECT_EQ(to.child, 8);
}

// Twenty key areas per operation; the twenty-first fails and is not kept.
TEST_F(BtreeNode, ScratchTableHoldsTwentyAreas) {
  std::vector<void *> areas;
  for (int i = 0; i < BT_SCRATCH_SLOTS; ++i) {
    areas.push_back(bt_scratch_alloc(64));
    ASSERT_NE(areas.back(), nullptr);
  }
  clear_error();
  EXPECT_EQ(bt_scratch_alloc(64), nullptr);
  EXPECT_TRUE(recorded(220, 236));
  bt_scratch_release();
  EXPECT_NE(bt_scratch_alloc(64), nullptr);
  bt_scratch_release();
}

// Freed nodes are reused newest first; the free chain links them on disk.
TEST_F(BtreeNode, FreedNodesAreReusedNewestFirst) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7}), 0);
  ASSERT_EQ(shape(ix()), "[[[1] 2 [3]] 4 [[5] 6 [7]]]");
  const uint32_t size = 2 * 12 + 6;
  // Deleting 1 merges [ ] with [3] (freed: the node of 3), then the root's
  // two children merge (freed: the right one), then the root goes.
  ASSERT_EQ(remove(1), 10);
  ASSERT_EQ(check(), "");
  ASSERT_EQ(header32(ix(), FLEN_H_FREE_COUNT), 3u);
  const uint32_t head = header32(ix(), FLEN_H_FREE_HEAD);
  ASSERT_EQ(flen_flush(file_), 0);
  std::vector<uint8_t> b = bytes();
  std::vector<uint32_t> chain;
  for (uint32_t a = head; a != 0; a = testsupport::get_u32(b, a + 5)) {
    EXPECT_EQ(std::memcmp(b.data() + a,
                          "\x1b"
                          "del\x1b",
                          5),
              0);
    chain.push_back(a);
  }
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], static_cast<uint32_t>(kFirstNode + 6 * size));  // the old root, freed last
  // New nodes come from the head of the chain, in chain order.
  for (int32_t key = 10; header32(ix(), FLEN_H_FREE_COUNT) > 0; ++key) {
    ASSERT_EQ(insert(key, key), key);
    const uint32_t used = 3 - header32(ix(), FLEN_H_FREE_COUNT);
    EXPECT_EQ(header32(ix(), FLEN_H_FREE_HEAD), used < 3 ? chain[used] : 0u);
  }
  EXPECT_EQ(header32(file_, FLEN_H_END_OFFSET), kFirstNode + 7 * size);
  EXPECT_EQ(check(), "");
}

// With immediate writes (mode 4) a node reaches the disk before the write
// returns; otherwise it stays in the pool until a flush.
TEST_F(BtreeNode, ImmediateWritesReachTheDiskAtOnce) {
  for (uint16_t mode : {uint16_t{0}, uint16_t{FLEN_MODE_WRITE_THROUGH}}) {
    SCOPED_TRACE(mode);
    path_ = "m" + std::to_string(mode) + ".nx";
    make(4, kInt32, 2, mode);
    ASSERT_EQ(insert(1, 10), 10);
    ASSERT_EQ(flen_flush(file_), 0);
    ASSERT_EQ(insert(2, 20), 20);
    const std::vector<uint8_t> b = bytes();
    EXPECT_EQ(b[kFirstNode + kCount], mode == 0 ? 1 : 2);
    ASSERT_EQ(flen_flush(file_), 0);
    EXPECT_EQ(bytes()[kFirstNode + kCount], 2);
    close();
  }
}

TEST_F(BtreeNode, SavedPositionLayoutAndRestore) {
  make(10, kText, 1);
  for (const char *s : {"alpha", "bravo", "charlie", "delta", "echo"}) {
    ASSERT_GT(bt_insert(ix(), text(s, 10).data(), s[0]), 0);
  }
  uint8_t out[10];
  ASSERT_EQ(bt_find(ix(), text("charlie", 10).data()), 'c');
  BtPosition saved;
  bt_save_position(ix(), &saved);
  const std::vector<uint8_t> p(saved.bytes, saved.bytes + BT_POSITION_SIZE);
  EXPECT_EQ(testsupport::get_u16(p, 0), static_cast<uint16_t>(ix()->depth));
  for (int i = 0; i < BT_MAX_DEPTH; ++i) {
    EXPECT_EQ(testsupport::get_u32(p, 2 + 4 * static_cast<size_t>(i)),
              static_cast<uint32_t>(ix()->path[i]));
  }
  EXPECT_EQ(std::memcmp(saved.bytes + 42, "charlie", 7), 0);

  ASSERT_EQ(bt_first(ix(), out), 'a');
  bt_restore_position(ix(), &saved);
  EXPECT_EQ(std::memcmp(ix()->current_key, "charlie", 7), 0);
  EXPECT_EQ(bt_next(ix(), out), 'd');
  EXPECT_EQ(bt_prev(ix(), out), 'c');
}

// Two indexes in one file with different key lengths: their nodes
// interleave, each of its own size, with their own counts and free chains.
TEST_F(BtreeNode, TwoIndexesShareTheFile) {
  make(4, kInt32, 1);
  ASSERT_EQ(add_index(20, kText, 1), 1);
  const uint32_t small = 2 * 12 + 6, large = 2 * 28 + 6;
  ASSERT_EQ(insert(1, 1), 1);
  ASSERT_EQ(bt_insert(ix(1), text("one", 20).data(), 1), 1);
  ASSERT_EQ(insert(2, 2), 2);
  ASSERT_EQ(insert(3, 3), 3);  // split: two more nodes of index 0
  EXPECT_EQ(root_of(ix(1)), static_cast<int32_t>(kFirstNode + small));
  EXPECT_EQ(header32(file_, FLEN_H_END_OFFSET), kFirstNode + 3 * small + large);
  EXPECT_EQ(header32(ix(0), FLEN_H_IN_USE), 3u);
  EXPECT_EQ(header32(ix(1), FLEN_H_IN_USE), 1u);
  ASSERT_EQ(bt_delete(ix(1), text("ONE", 20).data()), 1);
  EXPECT_EQ(header32(ix(1), FLEN_H_FREE_HEAD), kFirstNode + small);
  EXPECT_EQ(header32(ix(0), FLEN_H_FREE_HEAD), 0u);
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(check(1), "");
  reopen();
  EXPECT_EQ(shape(ix(0)), "[[1] 2 [3]]");
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(check(1), "");
}

// A sequence-kind index of 10-byte user keys stores 14-byte keys; callers
// pass and receive the 10 bytes of the user key only.
TEST_F(BtreeNode, SequenceKindCallersSeeTheUserKeyOnly) {
  make(10, kText | kDuplicates, 2);
  EXPECT_EQ(header32(ix(), FLEN_H_KEY_LENGTH) & 0xFFFF, 14u);
  EXPECT_EQ(ix()->compared_length, 10);
  const std::vector<uint8_t> key = text("ten bytes!", 10);
  ASSERT_EQ(bt_insert(ix(), key.data(), 1), 1);
  ASSERT_EQ(bt_insert(ix(), key.data(), 2), 2);
  std::vector<uint8_t> out(10);  // exactly the compared length
  EXPECT_EQ(bt_last(ix(), out.data()), 2);
  EXPECT_EQ(out, key);
  EXPECT_EQ(i32(ix()->current_key + 10), 1);  // the position keeps all 14
  EXPECT_EQ(bt_prev(ix(), out.data()), 1);
  EXPECT_EQ(out, key);
}

}  // namespace
}  // namespace bttest
