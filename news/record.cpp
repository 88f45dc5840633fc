// Reading and writing the fields of a news record; the layout is drawn in
// record.h.
#include "news/record.h"

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"

extern "C" {

const int16_t news_key_list[4] = {NEWS_KEY_OFFSET, NEWS_KEY_WIDTH, 1, -1};

size_t news_text_length(const uint8_t *field, size_t width) {
  const void *end = std::memchr(field, 0, width);
  return end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - field) : width;
}

size_t news_copy_text(uint8_t *to, const uint8_t *from, size_t width) {
  const size_t length = news_text_length(from, width);
  // The extra byte is the field's zero. A field with no zero has length equal to width, so the
  // copy stops at the field's edge: "ABC" in the 9-byte key copies 4 bytes, a full key 9.
  const size_t n = length < width ? length + 1 : width;
  std::memcpy(to, from, n);
  return n;
}

void news_put_text(uint8_t *field, const char *text, size_t width) {
  // With width 0, width - 1 would wrap to the largest size_t and the text would be copied uncut.
  if (width == 0) return;
  const size_t n = std::min(std::strlen(text), width - 1);
  std::memcpy(field, text, n);
  std::memset(field + n, 0, width - n);
}

size_t news_memo_length(const uint8_t *memo, size_t room, int *ends) {
  const void *end = std::memchr(memo, MEMO_END, room);
  if (ends != nullptr) *ends = end != nullptr ? 1 : 0;
  return end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - memo) : room;
}

int news_decode(const uint8_t *user, size_t length, int new_layout, NewsFields *out) {
  const size_t fixed = new_layout != 0 ? NEWS_FIXED : NEWS_OLD_FIXED;
  // Must come before the reads at fixed offsets below, and keeps length - fixed from wrapping.
  if (length < fixed) return -1;
  // Zeroed so that day_number and spare read 0 for an old record, whose memo starts where those
  // fields would lie.
  NewsFields f{};
  f.key_length = news_text_length(user + NEWS_KEY_OFFSET, NEWS_KEY_WIDTH);
  f.conference = isam::get_i16(user + NEWS_CONFERENCE_OFFSET);
  f.text1_length = news_text_length(user + NEWS_TEXT1_OFFSET, NEWS_TEXT1_WIDTH);
  f.title_length = news_text_length(user + NEWS_TITLE_OFFSET, NEWS_TITLE_WIDTH);
  f.text2_length = news_text_length(user + NEWS_TEXT2_OFFSET, NEWS_TEXT2_WIDTH);
  f.flag = user[NEWS_FLAG_OFFSET];
  if (new_layout != 0) {
    f.day_number = isam::get_i32(user + NEWS_DAY_OFFSET);
    f.spare = isam::get_u16(user + NEWS_SPARE_OFFSET);
  }
  f.memo_offset = fixed;
  // A record of exactly the fixed length leaves room 0, which gives memo length 0 and memo_ends 0.
  f.memo_length = news_memo_length(user + fixed, length - fixed, &f.memo_ends);
  *out = f;
  return 0;
}

size_t news_encode_old(uint8_t *record, size_t room, const NewsItem *item) {
  // The one byte past the fixed part is for MEMO_END; this also keeps the subtraction for the memo
  // below from going under zero.
  if (room < NEWS_OLD_FIXED + 1) return 0;
  std::memset(record, 0, room);
  news_put_text(record + NEWS_KEY_OFFSET, item->key, NEWS_KEY_WIDTH);
  isam::put_i16(record + NEWS_CONFERENCE_OFFSET, item->conference);
  news_put_text(record + NEWS_TEXT1_OFFSET, item->poster, NEWS_TEXT1_WIDTH);
  news_put_text(record + NEWS_TITLE_OFFSET, item->title, NEWS_TITLE_WIDTH);
  news_put_text(record + NEWS_TEXT2_OFFSET, item->date, NEWS_TEXT2_WIDTH);
  record[NEWS_FLAG_OFFSET] = item->flag;
  // With room 100 at most 3 memo bytes fit: they go to 96..98, the 0x1A to 99, and 100 is
  // returned.
  const size_t memo = std::min(item->memo_length, room - NEWS_OLD_FIXED - 1);
  if (memo != 0) std::memcpy(record + NEWS_OLD_FIXED, item->memo, memo);
  record[NEWS_OLD_FIXED + memo] = MEMO_END;
  return NEWS_OLD_FIXED + memo + 1;
}

// The two buffers must not overlap, as the fields are copied with memcpy.
void news_renew_fixed(uint8_t *to, const uint8_t *old, int32_t day_number) {
  news_copy_text(to + NEWS_KEY_OFFSET, old + NEWS_KEY_OFFSET, NEWS_KEY_WIDTH);
  std::memcpy(to + NEWS_CONFERENCE_OFFSET, old + NEWS_CONFERENCE_OFFSET, 2);
  news_copy_text(to + NEWS_TEXT1_OFFSET, old + NEWS_TEXT1_OFFSET, NEWS_TEXT1_WIDTH);
  news_copy_text(to + NEWS_TITLE_OFFSET, old + NEWS_TITLE_OFFSET, NEWS_TITLE_WIDTH);
  news_copy_text(to + NEWS_TEXT2_OFFSET, old + NEWS_TEXT2_OFFSET, NEWS_TEXT2_WIDTH);
  to[NEWS_FLAG_OFFSET] = old[NEWS_FLAG_OFFSET];
  isam::put_i32(to + NEWS_DAY_OFFSET, day_number);
  isam::put_u16(to + NEWS_SPARE_OFFSET, 0);
}

}  // extern "C"

extern "C" int news_layout_of(uint32_t fixed_part, uint32_t unit, int *fits_both) {
  const int new_layout = fixed_part >= NEWS_FIXED ? 1 : 0;
  // An old fixed part is possible too when the block less one unit is below 96. Unit 60 rounds
  // both 96 and 102 to 120, and 120 - 60 = 60, so both fit; unit 25 gives 100 and 125, and 125 -
  // 25 = 100 rules the old one out. Testing against unit first avoids unsigned wrap.
  if (fits_both != nullptr) {
    *fits_both = new_layout && fixed_part >= unit && fixed_part - unit < NEWS_OLD_FIXED ? 1 : 0;
  }
  return new_layout;
}
