// The definition block that a database keeps at the start of its data file's
// user header, as the database layer's inspection reads it (its layout is
// drawn in isam/isamv3.h), and the keys it describes built from a stored
// record.
#ifndef ISAM_REPAIR_DEFINITION_H
#define ISAM_REPAIR_DEFINITION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/isamv3.h"

namespace repair {

struct Segment {
  uint16_t offset = 0;
  uint16_t length = 0;
};

struct KeyDefinition {
  IsamKeyView view{};
  uint16_t kind = 0;  // as stored: comparison type, 0x40, 0x80
  std::vector<Segment> segments;
  uint32_t total = 0;  // segment lengths added up

  bool duplicates() const { return (kind & ISAM_KEY_DUPLICATES) != 0; }
  bool descending() const { return (kind & ISAM_KEY_DESCENDING) != 0; }
  uint16_t comparison() const { return kind & ISAM_KEY_TYPE_MASK; }
  // The key length the index slot must carry for this key.
  uint16_t index_key_length() const { return static_cast<uint16_t>(view.index_key_length); }
};

struct Definition {
  std::vector<uint8_t> block;  // the bytes read
  std::vector<KeyDefinition> keys;
  // Empty when the block is sound; else the first fault and the byte offset
  // of the word that shows it, counted from the start of the block.
  std::string problem;
  size_t problem_at = 0;
};

// Parses at most `size` bytes. Keys read before a fault are kept.
Definition parse_definition(const uint8_t *block, size_t size);

}  // namespace repair

#endif
