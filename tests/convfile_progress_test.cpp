// The news conversion's line per record, built by hand, against the C
// library's formatting of the same line.
#include "convfile/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "news/record.h"

namespace {

using Field = std::string;  // NEWS_TITLE_WIDTH bytes

Field field(const std::string &bytes) {
  Field f = bytes;
  f.resize(NEWS_TITLE_WIDTH, '\0');
  return f;
}

std::string by_printf(int16_t conference, const Field &title) {
  char out[256];
  const int n = std::snprintf(out, sizeof out, "Converting news for conference %d, Title: %.*s\n",
                              conference, NEWS_TITLE_WIDTH, title.data());
  return std::string(out, static_cast<size_t>(n));
}

// The line built into a buffer of exactly the room it claims, with guard
// bytes after it that must stay untouched.
std::string by_hand(int16_t conference, const Field &title) {
  constexpr size_t kGuard = 16;
  char out[convfile::kProgressLineRoom + kGuard];
  std::memset(out, 0x5A, sizeof out);
  const size_t n =
      convfile::progress_line(out, conference, reinterpret_cast<const uint8_t *>(title.data()));
  EXPECT_LE(n, convfile::kProgressLineRoom);
  for (size_t i = convfile::kProgressLineRoom; i < sizeof out; ++i)
    EXPECT_EQ(out[i], 0x5A) << "written past the room at " << i;
  return std::string(out, n);
}

TEST(ConvertProgressLine, MatchesPrintfOverTitlesAndNumbers) {
  const std::string high = "Caf\xe9 \x80\xff\xa0 news";
  const Field titles[] = {
      field(""),
      field("Weekly Bulletin"),
      field(std::string("Before\0after the zero", 21)),
      Field(NEWS_TITLE_WIDTH, 'W'),  // full width, no zero byte anywhere
      Field(NEWS_TITLE_WIDTH - 1, 'w') + '\0',
      field(high),
      field("\x01\x1b\t\r control bytes pass as they are"),
  };
  const int16_t numbers[] = {0, 1, -1, 9, 10, -10, 99, 12345, 32767, -32767, -32768};
  for (const Field &title : titles)
    for (int16_t number : numbers)
      EXPECT_EQ(by_hand(number, title), by_printf(number, title)) << number << " " << title;
}

TEST(ConvertProgressLine, EveryConferenceNumberPrintsAsPrintfHasIt) {
  const Field title = Field(NEWS_TITLE_WIDTH, 'T');
  for (int n = INT16_MIN; n <= INT16_MAX; ++n) {
    const auto number = static_cast<int16_t>(n);
    ASSERT_EQ(by_hand(number, title), by_printf(number, title)) << n;
  }
}

}  // namespace
