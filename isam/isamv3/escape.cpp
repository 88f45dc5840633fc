// Key and record bytes as sentences show them (see isam_escape_bytes in
// isam/isamv3.h).
#include <cstddef>
#include <cstdint>

#include "isam/isamv3.h"

namespace {

// The escape of one byte into to (at least 4 bytes); its length.
size_t escape_one(uint8_t c, char *to) {
  static const char kDigits[] = "0123456789abcdef";
  char named = 0;
  switch (c) {
    case '\\':
      named = '\\';
      break;
    case '"':
      named = '"';
      break;
    case '\n':
      named = 'n';
      break;
    case '\r':
      named = 'r';
      break;
    case '\t':
      named = 't';
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        to[0] = static_cast<char>(c);
        return 1;
      }
      to[0] = '\\';
      to[1] = 'x';
      to[2] = kDigits[c >> 4];
      to[3] = kDigits[c & 0x0F];
      return 4;
  }
  to[0] = '\\';
  to[1] = named;
  return 2;
}

}  // namespace

extern "C" size_t isam_escape_bytes(const void *bytes, size_t size, char *out, size_t out_size) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  size_t length = 0;
  for (size_t i = 0; i < size; ++i) {
    char piece[4];
    const size_t n = escape_one(p[i], piece);
    for (size_t k = 0; k < n; ++k, ++length) {
      if (length + 1 < out_size) out[length] = piece[k];
    }
  }
  if (out_size != 0) out[length < out_size ? length : out_size - 1] = '\0';
  return length;
}
