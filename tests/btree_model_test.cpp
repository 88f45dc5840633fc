// Model-based test: long random runs of insertions, deletions (by key and at
// the position), searches, steps and saved positions, compared with a
// std::map kept in index order, with the structural checker after every
// change and the file closed and reopened midway.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "btree_fixture.h"

namespace bttest {
namespace {

// Runs random operations on a B-tree index and predicts the results from an ordered map, once for
// every pairing of key layout and node order. SetUp builds the index and run draws the operations.
// The do_ functions call the engine first, then work out the expected answer from the model,
// compare the two and update the model. pos_ and positioned_ mirror the engine's current position,
// so a result can depend on the operations before it. Stored bytes become map keys through
// model_of; search_key first fills in the discriminator or number the engine searches with.
enum class Variant {
  kUniqueText,
  kInt32,
  kSequence,
  kRecord,
  kDescendingRecord,
  kDescendingSequence
};

const char *name_of(Variant v) {
  switch (v) {
    case Variant::kUniqueText:
      return "UniqueText";
    case Variant::kInt32:
      return "Int32";
    case Variant::kSequence:
      return "Sequence";
    case Variant::kRecord:
      return "Record";
    case Variant::kDescendingRecord:
      return "DescendingRecord";
    case Variant::kDescendingSequence:
      return "DescendingSequence";
  }
  return "?";
}

// A key in the model's order: (number, text, discriminator), negated for a
// descending index so that std::map order is index order.
using ModelKey = std::tuple<int64_t, std::string, int64_t>;

// When an insertion meets an equal key the old value stays, so the bytes keep the spelling of the
// entry that was stored first.
struct Stored {
  int32_t record;
  std::vector<uint8_t> key;  // all key_length bytes as stored
};

using Model = std::map<ModelKey, Stored>;

// Stops at the first NUL or after n bytes and raises a to z only, so "aB", NUL, "z" gives "AB" and
// equals "Ab" in the model.
std::string folded(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i] != 0; ++i) {
    s += static_cast<char>((p[i] >= 'a' && p[i] <= 'z') ? p[i] - 32 : p[i]);
  }
  return s;
}

// Little-endian with the sign restored by the cast: bytes EC FF make 65516, which becomes -20.
int16_t i16(const uint8_t *p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8));
}

