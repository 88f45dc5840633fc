// Building a database from records: created empty under a temporary name,
// filled through the database layer, closed and checked in full. Only a
// database that passes the check is left behind; anything else is deleted
// again, so a failed build leaves no files.
#ifndef ISAM_REPAIR_REBUILD_H
#define ISAM_REPAIR_REBUILD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isam/repair/shape.h"
#include "isam/repair/writer.h"

namespace repair {

// One build, record by record.
class Builder {
 public:
  Builder() = default;
  ~Builder();  // abandons a build not finished
  Builder(const Builder &) = delete;
  Builder &operator=(const Builder &) = delete;

  // Creates the empty database `name` (which must have no files) and opens
  // it for filling. False with why, and no files left.
  bool begin(const std::string &name, const DatabaseShape &shape, std::string &why);
  PutResult put(const Incoming &record, std::string &why);
  // Finishes the writer and checks the database in full. False with why,
  // and no files left.
  bool finish(uint32_t serial_floor, std::string &why);
  // Deletes what was built.
  void abandon();
  // The orders the indexes got where they differ from those asked for.
  const std::vector<std::string> &notes() const { return notes_; }

 private:
  bool give_up();
  std::string name_;
  std::unique_ptr<RecordWriter> writer_;
  std::vector<std::string> notes_;
};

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

// Records done out of the total, after each record.
using StepFn = std::function<void(uint64_t done, uint64_t total)>;

// records in ascending record number (or all with number 0). False with why
// when nothing usable was built (the temporary files are gone again then).
bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why);

}  // namespace repair

#endif
