/* The news record: the user part of a NEWSTEXT record in the old layout (as
 * the news add-on's old version wrote it) and in the new one (as the
 * converter writes it), the database's key, and helpers that read and write
 * the fields. The converter and the tools share it; it is not part of the
 * installed engine.
 *
 * Old news record (user part; the fixed part is 96 bytes):
 *
 *   off width content
 *     0     9 item key, text ended by a zero byte (the database's key 0)
 *     9     2 conference number, int16
 *    11    21 text ended by a zero byte (the poster)
 *    32    51 title, text ended by a zero byte
 *    83    12 text ended by a zero byte (a date)
 *    95     1 byte (a flag)
 *    96  rest memo, ended by 0x1A
 *
 * New news record (user part; the fixed part is 102 bytes):
 *
 *   off width content
 *  0..95      as in the old record, copied field by field
 *    96     4 day number of the conversion, int32
 *   100     2 0
 *   102  rest memo, up to and including 0x1A
 *
 * A converted record is 14 bytes longer than the old one, so one that ended
 * at its 0x1A carries 8 meaningless bytes after it. Integers are
 * little-endian. A text field may lack its zero byte; it then fills its
 * whole width. */
#ifndef NEWS_RECORD_H
#define NEWS_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEWS_KEY_OFFSET 0
#define NEWS_KEY_WIDTH 9
#define NEWS_CONFERENCE_OFFSET 9
#define NEWS_TEXT1_OFFSET 11
#define NEWS_TEXT1_WIDTH 21
#define NEWS_TITLE_OFFSET 32
#define NEWS_TITLE_WIDTH 51
#define NEWS_TEXT2_OFFSET 83
#define NEWS_TEXT2_WIDTH 12
#define NEWS_FLAG_OFFSET 95
#define NEWS_DAY_OFFSET 96    /* new layout only */
#define NEWS_SPARE_OFFSET 100 /* new layout only */

#define NEWS_OLD_FIXED 96    /* fixed part of an old news record */
#define NEWS_FIXED 102       /* fixed part of a new news record */
#define NEWS_GROWTH 14       /* a converted record's length less the old one's */
#define NEWS_RECORD_MAX 3331 /* largest user record of the new database */
/* Largest user record of the old database: every old record fits the new
 * database once converted. */
#define NEWS_OLD_RECORD_MAX (NEWS_RECORD_MAX - NEWS_GROWTH)
#define NEWS_STORE_UNIT 25 /* store allocation unit of both databases */
#define MEMO_END 0x1A      /* ends the memo text of a news record */

/* The key list of both databases: one text key over the item key,
 * {NEWS_KEY_OFFSET, NEWS_KEY_WIDTH, 1, -1}. */
extern const int16_t news_key_list[4];

/* The bytes of a text field before its zero byte, or width when there is
 * none. */
size_t news_text_length(const uint8_t *field, size_t width);

/* Copies a text field up to and including its zero byte, never more than
 * width bytes; the bytes of `to` after it stay as they were. Returns the
 * number of bytes copied. */
size_t news_copy_text(uint8_t *to, const uint8_t *from, size_t width);

/* Writes text into a field of width bytes: at most width - 1 of its bytes,
 * the rest of the field zeros. */
void news_put_text(uint8_t *field, const char *text, size_t width);

/* The memo bytes before its 0x1A within room bytes, or room when no 0x1A
 * is there; *ends (when not null) is 1 when a 0x1A was found, else 0. */
size_t news_memo_length(const uint8_t *memo, size_t room, int *ends);

/* The fields of one news record, as news_decode finds them. The texts are
 * given by their lengths (news_text_length) at their offsets. */
typedef struct NewsFields {
  size_t key_length;
  size_t text1_length;
  size_t title_length;
  size_t text2_length;
  int16_t conference;
  uint8_t flag;
  int32_t day_number; /* new layout; 0 in the old one */
  uint16_t spare;     /* new layout; 0 in the old one */
  size_t memo_offset; /* NEWS_FIXED or NEWS_OLD_FIXED */
  size_t memo_length; /* news_memo_length over the rest of the record */
  int memo_ends;      /* 1 when a 0x1A ends the memo inside the record */
} NewsFields;

/* Decodes the user part of a news record of `length` bytes in the new
 * layout (new_layout != 0) or the old one. Returns 0, or -1 (and leaves
 * *out alone) when length is shorter than the layout's fixed part. */
int news_decode(const uint8_t *user, size_t length, int new_layout, NewsFields *out);

/* The layout of a news database's records, from the fixed part length its
 * data file keeps: a fixed-length file's record length, or a store's
 * smallest block (the fixed part rounded up to the allocation unit, 1 for
 * a fixed-length file). 1 for the new layout (a fixed part of NEWS_FIXED or
 * more), 0 for the old one; *fits_both (when not null) is 1 when the
 * rounding leaves both fixed parts possible. */
int news_layout_of(uint32_t fixed_part, uint32_t unit, int *fits_both);

/* One news item as the old version entered it. */
typedef struct NewsItem {
  const char *key;
  int16_t conference;
  const char *poster;
  const char *title;
  const char *date;
  uint8_t flag;
  const uint8_t *memo;
  size_t memo_length;
} NewsItem;

/* Writes item as an old news record into record, whose first room bytes
 * are cleared first (room at least NEWS_OLD_FIXED + 1): each text cut to
 * its width less one and zero-ended, the memo cut so that it and its 0x1A
 * fit room. Returns the user length (through the 0x1A), or 0 when room is
 * too small. */
size_t news_encode_old(uint8_t *record, size_t room, const NewsItem *item);

/* Writes the fixed part of a new record (NEWS_FIXED bytes at `to`) from the
 * fixed part of an old one: every text by news_copy_text (so the bytes of
 * `to` after a field's zero byte keep what they held), the conference and
 * the flag as they are, day_number at NEWS_DAY_OFFSET and 0 at
 * NEWS_SPARE_OFFSET. */
void news_renew_fixed(uint8_t *to, const uint8_t *old, int32_t day_number);

#ifdef __cplusplus
}
#endif

#endif
