// The record file that `isamtool dump --format json` writes and `isamtool
// load` reads: JSON lines, the definition first (see shape.h), then one
// object per record:
//
//   {"address": A, "serial": S, "length": L, "key": "...", "hex": "4e57..."}
//
// with "text" (each byte the code point of its value) in place of "hex"
// when the dump was asked for text. "address" and "serial" may be left
// out; "key" is not read (keys are built from the records).
#ifndef TOOLS_ISAMTOOL_LOADFILE_H
#define TOOLS_ISAMTOOL_LOADFILE_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "isam/repair.h"
#include "tools/isamtool/database.h"

namespace isamtool {

// The definition line of a database as the engine writes it
// (repair_definition_line), or, when its make cannot be read, a line
// {"definition": null, "problem": "..."} that a load refuses.
std::string definition_line(const Database &db);

// A record to go into a database: under its number (0: the next) with its
// serial (0: none given).
struct Incoming {
  uint32_t address = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> user;
};

struct LoadRecord {
  Incoming record;  // address and serial 0 when the line gives none
  size_t line = 0;  // where it stands in the file
};

// Reads a whole record file. False with why ("line N: ...") at the first
// line that is not what it must be.
bool read_load_file(std::istream &in, RepairShape &shape, std::vector<LoadRecord> &records,
                    std::string &why);

}  // namespace isamtool

#endif
