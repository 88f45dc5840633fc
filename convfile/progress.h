// The line the news conversion prints for each record it converts:
//
//   "Converting news for conference N, Title: T\n"
//
// N is the conference number in decimal, with a minus sign when negative;
// T is the title field up to its first zero byte, and at most its whole
// width when it has none. The line is built by hand, as it is once per
// record and a formatter's work would cost more than the rest of it.
#ifndef CONVFILE_PROGRESS_H
#define CONVFILE_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "news/record.h"

namespace convfile {

inline constexpr char kProgressHead[] = "Converting news for conference ";
inline constexpr char kProgressMiddle[] = ", Title: ";
// "-32768" is the longest number an int16 gives.
inline constexpr size_t kProgressLineRoom =
    sizeof kProgressHead - 1 + 6 + sizeof kProgressMiddle - 1 + NEWS_TITLE_WIDTH + 1;

// Writes the line into out (at least kProgressLineRoom bytes, no zero byte
// added) and returns its length. title is the NEWS_TITLE_WIDTH bytes of the
// record's title field.
inline size_t progress_line(char *out, int16_t conference, const uint8_t *title) {
  char *at = out;
  std::memcpy(at, kProgressHead, sizeof kProgressHead - 1);
  at += sizeof kProgressHead - 1;

  // The digits backwards into a little buffer of their own; the magnitude in
  // an int, where -32768 has its positive counterpart.
  int magnitude = conference;
  if (magnitude < 0) {
    *at++ = '-';
    magnitude = -magnitude;
  }
  char digits[5];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *at++ = digits[--count];

  std::memcpy(at, kProgressMiddle, sizeof kProgressMiddle - 1);
  at += sizeof kProgressMiddle - 1;

  const void *end = std::memchr(title, 0, NEWS_TITLE_WIDTH);
  const size_t title_length = end == nullptr
                                  ? NEWS_TITLE_WIDTH
                                  : static_cast<size_t>(static_cast<const uint8_t *>(end) - title);
  std::memcpy(at, title, title_length);
  at += title_length;
  *at++ = '\n';
  return static_cast<size_t>(at - out);
}

}  // namespace convfile

#endif
