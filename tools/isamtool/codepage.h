// The text of records written under DOS, read in UTF-8: each byte of a
// single-byte code page (437 by default, the one the add-on ran under) turned
// into its character, through a table of 256 entries that glibc's iconv
// fills once; or, for the encoding "raw", the bytes as they are.
#ifndef TOOLS_ISAMTOOL_CODEPAGE_H
#define TOOLS_ISAMTOOL_CODEPAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace isamtool {

constexpr const char *kDefaultEncoding = "cp437";

class TextDecoder {
 public:
  // The decoder for `encoding` (an iconv name such as cp437, cp850,
  // iso-8859-1, or raw). False with a sentence in `error` when iconv does
  // not know the name or the code page is not single-byte.
  static bool make(const std::string &encoding, TextDecoder &out, std::string &error);

  bool raw() const { return raw_; }
  const std::string &name() const { return name_; }

  // The bytes as text: UTF-8, a byte the code page leaves unassigned as
  // U+FFFD; raw: the bytes themselves.
  std::string text(const uint8_t *p, size_t n) const;
  // A memo's text: as text(), with each CR LF line end read as LF (raw:
  // unchanged).
  std::string memo(const uint8_t *p, size_t n) const;

 private:
  bool raw_ = true;
  std::string name_ = "raw";
  std::array<std::string, 256> table_{};
};

}  // namespace isamtool

#endif
