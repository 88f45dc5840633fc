#include "tools/isamtool/codepage.h"

#include <iconv.h>

#include <cerrno>

namespace isamtool {

namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One byte through an open converter: its UTF-8, "" with `incomplete` set
// when the code page needs more bytes for a character, U+FFFD when the
// byte stands for nothing.
std::string convert_byte(iconv_t cd, uint8_t byte, bool &incomplete) {
  char in[1] = {static_cast<char>(byte)};
  char out[16];
  char *in_at = in;
  char *out_at = out;
  size_t in_left = 1;
  size_t out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  const size_t done = iconv(cd, &in_at, &in_left, &out_at, &out_left);
  if (done == static_cast<size_t>(-1)) {
    if (errno == EINVAL) incomplete = true;
    return kReplacement;
  }
  // Close a stateful encoding's output too (nothing for a plain code page).
  iconv(cd, nullptr, nullptr, &out_at, &out_left);
  if (out_at == out) {
    incomplete = true;
    return "";
  }
  return std::string(out, static_cast<size_t>(out_at - out));
}

}  // namespace

bool TextDecoder::make(const std::string &encoding, TextDecoder &out, std::string &error) {
  out = TextDecoder{};
  if (encoding == "raw") return true;
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    error = "unknown encoding \"" + encoding +
            "\" (iconv -l lists the names; raw keeps the bytes as they are)";
    return false;
  }
  bool incomplete = false;
  for (unsigned b = 0; b < 256 && !incomplete; ++b) {
    out.table_[b] = convert_byte(cd, static_cast<uint8_t>(b), incomplete);
  }
  iconv_close(cd);
  if (incomplete) {
    error = "encoding \"" + encoding + "\" is not a single-byte code page";
    return false;
  }
  out.raw_ = false;
  out.name_ = encoding;
  return true;
}

std::string TextDecoder::text(const uint8_t *p, size_t n) const {
  if (raw_) return std::string(reinterpret_cast<const char *>(p), n);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += table_[p[i]];
  return s;
}

std::string TextDecoder::memo(const uint8_t *p, size_t n) const {
  if (raw_) return text(p, n);
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
    s += table_[p[i]];
  }
  return s;
}

}  // namespace isamtool
