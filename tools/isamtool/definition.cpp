#include "tools/isamtool/definition.h"

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"
#include "isam/flen3.h"

namespace isamtool {

namespace {

constexpr uint16_t kEndWord = 0xFFFF;
constexpr size_t kMaxKeys = 10;
constexpr uint32_t kMaxKeyBytes = 100;
constexpr uint32_t kMaxDuplicateKeyBytes = 96;  // plus the serial: 100

}  // namespace

Definition parse_definition(const uint8_t *block, size_t size) {
  Definition def;
  const size_t words = size / 2;
  auto word = [&](size_t i) { return isam::get_u16(block + 2 * i); };
  auto fault = [&](size_t i, const std::string &text) {
    def.problem = text;
    def.problem_at = 2 * i;
    return def;
  };
  if (words < 1) return fault(0, "the definition block is missing");
  const uint16_t count = word(0);
  if (count < 1 || count > kMaxKeys) {
    return fault(
        0, "the definition block gives " + std::to_string(count) + " keys; a database has 1 to 10");
  }
  size_t at = 1;
  for (uint16_t k = 0; k < count; ++k) {
    if (at >= words) return fault(at, "the definition block ends inside key " + std::to_string(k));
    KeyDefinition key;
    key.kind = word(at++);
    if ((key.kind & 0x30) != 0) {
      return fault(at - 1, "key " + std::to_string(k) + " has the kind word " +
                               std::to_string(key.kind) + ", which no key description gives");
    }
    const size_t kind_at = at - 1;
    for (;;) {
      if (at >= words) {
        return fault(at, "the definition block ends inside key " + std::to_string(k));
      }
      if (word(at) == kEndWord) {
        ++at;
        break;
      }
      if (at + 1 >= words) {
        return fault(at, "the definition block ends inside key " + std::to_string(k));
      }
      const int16_t offset = isam::get_i16(block + 2 * at);
      const int16_t length = isam::get_i16(block + 2 * (at + 1));
      if (offset < 0 || length < 0 || static_cast<uint32_t>(length) > kMaxKeyBytes) {
        return fault(at, "key " + std::to_string(k) + " has a segment at offset " +
                             std::to_string(offset) + " of length " + std::to_string(length));
      }
      key.segments.push_back({static_cast<uint16_t>(offset), static_cast<uint16_t>(length)});
      key.total += static_cast<uint32_t>(length);
      at += 2;
    }
    const uint32_t limit = key.duplicates() ? kMaxDuplicateKeyBytes : kMaxKeyBytes;
    if (key.segments.empty() || key.total < 1 || key.total > limit) {
      return fault(kind_at, "key " + std::to_string(k) + " has segments of " +
                                std::to_string(key.total) + " bytes in all; 1 to " +
                                std::to_string(limit) + " are allowed");
    }
    def.keys.push_back(key);
  }
  if (at >= words || word(at) != kEndWord) {
    return fault(at, "the definition block does not end with 0xFFFF after its last key");
  }
  return def;
}

const char *comparison_name(uint16_t type) {
  switch (type & 0x0F) {
    case 1:
      return "text without case";
    case 3:
      return "int16";
    case 4:
      return "int32";
    case 5:
      return "bytes without case";
    default:
      return "caller's comparison";
  }
}

std::vector<uint8_t> build_key(const KeyDefinition &key, const BtIndex *ix,
                               const std::vector<uint8_t> &stored) {
  const uint16_t length = isam::get_u16(ix->header + FLEN_H_KEY_LENGTH);
  const bool serial_first = (isam::get_u16(ix->header + FLEN_H_KIND) & 0x10) != 0;
  std::vector<uint8_t> built;
  built.reserve(static_cast<size_t>(key.total) + 4);
  if (serial_first) {
    for (size_t i = 0; i < 4; ++i) built.push_back(i < stored.size() ? stored[i] : 0);
  }
  for (const Segment &s : key.segments) {
    for (size_t i = 0; i < s.length; ++i) {
      const size_t at = 4 + static_cast<size_t>(s.offset) + i;
      built.push_back(at < stored.size() ? stored[at] : 0);
    }
  }
  built.resize(length, 0);
  return built;
}

std::string describe_key(const KeyDefinition &key) {
  std::string text = std::string(comparison_name(key.comparison())) + " (type " +
                     std::to_string(key.comparison()) + "), " +
                     (key.descending() ? "descending" : "ascending") + ", " +
                     (key.duplicates() ? "duplicates allowed" : "unique") + "; segments";
  for (const Segment &s : key.segments) {
    text += " " + std::to_string(s.offset) + "+" + std::to_string(s.length);
  }
  return text;
}

}  // namespace isamtool
