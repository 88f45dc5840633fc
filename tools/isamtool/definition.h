// The definition block that a database keeps at the start of its data file's
// user header, read back without trusting a word of it, and the keys it
// describes built from a stored record.
//
// Definition block (16-bit little-endian words, zeros after the last one):
//
//   word 0          key count K, 1..10
//   per key         kind (type of its first triple; 0x0F comparison,
//                   0x40 descending, 0x80 duplicates), then (offset, length)
//                   per segment, then 0xFFFF
//   after the keys  0xFFFF
#ifndef TOOLS_ISAMTOOL_DEFINITION_H
#define TOOLS_ISAMTOOL_DEFINITION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/btreev33.h"

namespace isamtool {

struct Segment {
  uint16_t offset = 0;
  uint16_t length = 0;
};

struct KeyDefinition {
  uint16_t kind = 0;  // as stored: comparison type, 0x40, 0x80
  std::vector<Segment> segments;
  uint32_t total = 0;  // segment lengths added up

  bool duplicates() const { return (kind & 0x80) != 0; }
  bool descending() const { return (kind & 0x40) != 0; }
  uint16_t comparison() const { return kind & 0x0F; }
  // The key length and kind the index slot must carry for this key.
  uint16_t index_key_length() const {
    return static_cast<uint16_t>(total + (duplicates() ? 4 : 0));
  }
};

struct Definition {
  std::vector<KeyDefinition> keys;
  // Empty when the block is sound; else the first fault and the byte offset
  // of the word that shows it, counted from the start of the block.
  std::string problem;
  size_t problem_at = 0;
};

// Parses at most `size` bytes. Keys read before a fault are kept.
Definition parse_definition(const uint8_t *block, size_t size);

// "text without case", "int16", ... for a comparison type.
const char *comparison_name(uint16_t type);

// Builds the stored key of `key` for a record as the database layer does:
// segments one after another, behind the record's serial when the index
// carries it in front (kind 0x10). `stored` is the record as stored: serial,
// then the user record; segments reaching past its end read zeros. The
// result has the index's key_length bytes.
std::vector<uint8_t> build_key(const KeyDefinition &key, const BtIndex *ix,
                               const std::vector<uint8_t> &stored);

// Text with a comparison type and the key's segments, e.g.
// "text without case (type 1), ascending, unique; segments 0+9".
std::string describe_key(const KeyDefinition &key);

}  // namespace isamtool

#endif
