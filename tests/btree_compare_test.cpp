// Key order: the comparison types, the caller's routine, and the index order
// of stored keys with direction and both kinds of duplicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree_fixture.h"

namespace bttest {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

std::vector<uint8_t> i16_bytes(int16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)};
}
std::vector<uint8_t> i32_bytes(int32_t v) {
  const auto b = k32(v);
  return {b.begin(), b.end()};
}
std::vector<uint8_t> raw(const char *s, size_t n) {
  return std::vector<uint8_t>(s, s + n);
}

TEST(BtreeCompareValues, BuiltInTypes) {
  const struct {
    int16_t type;
    std::vector<uint8_t> a, b;
    int16_t length;
    int expected;  // exact result
  } cases[] = {
      // Text: letter case ignored; the difference of the folded characters.
      {1, raw("abc", 3), raw("ABC", 3), 3, 0},
      {1, raw("a", 1), raw("c", 1), 1, 'A' - 'C'},
      {1, raw("Zeta", 4), raw("alpha", 5), 4, 'Z' - 'A'},
      // Stops after the NUL of the first key; later bytes do not count.
      {1, raw("ab\0x", 4), raw("AB\0y", 4), 4, 0},
      {1, raw("ab\0", 3), raw("abc", 3), 3, 0 - 'C'},
      // At most length characters.
      {1, raw("abcX", 4), raw("abcY", 4), 3, 0},
      // Unsigned bytes: 0xE9 comes after every ASCII letter.
      {1, {0xE9}, raw("z", 1), 1, 0xE9 - 'Z'},
      // Bytes ignoring case: exactly length bytes, NUL like any other.
      {5, raw("ab\0x", 4), raw("AB\0y", 4), 4, 'X' - 'Y'},
      {5, raw("MiX", 3), raw("mIx", 3), 3, 0},
      {5, raw("a\0", 2), raw("a\x01", 2), 2, -1},
      // Integers: -1, 0, +1.
      {3, i16_bytes(-30000), i16_bytes(30000), 2, -1},
      {3, i16_bytes(30000), i16_bytes(-30000), 2, 1},
      {3, i16_bytes(-1), i16_bytes(-1), 2, 0},
      {4, i32_bytes(INT32_MIN), i32_bytes(1), 4, -1},
      {4, i32_bytes(70000), i32_bytes(-70000), 4, 1},
      {4, i32_bytes(5), i32_bytes(5), 4, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ":" + std::string(c.a.begin(), c.a.end()));
    EXPECT_EQ(bt_compare_values(c.length, c.type, c.a.data(), c.b.data()), c.expected);
  }
}

// Types without a built-in comparison order plain bytes until the caller
// installs a routine; then it is called with the full kind value.
// The folded compares pass over runs of equal bytes a word at a time; they
// must give the byte-by-byte answer wherever the keys differ, whatever the
// length, and for text wherever a NUL stops it (an equal NUL inside a word,
// bytes that differ after it).
TEST(BtreeCompareValues, FoldedComparesMatchTheByteRule) {
  auto fold = [](uint8_t c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; };
  auto by_bytes = [&](int16_t type, int16_t n, const uint8_t *a, const uint8_t *b) {
    for (int16_t i = 0; i < n; ++i) {
      if (fold(a[i]) != fold(b[i])) return fold(a[i]) - fold(b[i]);
      if (type == 1 && a[i] == 0) break;
    }
    return 0;
  };
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const uint8_t alphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '0', 0, 0xE1, '['};
  for (int round = 0; round < 20000; ++round) {
    const auto n = static_cast<int16_t>(next() % 40);
    std::vector<uint8_t> a(static_cast<size_t>(n) + 1), b(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = alphabet[next() % sizeof alphabet];
      // Mostly the same letter, in either case, so that long equal runs occur.
      b[i] = next() % 8 == 0 ? alphabet[next() % sizeof alphabet] : a[i];
      if (next() % 4 == 0 && a[i] >= 'a' && a[i] <= 'z') b[i] = static_cast<uint8_t>(a[i] - 32);
    }
    for (const int16_t type : {int16_t{1}, int16_t{5}}) {
      EXPECT_EQ(bt_compare_values(n, type, a.data(), b.data()),
                by_bytes(type, n, a.data(), b.data()))
          << "type " << type << " round " << round;
    }
  }
}

