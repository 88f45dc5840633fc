// Where a key's bytes lie in its records, read from pairs of an index
// entry's key (its user part) and the record the entry names. Each byte of
// the key is matched as the key's comparison sees it: letter case folded
// for the kinds without case, text only up to its zero byte (included).
//
//   one segment   the offsets at which every pair's record gives its key;
//                 decided when there is exactly one
//   several       when no one offset fits: for each key byte the offsets
//                 that give it in every pair, then the readings with the
//                 fewest jumps (segments, at most kKeyReadingSegments);
//                 decided when only one reading has that few
//
// Two adjacent segments are read as one: they build the same keys.
#ifndef ISAM_REPAIR_KEY_READING_H
#define ISAM_REPAIR_KEY_READING_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/repair/definition.h"

namespace repair {

constexpr uint32_t kKeyReadingSegments = 8;

struct KeyPair {
  std::vector<uint8_t> key;     // the user part of an entry's key
  std::vector<uint8_t> record;  // the user bytes of the record it names
};

struct KeyReading {
  std::vector<Segment> segments;
  std::string problem;  // empty when the reading is decided
};

// The segments of a key of `length` user bytes and kind `kind` (its type in
// the low four bits) that the pairs show, or why they do not decide.
KeyReading read_key_offsets(const std::vector<KeyPair> &pairs, uint32_t length, uint16_t kind);

// Does every pair's record give its key under these segments?
bool reading_fits(const std::vector<KeyPair> &pairs, const std::vector<Segment> &segments,
                  uint32_t length, uint16_t kind);

}  // namespace repair

#endif
