// Text services: blank test, trimming and today's date.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console/console.h"

namespace {

constexpr unsigned char kFirstVisible = 0x21;  // bytes below it count as blank
constexpr int16_t kFormatMonthDayYear = 5;
// "MM/DD/YY" and its terminator, with room to spare for any field value.
char date_buffer[32];

bool blank(char c) {
  // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
  // blank.
  return static_cast<unsigned char>(c) < kFirstVisible;
}

}  // namespace

// Null and the empty string both count as blank.
extern "C" int con_is_blank(const char *text) {
  if (text == nullptr) return 1;
  for (const char *p = text; *p != '\0'; ++p)
    if (!blank(*p)) return 0;
  return 1;
}

extern "C" char *con_trim_left(char *text) {
  if (text == nullptr) return text;
  size_t skip = 0;
  while (text[skip] != '\0' && blank(text[skip])) ++skip;
  // The ranges overlap, hence memmove. For "  ab" skip is 2 and three bytes move, the terminator
  // included.
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

extern "C" char *con_trim_right(char *text) {
  if (text == nullptr) return text;
  size_t length = std::strlen(text);
  while (length > 0 && blank(text[length - 1])) text[--length] = '\0';
  return text;
}

// Calls share one static buffer, so the next call overwrites an earlier result. Another format or
// a failed conversion gives an empty string.
extern "C" char *con_date_text(int16_t format) {
  date_buffer[0] = '\0';
  if (format != kFormatMonthDayYear) return date_buffer;
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local) == nullptr) return date_buffer;
  // The second remainder keeps the two digits non-negative even for a year below zero.
  std::snprintf(date_buffer, sizeof date_buffer, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday,
                ((local.tm_year + 1900) % 100 + 100) % 100);
  return date_buffer;
}
