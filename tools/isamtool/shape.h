// The make of a database (RepairShape, isam/repair.h) read from the first
// line of a JSON record file (the engine writes that line):
//   {"definition": {"data": "fixed", "record_length": R,
//                   "keys": [{"type": T, "segments": [[offset, length], ...]}, ...],
//                   "orders": [m0, m1, ...]}}
//   {"definition": {"data": "variable", "min_block": B, "max_block": X, "unit": U, ...}}
// T is the key's type word (comparison type, 0x40 descending, 0x80
// duplicates); orders may be left out, and an order of 0 means the
// engine's own choice.
#ifndef TOOLS_ISAMTOOL_SHAPE_H
#define TOOLS_ISAMTOOL_SHAPE_H

#include <nlohmann/json.hpp>
#include <string>

#include "isam/repair.h"

namespace isamtool {

// A shape with its size set and nothing else.
RepairShape empty_shape();

// False with `why` when the object is not a definition this tool can make.
bool shape_from_json(const nlohmann::ordered_json &j, RepairShape &shape, std::string &why);

}  // namespace isamtool

#endif