class BtreeModelRun : public BtreeTest,
                      public ::testing::WithParamInterface<std::tuple<Variant, int16_t>> {
 protected:
  Variant v_ = Variant::kInt32;
  int16_t k_ = 0;         // stored key length
  int16_t compared_ = 0;  // bytes callers pass
  bool sequence_ = false;
  bool record_ = false;
  bool descending_ = false;
  std::mt19937 rng_{12345};
  Model model_;
  // The model's copy of the index's serial; it advances only when a key joins a group that already
  // has entries.
  uint32_t serial_ = 0;
  // Starts at 1 because 0 and -1 are results the engine gives for misses and errors. It advances
  // on refused insertions too, so the record returned for an equal key differs from the one
  // offered.
  int32_t next_record_ = 1;
  // Meaningful only while positioned_ is true. It may name a key the model does not hold, for
  // instance after a failed search.
  ModelKey pos_;
  bool positioned_ = false;

  void SetUp() override {
    v_ = std::get<0>(GetParam());
    const int16_t order = std::get<1>(GetParam());
    // The orders are far below 1000, so each parameter pair gets its own seed: kRecord with order
    // 7 gives 3007. The same build thus repeats the same run.
    rng_.seed(static_cast<uint32_t>(1000 * static_cast<int>(v_) + order));
    switch (v_) {
      case Variant::kUniqueText:
        make(8, kText, order);
        break;
      case Variant::kInt32:
        make(4, kInt32, order);
        break;
      case Variant::kSequence:
        make(4, kInt32 | kDuplicates, order);
        sequence_ = true;
        break;
      case Variant::kRecord:
        make(8, kBytes | kRecordKind | kDuplicates, order);
        record_ = true;
        break;
      case Variant::kDescendingRecord:
        make(8, kInt32 | kRecordKind | kDuplicates | kDescending, order);
        record_ = descending_ = true;
        break;
      case Variant::kDescendingSequence:
        make(2, kInt16 | kDuplicates | kDescending, order);
        sequence_ = descending_ = true;
        break;
    }
    // Read back from the header because the sequence kind stores four bytes more than make was
    // given: 4 becomes 8, and 2 becomes 6.
    k_ = static_cast<int16_t>(header32(ix(), FLEN_H_KEY_LENGTH) & 0xFFFF);
    compared_ = ix()->compared_length;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // The model key of a stored key (key_length bytes).
  ModelKey model_of(const std::vector<uint8_t> &key) const {
    const uint8_t *p = key.data();
    // Negation reverses both the user number and the trailing number. The 64-bit type leaves room
    // to negate any 32-bit value.
    const int64_t sign = descending_ ? -1 : 1;
    switch (v_) {
      case Variant::kUniqueText:
        return {0, folded(p, 8), 0};
      case Variant::kInt32:
        return {i32(p), "", 0};
      case Variant::kSequence:
        return {i32(p), "", i32(p + 4)};
      case Variant::kRecord:
        // The discriminator comes first in the stored bytes but last in the model key, because the
        // index orders by user key before discriminator.
        return {0, folded(p + 4, 4), i32(p)};
      case Variant::kDescendingRecord:
        return {sign * i32(p + 4), "", sign * i32(p)};
      case Variant::kDescendingSequence:
        return {sign * i16(p), "", sign * i32(p + 2)};
    }
    return {};
  }
  // Leaves out the third part, so entries that differ only in discriminator or sequence number
  // count as one group.
  static bool same_user(const ModelKey &a, const ModelKey &b) {
    return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b);
  }

  // A random key as callers pass it: key_length bytes (the sequence kind's
  // trailing number is junk the engine must not use).
  std::vector<uint8_t> random_key() {
    std::vector<uint8_t> key(static_cast<size_t>(k_), 0);
    auto put32 = [&](size_t at, int32_t x) {
      const auto b = k32(x);
      std::copy(b.begin(), b.end(), key.begin() + static_cast<long>(at));
    };
    switch (v_) {
      case Variant::kUniqueText: {
        static const uint8_t letters[] = "abcAB";
        const int n = pick(1, 4);
        for (int i = 0; i < n; ++i) key[static_cast<size_t>(i)] = letters[pick(0, 4)];
        // At most four letters are set, so a NUL always precedes byte 7. Keys that differ only in
        // that byte must compare equal.
        if (n < 7) key[7] = static_cast<uint8_t>(pick(0, 1) ? 'z' : 0);  // after the NUL
        break;
      }
      case Variant::kInt32:
        put32(0, pick(-400, 400));
        break;
      case Variant::kSequence:
        put32(0, pick(0, 30));
        put32(4, pick(0, 3));
        break;
      case Variant::kRecord: {
        static const uint8_t letters[] = "abAB";
        // Discriminators start at 1, which leaves 0 free for the special search that do_find
        // makes.
        put32(0, pick(1, 40));
        key[4] = letters[pick(0, 3)];
        key[5] = letters[pick(0, 3)];
        key[6] = static_cast<uint8_t>('0' + pick(0, 4));
        break;
      }
      case Variant::kDescendingRecord:
        put32(0, pick(1, 40));
        put32(4, pick(-10, 10));
        break;
      case Variant::kDescendingSequence: {
        const int16_t u = static_cast<int16_t>(pick(-20, 20));
        key[0] = static_cast<uint8_t>(u);
        key[1] = static_cast<uint8_t>(u >> 8);
        put32(2, pick(0, 3));
        break;
      }
    }
    return key;
  }

  // The key the engine searches with, in model terms. kExact: the caller's
  // discriminator, 0 for the sequence kind; kFind: as bt_find searches (the
  // descending sequence kind from the front of the group); kGroupFirst: from
  // the front of the group.
  enum class Probe { kExact, kFind, kGroupFirst };
  ModelKey search_key(std::vector<uint8_t> key, Probe probe) const {
    // Offset of the four-byte number: at the start of the key for the record kinds, at the end for
    // the sequence kinds.
    const size_t tail = record_ ? 0 : static_cast<size_t>(k_ - 4);
    // Sorts before every number in use: for a descending index INT32_MAX is negated by model_of
    // and becomes the smallest value.
    const int32_t front = descending_ ? INT32_MAX : INT32_MIN;
    if (probe == Probe::kGroupFirst && (record_ || sequence_)) {
      const auto b = k32(front);
      std::copy(b.begin(), b.end(), key.begin() + static_cast<long>(tail));
    } else if (sequence_) {
      const auto b = k32(probe == Probe::kFind && descending_ ? front : 0);
      std::copy(b.begin(), b.end(), key.begin() + static_cast<long>(tail));
    }
    return model_of(key);
  }

  // The key itself need not be in the map: with entries 10 and 20, 15 leads to 20, and 20 or more
  // repeats 20. The map must not be empty, which callers check first.
  const std::pair<const ModelKey, Stored> &next_from(const ModelKey &key) const {
    auto it = model_.upper_bound(key);
    return it == model_.end() ? *model_.rbegin() : *it;
  }
  // The mirror of next_from: lower_bound finds the first entry not below the key, and the one
  // before it is the answer. At the front the first entry is repeated.
  const std::pair<const ModelKey, Stored> &prev_from(const ModelKey &key) const {
    auto it = model_.lower_bound(key);
    return it == model_.begin() ? *model_.begin() : *std::prev(it);
  }

  // What bt_find returns by the model, with the position it leaves.
  int32_t model_find(const std::vector<uint8_t> &key) {
    ModelKey probe = search_key(key, Probe::kFind);
    auto it = model_.find(probe);
    positioned_ = true;
    pos_ = probe;
    if (it != model_.end()) return it->second.record;
    // The unique kinds have no group to look through, so a miss gives 0 and leaves pos_ on the
    // probe, from which a later step still finds the neighbours.
    if (v_ == Variant::kUniqueText || v_ == Variant::kInt32) return 0;
    // In descending order 0 sorts after the positive discriminators and would skip the whole
    // group. With 3 and 9 stored for one user key, the search must start at the front and find 9.
    if (v_ == Variant::kDescendingRecord && i32(key.data()) == 0)
      probe = search_key(key, Probe::kGroupFirst);
    const auto &e = next_from(probe);
    pos_ = e.first;
    // The next entry may belong to another group, or be the last one repeated and so lie before
    // the probe; both count as a miss. pos_ has moved to that entry all the same.
    return (same_user(e.first, probe) && probe < e.first) ? e.second.record : 0;
  }

  // Compares the stored spelling byte for byte, letter case included, but leaves out the sequence
  // number, which callers do not receive.
  void expect_key_out(const uint8_t *out, const Stored &s) {
    EXPECT_EQ(std::vector<uint8_t>(out, out + compared_),
              std::vector<uint8_t>(s.key.begin(), s.key.begin() + compared_));
  }

  void verify_after_change() {
    ASSERT_EQ(check(), "");
    ASSERT_EQ(header32(ix(), FLEN_H_KEY_COUNT), model_.size());
  }

  void do_insert() {
    std::vector<uint8_t> key = random_key();
    const int32_t record = next_record_++;
    const int32_t r = bt_insert(ix(), key.data(), record);
    // Predicts the number the engine chose and writes it over the junk tail. The first entry of a
    // group gets 0, a later one the next serial; a group emptied by deletions starts at 0 again.
    if (sequence_) {
      const ModelKey user = search_key(key, Probe::kExact);
      bool group = false;
      for (const auto &e : model_) group = group || same_user(e.first, user);
      const uint32_t seq = group ? ++serial_ : 0;
      const auto b = k32(static_cast<int32_t>(seq));
      std::copy(b.begin(), b.end(), key.end() - 4);
    }
    const ModelKey mk = model_of(key);
    auto it = model_.find(mk);
    if (it != model_.end()) {
      ASSERT_EQ(r, it->second.record);
    } else {
      ASSERT_EQ(r, record);
      model_[mk] = Stored{record, key};
      if (sequence_) {
        // The returned record does not show the sequence number, so the full key is read from the
        // engine's position.
        ASSERT_EQ(std::vector<uint8_t>(ix()->current_key, ix()->current_key + k_), key);
      }
    }
    // An insertion refused for an equal key also leaves the position, on the entry already stored.
    positioned_ = true;
    pos_ = mk;
    verify_after_change();
  }

  void do_find() {
    const std::vector<uint8_t> key = random_key();
    std::vector<uint8_t> given = key;
    // About one search in three on the record kinds passes discriminator 0, which random_key does
    // not produce.
    if (record_ && pick(0, 2) == 0) std::fill(given.begin(), given.begin() + 4, 0);
    const int32_t r = bt_find(ix(), given.data());
    if (model_.empty()) {
      ASSERT_EQ(r, -1);
      ASSERT_TRUE(recorded(200, 238));
      return;
    }
    ASSERT_EQ(r, model_find(given));
  }

  void do_delete_key() {
    std::vector<uint8_t> key = random_key();
    // Purely random keys would often miss, so three times in four the key of an existing entry is
    // taken.
    if (!model_.empty() && pick(0, 3) != 0) {
      auto it = model_.begin();
      std::advance(it, pick(0, static_cast<int>(model_.size()) - 1));
      key = it->second.key;
      // The tail is junk, so the deletion must take the first entry of the group rather than the
      // one drawn.
      if (sequence_) std::fill(key.end() - 4, key.end(), 0xEE);
    }
    const int32_t r = bt_delete(ix(), key.data());
    if (model_.empty()) {
      ASSERT_EQ(r, 0);
      return;
    }
    const int32_t expected = model_find(key);
    ASSERT_EQ(r, expected);
    if (expected > 0) {
      // model_find left pos_ on the entry it returned, so this removes exactly that one. On a miss
      // the position stays where the search put it.
      ASSERT_EQ(model_.erase(pos_), 1u);
      positioned_ = false;
    }
    verify_after_change();
  }

  void do_delete_here() {
    const int32_t r = bt_delete(ix(), nullptr);
    if (model_.empty()) {
      ASSERT_EQ(r, 0);
      return;
    }
    if (!positioned_) {
      ASSERT_EQ(r, -1);
      ASSERT_TRUE(recorded(210, 20));
      return;
    }
    auto it = model_.find(pos_);
    // The position can rest on a key that is not stored; deleting there gives 0, yet the position
    // is still lost.
    ASSERT_EQ(r, it == model_.end() ? 0 : it->second.record);
    if (it != model_.end()) model_.erase(it);
    positioned_ = false;
    verify_after_change();
  }

  void do_step(bool forward) {
    uint8_t out[BT_MAX_KEY];
    const int32_t r = forward ? bt_next(ix(), out) : bt_prev(ix(), out);
    // An empty index is tested before a missing position, because the engine reports 238 rather
    // than 20 when both hold.
    if (model_.empty()) {
      ASSERT_EQ(r, -1);
      ASSERT_TRUE(recorded(forward ? 208 : 203, 238));
      return;
    }
    if (!positioned_) {
      ASSERT_EQ(r, -1);
      ASSERT_TRUE(recorded(forward ? 208 : 203, 20));
      return;
    }
    const auto &e = forward ? next_from(pos_) : prev_from(pos_);
    ASSERT_EQ(r, e.second.record);
    expect_key_out(out, e.second);
    pos_ = e.first;
  }

  void do_edge(bool first) {
    uint8_t out[BT_MAX_KEY];
    const int32_t r = first ? bt_first(ix(), out) : bt_last(ix(), out);
    if (model_.empty()) {
      // Unlike a step, which returns -1, this returns 0 on an empty index, though an error is
      // recorded as well.
      ASSERT_EQ(r, 0);
      ASSERT_TRUE(recorded(first ? 206 : 207, 238));
      return;
    }
    const auto &e = first ? *model_.begin() : *model_.rbegin();
    ASSERT_EQ(r, e.second.record);
    expect_key_out(out, e.second);
    positioned_ = true;
    pos_ = e.first;
  }

  void do_locate() {
    const std::vector<uint8_t> key = random_key();
    const int16_t whole = static_cast<int16_t>(pick(0, 1));
    uint8_t out[BT_MAX_KEY];
    const int32_t r = bt_locate(ix(), key.data(), out, whole);
    if (model_.empty()) {
      ASSERT_EQ(r, 0);
      ASSERT_TRUE(recorded(204, 238));
      return;
    }
    ModelKey probe = search_key(key, Probe::kExact);
    // Without the whole key, the smallest possible third part makes the search start at the front
    // of the user key's group.
    if (whole == 0) std::get<2>(probe) = INT64_MIN;
    auto it = model_.lower_bound(probe);
    const auto &e = it == model_.end() ? *model_.rbegin() : *it;
    ASSERT_EQ(r, e.second.record);
    expect_key_out(out, e.second);
    positioned_ = true;
    pos_ = e.first;
  }

  void run(int operations) {
    BtPosition saved{};
    ModelKey saved_pos;
    bool saved_positioned = false;
    bool have_saved = false;
    for (int op = 0; op < operations; ++op) {
      SCOPED_TRACE("operation " + std::to_string(op));
      // The model and serial_ carry on across the reopening, so entries and serial must come back
      // from disk. The position does not survive, and the saved one is dropped too.
      if (op == operations / 2) {
        reopen();
        positioned_ = false;
        have_saved = false;
        ASSERT_EQ(check(), "");
      }
      // Grow for the first third, churn, then drain.
      const int phase = op * 3 / operations;
      const int insert_weight = phase == 0 ? 55 : phase == 1 ? 30 : 12;
      const int delete_weight = phase == 0 ? 10 : phase == 1 ? 20 : 40;
      // The weights are subtracted in turn until the roll goes below zero. In the first phase 70
      // becomes 15, then 5, then -5, which picks a search. Steps take what is left: 13, 28 and 26
      // in 100.
      int roll = pick(0, 99);
      if ((roll -= insert_weight) < 0) {
        do_insert();
      } else if ((roll -= delete_weight) < 0) {
        pick(0, 2) == 0 ? do_delete_here() : do_delete_key();
      } else if ((roll -= 10) < 0) {
        do_find();
      } else if ((roll -= 6) < 0) {
        do_locate();
      } else if ((roll -= 2) < 0) {
        do_edge(pick(0, 1) == 0);
      } else if ((roll -= 2) < 0) {
        bt_save_position(ix(), &saved);
        saved_pos = pos_;
        saved_positioned = positioned_;
        have_saved = true;
      } else if ((roll -= 2) < 0 && have_saved) {
        // The entry may have been deleted since the save. The model copes because pos_ is a key,
        // not an iterator. With nothing saved yet, the roll falls through to a step.
        bt_restore_position(ix(), &saved);
        pos_ = saved_pos;
        positioned_ = saved_positioned;
      } else {
        do_step(pick(0, 1) == 0);
      }
      // A fatal assertion returns only from the helper it is in, so the loop must stop itself.
      if (HasFatalFailure()) return;
    }
  }

  // Empties the index at the position and checks the empty state: every
  // node the index ever had is on its free chain.
  void drain() {
    uint8_t out[BT_MAX_KEY];
    while (!model_.empty()) {
      // Must come before each deletion, since the deletion loses the position.
      ASSERT_EQ(bt_last(ix(), out), model_.rbegin()->second.record);
      ASSERT_EQ(bt_delete(ix(), nullptr), model_.rbegin()->second.record);
      model_.erase(std::prev(model_.end()));
      verify_after_change();
    }
    EXPECT_EQ(root_of(ix()), 0);
    EXPECT_EQ(header32(ix(), FLEN_H_IN_USE), 0u);
    const uint32_t end = header32(file_, FLEN_H_END_OFFSET);
    const uint32_t size = header32(ix(), FLEN_H_RECORD_LENGTH) & 0xFFFF;
    // The file holds a single index, so the space after kFirstNode divides evenly into nodes of
    // one size.
    EXPECT_EQ(header32(ix(), FLEN_H_FREE_COUNT), (end - kFirstNode) / size);
  }
};

