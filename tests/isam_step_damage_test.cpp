// Walking a damaged index: a step that would go back in key order (a child
// address naming a node already walked) fails with code 243 instead of
// walking the same entries for ever, in either direction; one that would
// pass over entries (a root key that no longer lies past its left subtree)
// fails with code 244 instead of ending early as if at the end; and an
// entry naming a freed unit of a fixed-length data file fails with code 364
// instead of reading the freed image as a record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam_support.h"
#include "support/tempdir.h"

namespace {

using isamtest::patch;
using isamtest::Record;
using testsupport::get_u32;
using testsupport::read_file;

constexpr int16_t kRecordLength = 16;
constexpr int kRecords = 100;  // a root over several leaves

// The current directory gets a fixed-length database STEPS of kRecords
// records keyed "K000".. in record order, closed; the root's offset and the
// key length of its index.
struct Shape {
  uint32_t root = 0;
  size_t key_length = 0;
  size_t left_child() const { return root + 1; }
  size_t first_right_child() const { return root + 5 + key_length; }
  // Offset of entry i's key in the node at node.
  size_t key_at(uint32_t node, size_t i) const { return node + 5 + i * (key_length + 8); }
};

Shape make_steps() {
  Shape s;
  EXPECT_EQ(isam_create_fixed("STEPS", kRecordLength, isamtest::kNewsKey), 0);
  IsamDb *db = isam_open("STEPS", 0x4001);
  if (db == nullptr) return s;
  {
    Record r(db, 0);
    for (int i = 0; i < kRecords; ++i) {
      std::memset(r.get(), 0, kRecordLength);
      std::snprintf(reinterpret_cast<char *>(r.get()), 9, "K%03d", i);
      EXPECT_GT(isam_add_fixed(db, r), 0);
    }
  }
  EXPECT_EQ(isam_close(db), 0);
  const std::vector<uint8_t> nx = read_file("STEPS.nx");
  s.root = get_u32(nx, FLEN_H_ROOT);
  s.key_length = testsupport::get_u16(nx, FLEN_H_KEY_LENGTH);
  EXPECT_NE(get_u32(nx, s.left_child()), 0u) << "the root is a leaf";
  return s;
}

TEST(IsamStepDamage, AStepThatWouldGoBackFailsInEitherDirection) {
  const struct {
    const char *what;
    bool forwards;
    bool left_into_right;  // which of the root's first two children is copied over the other
  } cases[] = {
      {"forwards, the second child is the first", true, false},
      {"backwards, the first child is the second", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const Shape s = make_steps();
    const std::vector<uint8_t> nx = read_file("STEPS.nx");
    const size_t from = c.left_into_right ? s.first_right_child() : s.left_child();
    const size_t to = c.left_into_right ? s.left_child() : s.first_right_child();
    patch("STEPS.nx", to, get_u32(nx, from), 4);

    IsamDb *db = isam_open("STEPS", 0x4001 | FLEN_MODE_READ_ONLY);
    ASSERT_NE(db, nullptr);
    Record r(db, 0);
    int32_t got = c.forwards ? isam_first(db, r) : isam_last(db, r);
    int steps = 0;
    while (got > 0 && isam_status(db) != (c.forwards ? ISAM_AT_END : ISAM_AT_START) &&
           steps < 4 * kRecords) {
      got = c.forwards ? isam_next(db, r) : isam_prev(db, r);
      ++steps;
    }
    EXPECT_EQ(got, -1) << "after " << steps << " steps";
    EXPECT_EQ(error_status.code, 243);
    EXPECT_STREQ(error_status.source_file, ERR_PATH_BTREE);
    isam_close(db);
  }
}

// Every record of STEPS once, forwards from isam_first or backwards from
// isam_last: the records read and how the walk ended (the last result and
// the error code).
struct Walk {
  int records = 0;
  int distinct = 0;
  int32_t last = 0;
  int16_t code = 0;
};

Walk walk(bool forwards) {
  Walk w;
  IsamDb *db = isam_open("STEPS", 0x4001 | FLEN_MODE_READ_ONLY);
  if (db == nullptr) return w;
  Record r(db, 0);
  std::vector<bool> seen(kRecords + 1);
  error_status = ErrorStatus{};
  int32_t got = forwards ? isam_first(db, r) : isam_last(db, r);
  while (got > 0 && w.records < 4 * kRecords) {
    ++w.records;
    const int32_t at = isam_position(db);
    if (at > 0 && at <= kRecords && !seen[static_cast<size_t>(at)]) {
      seen[static_cast<size_t>(at)] = true;
      ++w.distinct;
    }
    got = forwards ? isam_next(db, r) : isam_prev(db, r);
    // At the end the step reads the same record again.
    if (got > 0 && isam_status(db) == (forwards ? ISAM_AT_END : ISAM_AT_START)) break;
  }
  w.last = got;
  w.code = error_status.code;
  isam_close(db);
  return w;
}

// A root key overwritten with a key of one of the subtrees beside it: the
// walk must fail, not end normally with a record count other than kRecords.
TEST(IsamStepDamage, ARootKeyOverwrittenFromAChildFailsTheWalk) {
  const struct {
    const char *what;
    bool forwards;
    size_t entry;     // the root entry whose key is overwritten
    bool from_right;  // with the first key of the child right of it, else the last left of it
    int16_t code;
  } cases[] = {
      // Stepping down into the right child meets the root's key again.
      {"forwards, entry 0 with its right child's first key", true, 0, true, 243},
      // Climbing from the left child, the root's first entry no longer lies
      // past it, and the step would pass over it and its right subtree.
      {"forwards, entry 0 with its left child's last key", true, 0, false, 244},
      // Climbing back from the child right of entry 1, entry 1 no longer lies
      // before it, and the step would pass over it and the child left of it.
      {"backwards, entry 1 with its right child's first key", false, 1, true, 244},
      // Stepping down into the left child meets the root's key again.
      {"backwards, entry 0 with its left child's last key", false, 0, false, 243},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const Shape s = make_steps();
    {
      const Walk sound = walk(c.forwards);
      ASSERT_EQ(sound.records, kRecords);
      ASSERT_EQ(sound.distinct, kRecords);
    }
    const std::vector<uint8_t> nx = read_file("STEPS.nx");
    ASSERT_GT(nx[s.root], 1u) << "the root holds one entry";
    const size_t child_at = c.from_right   ? s.key_at(s.root, c.entry) + s.key_length
                            : c.entry == 0 ? s.left_child()
                                           : s.key_at(s.root, c.entry - 1) + s.key_length;
    const uint32_t child = get_u32(nx, child_at);
    ASSERT_LT(child + 1u, nx.size());
    const size_t count = nx[child];
    ASSERT_GT(count, 0u);
    const size_t from = s.key_at(child, c.from_right ? 0 : count - 1);
    const size_t to = s.key_at(s.root, c.entry);
    for (size_t i = 0; i < s.key_length; ++i) patch("STEPS.nx", to + i, nx[from + i], 1);

    const Walk w = walk(c.forwards);
    EXPECT_EQ(w.last, -1) << w.records << " records read, " << w.distinct << " distinct";
    EXPECT_EQ(w.code, c.code);
    EXPECT_STREQ(error_status.source_file, ERR_PATH_BTREE);
    EXPECT_LE(w.records, kRecords);
  }
}

TEST(IsamStepDamage, AnEntryNamingAFreedUnitFails) {
  testsupport::TempDir dir;
  make_steps();
  const std::vector<uint8_t> dt = read_file("STEPS.dt");
  const size_t first_unit = FLEN_SLOT_SIZE + testsupport::get_u16(dt, FLEN_H_USER_HEADER_SIZE);
  const uint8_t mark[] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
  for (size_t i = 0; i < sizeof mark; ++i) patch("STEPS.dt", first_unit + i, mark[i], 1);

  IsamDb *db = isam_open("STEPS", 0x4001 | FLEN_MODE_READ_ONLY);
  ASSERT_NE(db, nullptr);
  Record r(db, 0);
  EXPECT_EQ(isam_first(db, r), -1);  // K000 is record 1
  EXPECT_TRUE(isamtest::recorded(312, 364));
  isam_close(db);
}

}  // namespace
