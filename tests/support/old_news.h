// Old-layout news databases for the converter's tests, built through the
// engine: an old record drawn field by field, a database holding such
// records, and every record of a database read back in key order.
//
// The layout is written out here on its own (not taken from the product's
// news record header), so a wrong offset there shows up in these tests.
#ifndef TESTS_SUPPORT_OLD_NEWS_H
#define TESTS_SUPPORT_OLD_NEWS_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The old version's key list: one text key over the 9-byte item key.
extern const int16_t kOldNewsKey[4];

struct OldNewsItem {
  std::string key;
  int16_t conference = 1;
  std::string text1, title, text2;
  uint8_t flag = 0;
  std::string memo;
};

// An old record's user part: each text copied up to its field's width (so a
// text of the full width has no zero byte), the conference and the flag,
// then the memo and, when ended, its 0x1A.
std::vector<uint8_t> old_news_record(const OldNewsItem &item, bool ended = true);

// Creates the old-layout database `name` (fixed part 96, allocation unit 25)
// holding records, added in the order given (record numbers 1, 2, ...).
void make_old_news(const std::vector<std::vector<uint8_t>> &records,
                   const int16_t *keys = kOldNewsKey, int16_t max_length = 3317,
                   const char *name = "NEWSTEXT");

// Every record of database `name` in the order of key 0, opened read-only;
// the count read must be the one the database gives.
std::vector<std::vector<uint8_t>> records_in_key_order(const char *name);

}  // namespace testsupport

#endif
