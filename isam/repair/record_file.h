// The record file that a dump writes and a load reads: JSON lines, the
// definition first, then one object per record. The lines as this module
// writes them (the clash file of a recover), compact as JSON writers give
// them:
//
//   {"definition":{"data":"fixed","record_length":R,
//                  "keys":[{"type":T,"segments":[[offset,length],...]},...],
//                  "orders":[m0,m1,...]}}
//   {"definition":{"data":"variable","min_block":B,"max_block":X,"unit":U,
//                  "keys":[...],"orders":[...]}}
//   {"address":A,"serial":S,"length":L,"hex":"4e57..."}
//
// T is the key's type word (comparison type, 0x40 descending, 0x80
// duplicates); an order of 0 means the engine's own choice.
#ifndef ISAM_REPAIR_RECORD_FILE_H
#define ISAM_REPAIR_RECORD_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "isam/repair/shape.h"

namespace repair {

std::string definition_line(const DatabaseShape &shape);
std::string record_line(uint32_t address, uint32_t serial, const uint8_t *user, size_t length);

}  // namespace repair

#endif
