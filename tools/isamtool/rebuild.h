// Building a database from records: created empty under a temporary name,
// filled through the database layer one record at a time (the records are
// streamed, never all held), closed and checked in full. Only a database
// that passes the check is left behind; anything else is deleted again, so
// a failed build leaves no files.
#ifndef TOOLS_ISAMTOOL_REBUILD_H
#define TOOLS_ISAMTOOL_REBUILD_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/isamtool/shape.h"
#include "tools/isamtool/writer.h"

namespace isamtool {

struct Left {
  size_t index = 0;  // the record's place among those given, from 0
  uint32_t address = 0;
  std::string reason;
};

struct Built {
  size_t kept = 0;
  std::vector<Left> clashes;            // refused for a key value already held
  std::vector<Incoming> clash_records;  // the records of clashes, in step
  std::vector<Left> refused;            // refused for what the record is
  std::vector<std::string> notes;
};

// Gives the next record: true, or false at the end (why empty) or when the
// record cannot be had (why says why; the build stops).
using RecordSource = std::function<bool(Incoming &record, std::string &why)>;

// Records in ascending record number (or all with number 0); `total` is
// their number, for the progress bar that `label` names. False with why
// when nothing usable was built: the source failed, the new files failed,
// or the database built does not pass the check (its temporary files are
// gone again then).
bool build_database(const std::string &name, const DatabaseShape &shape, size_t total,
                    const RecordSource &source, uint32_t serial_floor, const std::string &label,
                    Built &built, std::string &why);

// The same from records held in memory.
bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor,
                    const std::string &label, Built &built, std::string &why);

}  // namespace isamtool

#endif
