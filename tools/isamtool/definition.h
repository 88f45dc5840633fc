// The keys of a database's definition block as the tool shows them: what
// the engine's view reads of the block (repair_view_key, isam/repair.h), put
// in words.
#ifndef TOOLS_ISAMTOOL_DEFINITION_H
#define TOOLS_ISAMTOOL_DEFINITION_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/repair.h"

namespace isamtool {

struct Definition {
  std::vector<RepairKey> keys;  // those read before a fault
  std::string problem;          // "" for a sound block, else its first fault
};

// "text without case", "int16", ... for a comparison type.
const char *comparison_name(uint16_t type);

// Text with a comparison type and the key's segments, e.g.
// "text without case (type 1), ascending, unique; segments 0+9".
std::string describe_key(const RepairKey &key);

}  // namespace isamtool

#endif
