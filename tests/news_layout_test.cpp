// The news record helpers on byte fixtures: where each field is read and
// written, text fields that fill their width, memos without their 0x1A,
// buffers too short for a fixed part, and the length of a converted record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "news/record.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string text_at(const Bytes &r, size_t offset, size_t length) {
  return std::string(reinterpret_cast<const char *>(r.data() + offset), length);
}

// A new-layout record: every text fills its field but the title, the
// conference -3, day number 33000, 0x0102 in the spare field, memo "hi".
Bytes new_record(bool memo_end) {
  Bytes r(NEWS_FIXED, 0);
  std::memcpy(r.data() + 0, "ABCDEFGHI", 9);
  r[9] = 0xFD, r[10] = 0xFF;
  std::memset(r.data() + 11, 'p', 21);
  std::memcpy(r.data() + 32, "Title\0junk", 10);
  std::memset(r.data() + 83, 'd', 12);
  r[95] = 'Y';
  r[96] = 0xE8, r[97] = 0x80, r[98] = 0, r[99] = 0;
  r[100] = 0x02, r[101] = 0x01;
  r.push_back('h');
  r.push_back('i');
  if (memo_end) r.push_back(MEMO_END);
  r.push_back('x');  // after the 0x1A, or part of a memo that has none
  return r;
}

TEST(NewsDecode, ReadsEveryFieldOfBothLayouts) {
  struct Case {
    bool new_layout, memo_end;
    size_t memo_offset, memo_length;
    int32_t day;
    uint16_t spare;
  } cases[] = {
      {true, true, 102, 2, 33000, 0x0102},
      {true, false, 102, 3, 33000, 0x0102},
      // Read as old, the memo starts at 96 and the day number is memo text.
      {false, true, 96, 8, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "new " << c.new_layout << " end " << c.memo_end);
    const Bytes r = new_record(c.memo_end);
    NewsFields f{};
    ASSERT_EQ(news_decode(r.data(), r.size(), c.new_layout, &f), 0);
    EXPECT_EQ(f.key_length, 9u);
    EXPECT_EQ(f.conference, -3);
    EXPECT_EQ(f.text1_length, 21u);
    EXPECT_EQ(f.title_length, 5u);
    EXPECT_EQ(f.text2_length, 12u);
    EXPECT_EQ(f.flag, 'Y');
    EXPECT_EQ(f.day_number, c.day);
    EXPECT_EQ(f.spare, c.spare);
    EXPECT_EQ(f.memo_offset, c.memo_offset);
    EXPECT_EQ(f.memo_length, c.memo_length);
    EXPECT_EQ(f.memo_ends, c.memo_end ? 1 : 0);
  }
}

TEST(NewsDecode, RefusesARecordShorterThanItsFixedPart) {
  const Bytes r = new_record(true);
  NewsFields f{};
  f.conference = 77;
  EXPECT_EQ(news_decode(r.data(), NEWS_FIXED - 1, 1, &f), -1);
  EXPECT_EQ(f.conference, 77);  // left alone
  // The same bytes hold an old fixed part and a memo of 5 bytes without 0x1A.
  ASSERT_EQ(news_decode(r.data(), NEWS_FIXED - 1, 0, &f), 0);
  EXPECT_EQ(f.memo_length, 5u);
  EXPECT_EQ(f.memo_ends, 0);
  EXPECT_EQ(news_decode(r.data(), NEWS_OLD_FIXED - 1, 0, &f), -1);
}

TEST(NewsEncodeOld, CutsTextsAndMemoToTheirRoom) {
  const std::string memo(40, 'm');
  const NewsItem item{"KEY-LONGER-THAN-NINE",
                      -2,
                      "Poster",
                      "A title",
                      "12/01/92-and-more",
                      'N',
                      reinterpret_cast<const uint8_t *>(memo.data()),
                      memo.size()};
  struct Case {
    size_t room, length, memo;
  } cases[] = {
      {200, 96 + 40 + 1, 40},  // all of the memo
      {110, 110, 13},          // the memo cut so that it and its 0x1A fit
      {97, 97, 0},             // the smallest room: only the 0x1A
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.room);
    Bytes r(c.room + 1, 0xEE);  // one guard byte past the room
    ASSERT_EQ(news_encode_old(r.data(), c.room, &item), c.length);
    EXPECT_EQ(text_at(r, 0, 9), std::string("KEY-LONG\0", 9));
    EXPECT_EQ(r[9], 0xFE);
    EXPECT_EQ(r[10], 0xFF);
    EXPECT_EQ(text_at(r, 11, 21), std::string("Poster") + std::string(15, '\0'));
    EXPECT_EQ(text_at(r, 32, 8), std::string("A title\0", 8));
    EXPECT_EQ(text_at(r, 83, 12), std::string("12/01/92-an\0", 12));
    EXPECT_EQ(r[95], 'N');
    EXPECT_EQ(text_at(r, 96, c.memo), std::string(c.memo, 'm'));
    EXPECT_EQ(r[96 + c.memo], MEMO_END);
    for (size_t i = c.length; i < c.room; ++i) ASSERT_EQ(r[i], 0) << i;  // cleared
    EXPECT_EQ(r[c.room], 0xEE);
  }
  Bytes small(NEWS_OLD_FIXED, 0xEE);
  EXPECT_EQ(news_encode_old(small.data(), small.size(), &item), 0u);
  EXPECT_EQ(small, Bytes(NEWS_OLD_FIXED, 0xEE));
}

