/*
 * Turns raw bytes into text for messages, listings and JSON, working on a pointer and a length, so
 * zero bytes inside the data are ordinary content except where a field is cut at its first zero.
 */
#include "tools/isamtool/text.h"

#include <cstdio>
#include <cstring>

#include "isam/isamv3.h"

namespace isamtool {

std::string hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

std::string escaped(const uint8_t *p, size_t n) {
  // The first call only measures; the second writes, with one more byte of room for the closing
  // zero that a std::string already keeps past its end.
  std::string out(isam_escape_bytes(p, n, nullptr, 0), '\0');
  isam_escape_bytes(p, n, out.data(), out.size() + 1);
  return out;
}

std::string counted(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string latin1(const uint8_t *p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i]);
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (p[i] >> 6));
      out += static_cast<char>(0x80 | (p[i] & 0x3F));
    }
  }
  return out;
}

std::string hex_listing(const uint8_t *p, size_t n, const std::string &indent) {
  std::string out;
  for (size_t line = 0; line < n; line += 16) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04zx ", line);
    out += indent + buf;
    std::string shown;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < n) {
        std::snprintf(buf, sizeof buf, " %02x", p[i]);
        out += buf;
        shown += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
      } else {
        // Fills a short last line with three blanks per absent byte, so the text column stays
        // aligned.
        out += "   ";
      }
    }
    out += "  |" + shown + "|\n";
  }
  return out;
}

std::vector<uint8_t> field_text(const uint8_t *p, size_t width, bool *terminated) {
  const void *end = std::memchr(p, 0, width);
  const size_t n =
      end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - p) : width;
  if (terminated != nullptr) *terminated = end != nullptr;
  return std::vector<uint8_t>(p, p + n);
}

}  // namespace isamtool