TEST_P(BtreeModelRun, AgreesWithAnOrderedMap) {
  run(1500);
  if (HasFatalFailure()) return;
  // A full scan in both directions agrees with the model.
  uint8_t out[BT_MAX_KEY];
  if (!model_.empty()) {
    int32_t r = bt_first(ix(), out);
    for (auto it = model_.begin(); it != model_.end(); ++it) {
      ASSERT_EQ(r, it->second.record);
      r = bt_next(ix(), out);
    }
    ASSERT_EQ(r, model_.rbegin()->second.record);  // the end repeats the last
  }
  drain();
}

INSTANTIATE_TEST_SUITE_P(Variants, BtreeModelRun,
                         ::testing::Combine(::testing::Values(Variant::kUniqueText, Variant::kInt32,
                                                              Variant::kSequence, Variant::kRecord,
                                                              Variant::kDescendingRecord,
                                                              Variant::kDescendingSequence),
                                            ::testing::Values<int16_t>(1, 2, 3, 7, 12)),
                         [](const ::testing::TestParamInfo<std::tuple<Variant, int16_t>> &p) {
                           // Gives names such as RecordOrder7, made of letters and digits only, as
                           // the test framework requires.
                           return std::string(name_of(std::get<0>(p.param))) + "Order" +
                                  std::to_string(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace bttest
