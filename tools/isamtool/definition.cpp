/*
 * Builds a one-line description of a key from its kind bits and segment pairs, naming the
 * comparison through a lookup.
 */
#include "tools/isamtool/definition.h"

#include <string>

#include "isam/isamv3.h"

namespace isamtool {

const char *comparison_name(uint16_t type) {
  // Only the low four bits choose the name, so 0x13 reads as 3, "int16".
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

std::string describe_key(const RepairKey &key) {
  const uint16_t comparison = key.kind & ISAM_KEY_TYPE_MASK;
  std::string text =
      std::string(comparison_name(comparison)) + " (type " + std::to_string(comparison) + "), " +
      ((key.kind & ISAM_KEY_DESCENDING) != 0 ? "descending" : "ascending") + ", " +
      ((key.kind & ISAM_KEY_DUPLICATES) != 0 ? "duplicates allowed" : "unique") + "; segments";
  // A segment_count above REPAIR_MAX_SEGMENTS is cut there; with zero, the text ends at
  // "segments".
  for (uint16_t s = 0; s < key.segment_count && s < REPAIR_MAX_SEGMENTS; ++s) {
    text += " " + std::to_string(key.segments[s][0]) + "+" + std::to_string(key.segments[s][1]);
  }
  return text;
}

}  // namespace isamtool
