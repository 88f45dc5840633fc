// Date texts and day numbers.
//
// A date text is "month/day/year", as con_date_text(5) gives it
// ("MM/DD/YY"). Each field is read through a scratch area of 4 characters:
// a longer field is cut to its first 4 characters and the rest of it, up to
// the next "/", is passed over ("01/01/19925" reads as year 1992). The
// converter's own input never has such a field. The count itself is the
// news record's arithmetic (news/day.h), which the tools run backwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "convfile/convfile.h"
#include "news/day.h"

namespace {

constexpr size_t kFieldScratch = 4;
constexpr int kFields = 3;  // month, day, year
constexpr int16_t kCenturyWindow = 100;
constexpr int16_t kCentury = 1900;  // two-digit years are years of the 1900s

// The usual decimal reading (white space, sign, digits up to the first other
// character; 0 when there are none), low 16 bits kept as a signed number.
int16_t field_value(const char *scratch) {
  const long value = std::strtol(scratch, nullptr, 10);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value)));
}

}  // namespace

extern "C" void cv_parse_date(char *text, int16_t *month, int16_t *day, int16_t *year) {
  int16_t values[kFields] = {0, 0, 0};
  if (!con_is_blank(text)) {
    con_trim_left(text);
    con_trim_right(text);
    const char *p = text;
    for (int field = 0; field < kFields && *p != '\0'; ++field) {
      char scratch[kFieldScratch + 1] = {};
      size_t n = 0;
      for (; *p != '\0' && *p != '/'; ++p)
        if (n < kFieldScratch) scratch[n++] = *p;
      values[field] = field_value(scratch);
      if (*p == '/') ++p;
    }
    if (values[2] < kCenturyWindow) values[2] = static_cast<int16_t>(values[2] + kCentury);
  }
  if (month != nullptr) *month = values[0];
  if (day != nullptr) *day = values[1];
  if (year != nullptr) *year = values[2];
}

extern "C" int32_t cv_day_number(char *text) {
  int16_t m = 0;
  int16_t d = 0;
  int16_t y = 0;
  cv_parse_date(text, &m, &d, &y);
  // A blank text left the year at 0; news_day_number reads it as 1900.
  return news_day_number(m, d, y);
}
