// A date text from arbitrary bytes (up to the first zero byte, at most
// kMaxText of them). The day number must equal the formula worked in exact
// integer arithmetic on the parsed month, day and year, whatever the text
// holds, and the text must come back trimmed of its outer blanks.
#include <cstring>
#include <string>

#include "convfile/convfile.h"
#include "harness.h"

namespace fuzzing {

namespace {

constexpr size_t kMaxText = 256;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// T = Y + (M - 2.85) / 12, so 240 T = 240 Y + 20 M - 57 is whole; then
// A = floor(367 T), E = A - floor(T) - floor(T) * 0.75 + D rounded down,
// and the result is E - 2 + 1721115.
int32_t exact_day_number(int16_t month, int16_t day, int16_t year) {
  int64_t y = year;
  if (y < 100) y += 1900;
  const int64_t t240 = 240 * y + 20 * static_cast<int64_t>(month) - 57;
  const int64_t a = floor_div(367 * t240, 240);
  const int64_t whole_t = floor_div(t240, 240);
  const int64_t e = a - whole_t + day + floor_div(-3 * whole_t, 4);
  return static_cast<int32_t>(e - 2 + 1721115);
}

bool outer_blank(unsigned char c) {
  return c < 0x21;
}

// The text with its outer blanks removed, or the text itself when it is all
// blank (the parse leaves a blank text alone).
std::string trimmed_form(const std::string &text) {
  size_t first = 0;
  while (first < text.size() && outer_blank(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size()) return text;
  size_t end = text.size();
  while (outer_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(first, end - first);
}

}  // namespace

DateOutcome replay_date(std::span<const uint8_t> data) {
  DateOutcome out;
  std::string text;
  for (size_t i = 0; i < data.size() && i < kMaxText && data[i] != 0; ++i)
    text.push_back(static_cast<char>(data[i]));

  std::string parsed = text;
  cv_parse_date(parsed.data(), &out.month, &out.day, &out.year);
  out.trimmed = std::strcmp(parsed.c_str(), trimmed_form(text).c_str()) == 0;

  std::string again = text;
  out.day_number = cv_day_number(again.data());
  out.expected_day_number = exact_day_number(out.month, out.day, out.year);

  std::string partial = text;
  int16_t month = 0;
  cv_parse_date(partial.data(), &month, nullptr, nullptr);
  out.null_results_ok = month == out.month;
  return out;
}

}  // namespace fuzzing
