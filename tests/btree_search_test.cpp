// Search and scanning: exact search, the first key not less than a given
// one, first, last, next and previous, the ends, the empty index, duplicate
// groups in both directions, and positions that went stale.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree_fixture.h"

namespace bttest {
namespace {

class BtreeSearch : public BtreeTest {};

// Every search and step on an empty index: the results and codes, and no
// change to the file.
TEST_F(BtreeSearch, EmptyIndex) {
  make(4, kInt32, 2);
  ASSERT_EQ(flen_flush(file_), 0);
  const std::vector<uint8_t> before = bytes();
  uint8_t out[4];
  const auto key = k32(5);
  const struct {
    const char *name;
    std::function<int32_t()> call;
    int32_t result;
    int routine;
  } cases[] = {
      {"find", [&] { return bt_find(ix(), key.data()); }, -1, 200},
      {"next", [&] { return bt_next(ix(), out); }, -1, 208},
      {"prev", [&] { return bt_prev(ix(), out); }, -1, 203},
      {"first", [&] { return bt_first(ix(), out); }, 0, 206},
      {"last", [&] { return bt_last(ix(), out); }, 0, 207},
      {"locate", [&] { return bt_locate(ix(), key.data(), out, 1); }, 0, 204},
      {"find_ge", [&] { return bt_find_ge(ix(), key.data(), out); }, 0, 204},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clear_error();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(recorded(c.routine, 238));
  }
  EXPECT_EQ(bt_find_record(ix(), key.data(), 5), 0);
  ASSERT_EQ(flen_flush(file_), 0);
  EXPECT_EQ(bytes(), before);
}

TEST_F(BtreeSearch, BetweenTwoKeysThenStepBothWays) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({10, 20, 30, 40, 50, 60, 70}), 0);
  uint8_t out[4];
  EXPECT_EQ(find(35), 0);
  EXPECT_EQ(bt_next(ix(), out), 400);
  EXPECT_EQ(i32(out), 40);
  EXPECT_EQ(find(35), 0);
  EXPECT_EQ(bt_prev(ix(), out), 300);
  EXPECT_EQ(find(40), 400);
  EXPECT_EQ(bt_prev(ix(), out), 300);
  EXPECT_EQ(bt_prev(ix(), out), 200);
}

// At the ends a step repeats the entry it stands on.
TEST_F(BtreeSearch, StepsAtTheEndsRepeatTheEntry) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7}), 0);
  uint8_t out[4];
  EXPECT_EQ(bt_last(ix(), out), 70);
  EXPECT_EQ(bt_next(ix(), out), 70);
  EXPECT_EQ(bt_next(ix(), out), 70);
  EXPECT_EQ(i32(out), 7);
  EXPECT_EQ(bt_prev(ix(), out), 60);
  EXPECT_EQ(bt_first(ix(), out), 10);
  EXPECT_EQ(bt_prev(ix(), out), 10);
  EXPECT_EQ(bt_prev(ix(), out), 10);
  EXPECT_EQ(bt_next(ix(), out), 20);
  // A key past every stored key: locate lands on the last entry.
  EXPECT_EQ(bt_locate(ix(), k32(100).data(), out, 1), 70);
  EXPECT_EQ(i32(out), 7);
  EXPECT_EQ(bt_find_ge(ix(), k32(0).data(), out), 10);
  EXPECT_EQ(bt_find_ge(ix(), k32(4).data(), out), 40);
}

// A text index ignores letter case: the caller's bytes become the position,
// and a step continues after the stored key.
TEST_F(BtreeSearch, TextKeyInSmallLettersFindsCapitals) {
  make(8, kText, 2);
  for (const char *s : {"APPLE", "BANANA", "CHERRY"}) {
    ASSERT_EQ(bt_insert(ix(), text(s, 8).data(), s[0]), s[0]);
  }
  uint8_t out[8];
  EXPECT_EQ(bt_find(ix(), text("banana", 8).data()), 'B');
  EXPECT_EQ(std::memcmp(ix()->current_key, "banana", 6), 0);
  EXPECT_EQ(bt_next(ix(), out), 'C');
  EXPECT_EQ(std::memcmp(out, "CHERRY", 6), 0);
  EXPECT_EQ(bt_find_ge(ix(), text("b", 8).data(), out), 'B');
  EXPECT_EQ(std::memcmp(out, "BANANA", 6), 0);
}

std::vector<uint8_t> record_key(int32_t disc, int32_t user) {
  std::vector<uint8_t> k(8);
  const auto d = k32(disc), u = k32(user);
  std::copy(d.begin(), d.end(), k.begin());
  std::copy(u.begin(), u.end(), k.begin() + 4);
  return k;
}

