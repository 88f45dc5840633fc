// Building a database from records: created empty under a temporary name,
// filled through the database layer, closed and checked in full. Only a
// database that passes the check is left behind; anything else is deleted
// again, so a failed build leaves no files.
#ifndef TOOLS_ISAMTOOL_REBUILD_H
#define TOOLS_ISAMTOOL_REBUILD_H

#include <cstddef>
#include <string>
#include <vector>

#include "tools/isamtool/shape.h"
#include "tools/isamtool/writer.h"

namespace isamtool {

struct Left {
  size_t index = 0;  // into the records given
  std::string reason;
};

struct Built {
  size_t kept = 0;
  std::vector<Left> clashes;  // refused for a key value already held
  std::vector<Left> refused;  // refused for any other reason
  std::vector<std::string> notes;
};

// records in ascending record number (or all with number 0). `label` names
// the work on the progress bar. False with why when nothing usable was
// built (the temporary files are gone again then).
bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor,
                    const std::string &label, Built &built, std::string &why);

}  // namespace isamtool

#endif
