/*
 * Turns a database shape and its records into compact JSON text, one line per call, put together
 * by hand with the braces, brackets and commas as literals. The lines carry no newline; the caller
 * adds it.
 */
#include "isam/repair/record_file.h"

namespace repair {

namespace {

std::string hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so 0x4e becomes "4e".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

std::string field(const char *name, uint64_t value) {
  // The name goes in unescaped, so it must hold no quote or backslash.
  return std::string("\"") + name + "\":" + std::to_string(value);
}

}  // namespace

std::string definition_line(const DatabaseShape &s) {
  std::string d = "{\"definition\":{";
  if (s.kind == DataKind::kFixed) {
    d += "\"data\":\"fixed\"," + field("record_length", s.record_length);
  } else {
    d += "\"data\":\"variable\"," + field("min_block", s.min_block) + "," +
         field("max_block", s.max_block) + "," + field("unit", s.unit);
  }
  d += ",\"keys\":[";
  for (size_t k = 0; k < s.keys.size(); ++k) {
    d += (k == 0 ? "{" : ",{") + field("type", s.keys[k].kind) + ",\"segments\":[";
    for (size_t g = 0; g < s.keys[k].segments.size(); ++g) {
      const Segment &seg = s.keys[k].segments[g];
      // Segments at offset 0 of length 4 and offset 10 of length 2 give [0,4],[10,2].
      d += (g == 0 ? "[" : ",[") + std::to_string(seg.offset) + "," + std::to_string(seg.length) +
           "]";
    }
    d += "]}";
  }
  d += "],\"orders\":[";
  for (size_t k = 0; k < s.orders.size(); ++k) {
    d += (k == 0 ? "" : ",") + std::to_string(s.orders[k]);
  }
  return d + "]}}";
}

std::string record_line(uint32_t address, uint32_t serial, const uint8_t *user, size_t length) {
  // length counts bytes, so hex holds twice as many digits; a record of 0 bytes gives an empty hex
  // string.
  return "{" + field("address", address) + "," + field("serial", serial) + "," +
         field("length", length) + ",\"hex\":\"" + hex(user, length) + "\"}";
}

}  // namespace repair
