/*
 * Decodes a news record's user bytes into texts and numbers, and picks which of the two record
 * layouts a data file uses. A caller needs the layout first: its fixed length is the least a
 * record must have before its fields are read.
 */
#include "tools/isamtool/news_item.h"

#include "isam/isamv3.h"
#include "news/day.h"
#include "news/record.h"

namespace isamtool {

NewsItemText news_item_text(const uint8_t *user, size_t length, bool new_layout,
                            const TextDecoder &decoder) {
  NewsFields f{};
  NewsItemText n;
  // A record news_decode refuses comes back with empty texts and zero numbers, with no error
  // reported.
  if (news_decode(user, length, new_layout ? 1 : 0, &f) != 0) return n;
  n.key = decoder.text(user + NEWS_KEY_OFFSET, f.key_length);
  n.conference = f.conference;
  n.text1 = decoder.text(user + NEWS_TEXT1_OFFSET, f.text1_length);
  n.title = decoder.text(user + NEWS_TITLE_OFFSET, f.title_length);
  n.text2 = decoder.text(user + NEWS_TEXT2_OFFSET, f.text2_length);
  n.flag = f.flag;
  n.day_number = f.day_number;
  n.field100 = f.spare;
  if (new_layout) {
    char iso[16];
    // On failure day_date stays empty, though day_number keeps its value.
    if (news_day_iso(f.day_number, iso, sizeof iso) == 0) n.day_date = iso;
  }
  n.memo = decoder.memo(user + f.memo_offset, f.memo_length);
  n.memo_bytes = f.memo_length;
  n.memo_ends = f.memo_ends != 0;
  return n;
}

NewsLayout news_layout(FlenFile *fixed, VlenFile *var, const std::string &forced) {
  // The fixed part length: exact for a fixed-length file; a store keeps it
  // as its smallest block, rounded up to the allocation unit.
  uint32_t fixed_part = 0;
  uint32_t unit = 1;
  if (fixed != nullptr) {
    // The record length counts the serial; the layouts' fixed parts do not.
    fixed_part = flen_record_length(fixed) - uint32_t{ISAM_SERIAL_SIZE};
  } else if (var != nullptr) {
    VlenHeaderFields h{};
    vlen_header_fields(var, &h);
    fixed_part = h.min_block;
    unit = h.unit;
  }
  int both = 0;
  NewsLayout layout;
  layout.new_layout = news_layout_of(fixed_part, unit, &both) != 0;
  // Any other value, not just "auto", leaves the guess standing.
  if (forced == "old") {
    layout.new_layout = false;
  } else if (forced == "new") {
    layout.new_layout = true;
  } else if (both != 0) {
    // Rounding can hide the difference: in units of 64, both 96 and 102 become 128.
    layout.note = "the store's smallest block (" + std::to_string(fixed_part) + ", in units of " +
                  std::to_string(unit) +
                  ") fits both layouts; taken as new; --layout old reads the old one";
  }
  layout.fixed = layout.new_layout ? NEWS_FIXED : NEWS_OLD_FIXED;
  return layout;
}

}  // namespace isamtool