TEST(BtreeCompareValues, BuiltInAreTypes1345WhateverTheFlags) {
  for (uint16_t type = 0; type < 16; ++type) {
    const int16_t builtin = type == 1 || type == 3 || type == 4 || type == 5 ? 1 : 0;
    EXPECT_EQ(bt_builtin_comparison(type), builtin) << type;
    EXPECT_EQ(bt_builtin_comparison(static_cast<uint16_t>(type | 0x10 | 0xC0)), builtin) << type;
  }
}

TEST(BtreeCompareValues, OtherTypesUseTheCallersRoutine) {
  const std::vector<uint8_t> a = raw("b", 1), b = raw("a", 1);
  EXPECT_EQ(bt_compare_values(1, 0, a.data(), b.data()), 1);
  EXPECT_EQ(bt_compare_values(1, 7, b.data(), a.data()), -1);
  static int16_t seen_length, seen_type;
  bt_compare_hook([](int16_t length, int16_t type, const void *, const void *) -> int16_t {
    seen_length = length;
    seen_type = type;
    return -5;
  });
  for (const int16_t type : std::initializer_list<int16_t>{0, 2, 6, 7, 15, 0x17}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(bt_compare_values(9, type, a.data(), b.data()), -5);
    EXPECT_EQ(seen_length, 9);
    EXPECT_EQ(seen_type, type);
  }
  // The built-in types do not call it.
  seen_type = -1;
  EXPECT_EQ(sign(bt_compare_values(1, 5, a.data(), b.data())), 1);
  EXPECT_EQ(seen_type, -1);
}

class BtreeCompareKeys : public BtreeTest {};

// The index order of stored keys: user part by type and direction, then the
// discriminator (signed), turned round by the direction too.
TEST_F(BtreeCompareKeys, DirectionAndDiscriminators) {
  make(4, kInt32, 2);
  ASSERT_EQ(add_index(4, kInt32 | kDescending, 2), 1);
  ASSERT_EQ(add_index(8, kInt32 | kRecordKind | kDuplicates, 2), 2);
  ASSERT_EQ(add_index(8, kInt32 | kRecordKind | kDuplicates | kDescending, 2), 3);
  ASSERT_EQ(add_index(4, kInt32 | kDuplicates, 2), 4);
  auto rec = [](int32_t disc, int32_t user) {
    std::vector<uint8_t> k = i32_bytes(disc), u = i32_bytes(user);
    k.insert(k.end(), u.begin(), u.end());
    return k;
  };
  auto seq = [](int32_t user, int32_t s) {
    std::vector<uint8_t> k = i32_bytes(user), t = i32_bytes(s);
    k.insert(k.end(), t.begin(), t.end());
    return k;
  };
  const struct {
    int index;
    std::vector<uint8_t> a, b;
    int expected_sign;
  } cases[] = {
      {0, i32_bytes(1), i32_bytes(2), -1},
      {1, i32_bytes(1), i32_bytes(2), 1},
      {2, rec(3, 100), rec(7, 100), -1},
      {2, rec(-3, 100), rec(3, 100), -1},  // signed discriminators
      {2, rec(9, 99), rec(1, 100), -1},    // the user key decides first
      {2, rec(5, 100), rec(5, 100), 0},
      {3, rec(3, 100), rec(7, 100), 1},
      {3, rec(9, 99), rec(1, 100), 1},
      {4, seq(7, 0), seq(7, 2), -1},
      {4, seq(7, 3), seq(8, 0), -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<uint8_t> a = c.a;
    EXPECT_EQ(sign(bt_compare_keys(ix(c.index), a.data(), c.b.data())), c.expected_sign);
  }
  // Outside an insertion a zero sequence number stays zero.
  std::vector<uint8_t> a = seq(7, 0);
  EXPECT_EQ(sign(bt_compare_keys(ix(4), a.data(), seq(7, 0).data())), 0);
  EXPECT_EQ(header32(ix(4), FLEN_H_SERIAL), 0u);
  EXPECT_EQ(i32(a.data() + 4), 0);
}

// Sixteen-bit integer keys in an index: -30000 before 30000.
TEST_F(BtreeCompareKeys, Int16IndexOrdersSigned) {
  make(2, kInt16, 2);
  for (const int16_t v : std::initializer_list<int16_t>{30000, -30000, 0, -1, 1}) {
    ASSERT_EQ(bt_insert(ix(), i16_bytes(v).data(), v + 40000), v + 40000);
  }
  uint8_t out[2];
  std::vector<int> order;
  int32_t r = bt_first(ix(), out);
  for (int i = 0; i < 5; ++i, r = bt_next(ix(), out)) order.push_back(r - 40000);
  EXPECT_EQ(order, (std::vector<int>{-30000, -1, 0, 1, 30000}));
}

}  // namespace
}  // namespace bttest