// A duplicate group, ascending and descending: bt_find reaches the group's
// first entry in index order, and the steps walk it in discriminator order.
TEST_F(BtreeSearch, DuplicateGroupsInBothDirections) {
  const struct {
    int16_t kind;
    std::vector<int32_t> walk;  // records in index order from bt_find
  } cases[] = {
      {kInt32 | kRecordKind | kDuplicates, {3, 5, 9, 100}},
      {kInt32 | kRecordKind | kDuplicates | kDescending, {9, 5, 3, 1}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    path_ = "g" + std::to_string(n++) + ".nx";
    make(8, c.kind, 1);
    // Group of user key 7 with discriminators 5, 9, 3 (records = discriminator),
    // neighbours 6 (record 1) and 8 (record 100).
    ASSERT_EQ(bt_insert(ix(), record_key(1, 6).data(), 1), 1);
    ASSERT_EQ(bt_insert(ix(), record_key(1, 8).data(), 100), 100);
    for (int32_t d : {5, 9, 3}) ASSERT_EQ(bt_insert(ix(), record_key(d, 7).data(), d), d);
    ASSERT_EQ(check(), "");
    uint8_t out[8];
    std::vector<int32_t> walk = {bt_find(ix(), record_key(0, 7).data())};
    for (int i = 0; i < 3; ++i) walk.push_back(bt_next(ix(), out));
    EXPECT_EQ(walk, c.walk);
    // An exact discriminator finds that entry; another one the next entry
    // of the group in index order, or nothing at the group's end.
    EXPECT_EQ(bt_find(ix(), record_key(5, 7).data()), 5);
    EXPECT_EQ(bt_find(ix(), record_key(4, 7).data()), (c.kind & kDescending) ? 3 : 5);
    EXPECT_EQ(bt_find(ix(), record_key((c.kind & kDescending) ? 2 : 10, 7).data()), 0);
    // Comparing user keys only, find_ge lands on the group's first entry.
    EXPECT_EQ(bt_find_ge(ix(), record_key(4, 7).data(), out), c.walk[0]);
    EXPECT_EQ(bt_find_record(ix(), record_key(0, 7).data(), 9), 9);
    EXPECT_EQ(bt_find_record(ix(), record_key(0, 7).data(), 1), 0);
    close();
  }
}

// Sequence kind, both directions: the group's first entry in index order is
// the oldest in an ascending index and the newest in a descending one.
TEST_F(BtreeSearch, SequenceGroupsInBothDirections) {
  const struct {
    int16_t kind;
    std::vector<int32_t> walk;
  } cases[] = {
      {kInt32 | kDuplicates, {1, 2, 3, 4}},
      {kInt32 | kDuplicates | kDescending, {4, 3, 2, 1}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    path_ = "q" + std::to_string(n++) + ".nx";
    make(4, c.kind, 1);
    for (int32_t r = 1; r <= 4; ++r) ASSERT_EQ(insert(7, r), r);
    ASSERT_EQ(insert(6, 60), 60);
    ASSERT_EQ(insert(8, 80), 80);
    uint8_t out[4];
    std::vector<int32_t> walk = {find(7)};
    for (int i = 0; i < 3; ++i) walk.push_back(bt_next(ix(), out));
    EXPECT_EQ(walk, c.walk);
    // Deleting by key removes the group's first entry; it works the same
    // when the oldest entry (sequence number 0) is gone.
    std::vector<uint8_t> key(8, 0xEE);
    const auto u = k32(7);
    std::copy(u.begin(), u.end(), key.begin());
    EXPECT_EQ(bt_delete(ix(), key.data()), c.walk[0]);
    EXPECT_EQ(find(7), c.walk[1]);
    EXPECT_EQ(bt_find_record(ix(), k32(7).data(), c.walk[3]), c.walk[3]);
    EXPECT_EQ(check(), "");
    close();
  }
}

// A saved position survives changes that move entries between nodes without
// any allocation: the restored position is rebuilt from its key.
TEST_F(BtreeSearch, RestoredPositionAfterMergesStepsFromItsKey) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
  uint8_t out[4];
  ASSERT_EQ(find(6), 60);
  BtPosition saved;
  bt_save_position(ix(), &saved);
  for (int32_t k : {5, 4, 7}) ASSERT_EQ(remove(k), k * 10);
  ASSERT_EQ(check(), "");
  bt_restore_position(ix(), &saved);
  EXPECT_EQ(bt_next(ix(), out), 80);
  bt_restore_position(ix(), &saved);
  EXPECT_EQ(bt_prev(ix(), out), 30);
  // The key of the position itself deleted: steps go to its neighbours.
  ASSERT_EQ(remove(6), 60);
  bt_restore_position(ix(), &saved);
  EXPECT_EQ(bt_next(ix(), out), 80);
}

// The file's update counter moving on (another handle wrote a header) makes
// the next step rebuild its path first.
TEST_F(BtreeSearch, ChangedUpdateCountRebuildsThePath) {
  make(4, kInt32, 1);
  ASSERT_EQ(insert_all({1, 2, 3}), 0);
  uint8_t out[4];
  ASSERT_EQ(find(1), 10);
  ASSERT_EQ(insert_all({4, 5, 6, 7}), 0);  // the root changes
  ASSERT_EQ(find(1), 10);
  // Pretend a stale path: the old leaf alone, and a counter behind the file's.
  ix()->depth = 1;
  ix()->path[0] = kFirstNode;
  ix()->position_invalid = 0;
  file_->counter = static_cast<uint16_t>(file_->counter - 1);
  EXPECT_EQ(bt_next(ix(), out), 20);
  EXPECT_EQ(ix()->path[0], root_of(ix()));
  EXPECT_EQ(file_->counter, header32(file_, FLEN_H_UPDATE_COUNT) & 0xFFFF);
}

}  // namespace
}  // namespace bttest
