// Date texts and day numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "convfile/convfile.h"

namespace {

struct Parsed {
  int16_t month, day, year;
};

Parsed parse(const char *text) {
  // The parser trims its text in place, and a string literal must not be written to, so it works
  // on a copy.
  char buffer[64];
  std::strcpy(buffer, text);
  // Starting from -1 tells a field the parser never set from one it set to 0.
  Parsed p{-1, -1, -1};
  cv_parse_date(buffer, &p.month, &p.day, &p.year);
  return p;
}

int32_t day_number(const char *text) {
  char buffer[64];
  std::strcpy(buffer, text);
  return cv_day_number(buffer);
}

struct Case {
  const char *text;
  int16_t month, day, year;
  int32_t day_number;
};

TEST(DayNumber, WorkedValuesAndEdgeCases) {
  // Where a case calls day_number for its expected value, it checks only that an odd spelling
  // counts the same as a regular one, not what the number is.
  const Case cases[] = {
      {"01/01/92", 1, 1, 1992, 2448636},
      {"02/29/92", 2, 29, 1992, 2448695},
      {"03/01/92", 3, 1, 1992, 2448696},
      {"12/31/99", 12, 31, 1999, 2451557},
      {"01/01/00", 1, 1, 1900, 2415033},  // two-digit years are always 19xx
      {"01/01/1992", 1, 1, 1992, 2448636},
      {"1/1/92", 1, 1, 1992, 2448636},
      {"  01/01/92 \t\r\n", 1, 1, 1992, 2448636},
      {"", 0, 0, 0, 2415001},
      {"   \t ", 0, 0, 0, 2415001},
      {"7", 7, 0, 1900, day_number("07/00/00")},
      {"7/", 7, 0, 1900, day_number("07/00/00")},
      {"13/0/0", 13, 0, 1900, day_number("13/00/00")},
      {"ab/cd/ef", 0, 0, 1900, day_number("00/00/00")},
      {"-3/+4/ 95", -3, 4, 1995, day_number("-3/04/95")},
      {"01/02/03/04", 1, 2, 1903, day_number("01/02/03")},
      // Fields are read through 4 characters: the rest of a field is dropped.
      {"01/01/19925", 1, 1, 1992, 2448636},
      {"123456/1/1992", 1234, 1, 1992, day_number("1234/1/1992")},
      {"1//92", 1, 0, 1992, day_number("01/00/92")},
  };
  for (const Case &c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.month, c.month) << '"' << c.text << '"';
    EXPECT_EQ(p.day, c.day) << '"' << c.text << '"';
    EXPECT_EQ(p.year, c.year) << '"' << c.text << '"';
    EXPECT_EQ(day_number(c.text), c.day_number) << '"' << c.text << '"';
  }
}

TEST(DayNumber, ConsecutiveDaysAndKnownDifferences) {
  // January and February have 31 + 29 = 60 days in the leap year 1992 and 31 + 28 = 59 in 1991.
  EXPECT_EQ(day_number("03/01/92") - day_number("01/01/92"), 60);
  EXPECT_EQ(day_number("03/01/91") - day_number("01/01/91"), 59);
  EXPECT_EQ(day_number("01/01/93") - day_number("01/01/92"), 366);
  // Every day of 1990-1999 follows the one before.
  const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Starting on the day before the range makes the first day of 1990 a checked step too.
  int32_t previous = day_number("12/31/89");
  for (int year = 90; year <= 99; ++year) {
    for (int month = 1; month <= 12; ++month) {
      // Division by 4 is enough here: the range holds no century year, and its leap years are 1992
      // and 1996.
      const int days = lengths[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
      for (int day = 1; day <= days; ++day) {
        // Months and days are written without leading zeros, so one-digit and two-digit fields are
        // both covered.
        const std::string text =
            std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
        const int32_t n = day_number(text.c_str());
        ASSERT_EQ(n, previous + 1) << text;
        previous = n;
      }
    }
  }
}

TEST(DayNumber, TrimsTheTextInPlace) {
  // Arrays, not pointers to literals, because the parser writes into the text.
  char text[] = "  12/31/99  ";
  int16_t m, d, y;
  cv_parse_date(text, &m, &d, &y);
  EXPECT_STREQ(text, "12/31/99");
  // A blank text is left as it is and no century is added by the parse.
  char blank[] = "   ";
  cv_parse_date(blank, &m, &d, &y);
  EXPECT_STREQ(blank, "   ");
  // y still held 1999 from the first parse, so 0 also shows that a blank text sets the year and
  // does not leave the old one.
  EXPECT_EQ(y, 0);
}

}  // namespace
