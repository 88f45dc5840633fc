// Byte texts for the tool's output: hex, C-style escapes, and the Latin-1
// reading of record bytes that JSON strings carry (every byte one code
// point below 256, so the bytes come back exactly).
#ifndef TOOLS_ISAMTOOL_TEXT_H
#define TOOLS_ISAMTOOL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace isamtool {

// "4e57..." , two lower-case digits per byte.
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const std::vector<uint8_t> &b) {
  return hex(b.data(), b.size());
}

// Bytes as the engine's check sentences show them (isam_escape_bytes).
std::string escaped(const uint8_t *p, size_t n);
inline std::string escaped(const std::vector<uint8_t> &b) {
  return escaped(b.data(), b.size());
}
// The same in double quotes.
inline std::string quoted(const std::vector<uint8_t> &b) {
  return "\"" + escaped(b) + "\"";
}

// "1 index", "3 indexes".
std::string counted(uint64_t n, const char *one, const char *many);

// Each byte as the code point of the same value, in UTF-8.
std::string latin1(const uint8_t *p, size_t n);

// Lines of a hex listing: offset, 16 bytes, the printable ones beside them.
std::string hex_listing(const uint8_t *p, size_t n, const std::string &indent);

// The text of a zero-terminated field of `width` bytes (all of it when no
// zero byte ends it; `terminated` tells which).
std::vector<uint8_t> field_text(const uint8_t *p, size_t width, bool *terminated = nullptr);

}  // namespace isamtool

#endif