TEST(NewsRenewFixed, CopiesTheOldFieldsAndKeepsWhatLiesBehindTheirZeroBytes) {
  Bytes old(NEWS_OLD_FIXED, 0);
  std::memcpy(old.data() + 0, "NW1\0zzzzz", 9);
  old[9] = 0x07, old[10] = 0x01;
  std::memset(old.data() + 11, 'q', 21);  // no zero byte: all 21 copied
  std::memcpy(old.data() + 32, "T\0zz", 4);
  std::memcpy(old.data() + 83, "\0zz", 3);
  old[95] = 'Y';
  Bytes to(NEWS_FIXED, 0xAA);
  news_renew_fixed(to.data(), old.data(), -5);

  EXPECT_EQ(text_at(to, 0, 4), std::string("NW1\0", 4));
  EXPECT_EQ(text_at(to, 4, 5), std::string(5, '\xAA'));
  EXPECT_EQ(to[9], 0x07);
  EXPECT_EQ(to[10], 0x01);
  EXPECT_EQ(text_at(to, 11, 21), std::string(21, 'q'));
  EXPECT_EQ(text_at(to, 32, 2), std::string("T\0", 2));
  EXPECT_EQ(text_at(to, 34, 49), std::string(49, '\xAA'));
  EXPECT_EQ(to[83], 0);
  EXPECT_EQ(text_at(to, 84, 11), std::string(11, '\xAA'));
  EXPECT_EQ(to[95], 'Y');
  EXPECT_EQ(text_at(to, 96, 4), std::string("\xFB\xFF\xFF\xFF", 4));
  EXPECT_EQ(text_at(to, 100, 2), std::string(2, '\0'));
}

// The memo behind the new fixed part and the new length: the store's length
// + 14 while that holds the fixed part and a 0x1A, else the old length (at
// least the fixed part) + 14; never less than the memo needs; cut to the
// largest record.
TEST(NewsRenewMemo, GivesTheConvertedLengthAndCopiesTheMemo) {
  const struct {
    const char *what;
    int32_t old_length;
    int32_t store_length;  // -1: none
    size_t memo;           // memo bytes in the old record
    bool ended;            // a 0x1A after them
    int32_t length;        // expected
    size_t kept;           // memo bytes copied
    int cut;
  } cases[] = {
      {"a memo and its end", 110, 110, 13, true, 124, 13, 0},
      {"no store length", 110, -1, 13, true, 124, 13, 0},
      {"no end: the memo runs to the record's end", 110, 110, 14, false, 124, 14, 0},
      {"a store length past the memo", 110, 120, 13, true, 134, 13, 0},
      {"a store length shorter than the memo needs", 110, 90, 13, true, 116, 13, 0},
      {"a short record the store gives as it is", 90, 90, 0, false, 104, 0, 0},
      {"a short record below the fixed part and 0x1A", 88, 88, 0, false, 110, 0, 0},
      {"an empty record", 0, 0, 0, false, 110, 0, 0},
      {"the largest old record", NEWS_OLD_RECORD_MAX, NEWS_OLD_RECORD_MAX,
       NEWS_OLD_RECORD_MAX - NEWS_OLD_FIXED - 1, true, NEWS_RECORD_MAX,
       NEWS_OLD_RECORD_MAX - NEWS_OLD_FIXED - 1, 0},
      {"a memo too long for the new record", 3400, 3400, 3400 - NEWS_OLD_FIXED, false,
       NEWS_RECORD_MAX, NEWS_RECORD_MAX - NEWS_FIXED - 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes old(std::max<int32_t>(c.old_length, NEWS_OLD_FIXED) + 1, 0);
    for (size_t i = 0; i < c.memo; ++i)
      old[NEWS_OLD_FIXED + i] = static_cast<uint8_t>('a' + i % 26);
    if (c.ended) old[NEWS_OLD_FIXED + c.memo] = MEMO_END;
    Bytes to(NEWS_RECORD_MAX + 8, 0xAA);
    size_t kept = 99;
    int cut = -1;
    EXPECT_EQ(news_renew_memo(to.data(), old.data(), c.old_length, c.store_length, &kept, &cut),
              c.length);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(text_at(to, NEWS_FIXED, kept), text_at(old, NEWS_OLD_FIXED, kept));
    EXPECT_EQ(to[NEWS_FIXED + kept], MEMO_END);
    EXPECT_EQ(to[NEWS_FIXED + kept + 1], 0xAA);  // what lies behind stays
    EXPECT_EQ(to[NEWS_FIXED - 1], 0xAA);         // the fixed part is not written
  }
}

}  // namespace
