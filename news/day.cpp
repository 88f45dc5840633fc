// Day numbers, forwards (a date to its count) and backwards (a count to the
// date it was made from). Both run the add-on's own formula: the backward
// step searches the month whose first day's count is the largest not above
// the number, so a date comes back exactly as the formula made it.
#include "news/day.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int16_t kCenturyWindow = 100;
constexpr int16_t kCentury = 1900;  // two-digit years are years of the 1900s
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// The formula over a year already widened from two digits.
int32_t count_of(double year, double month, double day) {
  const double t = year + (month + (-2.85)) / 12;
  const double a = std::floor(t * 367);
  const double e = std::floor(a - std::floor(t) - std::floor(t) * 0.75 + day);
  const double f = std::floor(e + (-1.5));
  return static_cast<int32_t>(f + 1721115);
}

}  // namespace

extern "C" int32_t news_day_number(int16_t month, int16_t day, int16_t year) {
  double y = year;
  if (y < kCenturyWindow) y += kCentury;
  return count_of(y, month, day);
}

extern "C" int news_day_date(int32_t number, int16_t *year, int16_t *month, int16_t *day) {
  if (number < count_of(kFirstYear, 1, 1) || number > count_of(kLastYear, 12, 31)) return -1;
  // A year is 365.25 days in this calendar: the estimate is off by at most
  // one either way, and the search below settles it.
  int y = static_cast<int>((static_cast<double>(number) - count_of(0, 3, 1)) / 365.25);
  if (y < kFirstYear) y = kFirstYear;
  if (y > kLastYear) y = kLastYear;
  while (y > kFirstYear && count_of(y, 1, 1) > number) --y;
  while (y < kLastYear && count_of(y + 1, 1, 1) <= number) ++y;
  int m = 12;
  while (m > 1 && count_of(y, m, 1) > number) --m;
  const int32_t d = number - count_of(y, m, 1) + 1;
  if (year != nullptr) *year = static_cast<int16_t>(y);
  if (month != nullptr) *month = static_cast<int16_t>(m);
  if (day != nullptr) *day = static_cast<int16_t>(d);
  return 0;
}

extern "C" int news_day_iso(int32_t number, char *out, size_t size) {
  int16_t y = 0;
  int16_t m = 0;
  int16_t d = 0;
  if (out == nullptr || size < 11) return -1;
  if (news_day_date(number, &y, &m, &d) != 0) {
    out[0] = '\0';
    return -1;
  }
  std::snprintf(out, size, "%04d-%02d-%02d", y, m, d);
  return 0;
}
