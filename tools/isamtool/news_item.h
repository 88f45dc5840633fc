// One news record's fields as text, the way news, export and the CSV show
// them: each text decoded from its code page, the memo without its 0x1A
// end byte and with CR LF line ends read as LF, the day number beside the
// date it stands for. And the layout a news database's records have.
#ifndef TOOLS_ISAMTOOL_NEWS_ITEM_H
#define TOOLS_ISAMTOOL_NEWS_ITEM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "isam/flen3.h"
#include "isam/vlen3.h"
#include "tools/isamtool/codepage.h"

namespace isamtool {

struct NewsItemText {
  std::string key, text1, title, text2, memo;
  int16_t conference = 0;
  uint8_t flag = 0;
  int32_t day_number = 0;  // new layout only
  uint16_t field100 = 0;   // new layout only
  std::string day_date;    // ISO 8601, "" when the number stands for no date
  size_t memo_bytes = 0;   // the memo's bytes in the record, before any 0x1A
  bool memo_ends = false;  // a 0x1A ends the memo inside the record
};

// The user part of a news record of `length` bytes (at least the layout's
// fixed part).
NewsItemText news_item_text(const uint8_t *user, size_t length, bool new_layout,
                            const TextDecoder &decoder);

struct NewsLayout {
  bool new_layout = false;
  size_t fixed = 0;  // the fixed part of its records
  std::string note;  // a sentence when the guess could go either way
};

// The layout from the data file (one of fixed and var), unless `forced`
// ("old", "new"; "auto" guesses) names it.
NewsLayout news_layout(FlenFile *fixed, VlenFile *var, const std::string &forced);

}  // namespace isamtool

#endif
