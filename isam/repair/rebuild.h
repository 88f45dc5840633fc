// Building a database from records: created empty under a temporary name,
// filled through the database layer one record at a time (the records are
// streamed, never all held), closed and checked in full. Only a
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
  // it for filling, with the bulk build unless `bulk` is false (the files
  // are the same either way). False with why, and no files left.
  bool begin(const std::string &name, const DatabaseShape &shape, std::string &why,
             bool bulk = true);
  PutResult put(const Incoming &record, std::string &why);
  // The bulk build's held writes within `bytes` from now on. False with why.
  bool hold(uint32_t bytes, std::string &why);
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
  size_t index = 0;  // the record's place among those given, from 0
  uint32_t address = 0;
  std::string reason;
};

struct Built {
  size_t kept = 0;
  std::vector<Left> clashes;            // refused for a key value already held
  std::vector<Incoming> clash_records;  // their records, in step
  std::vector<Left> refused;            // refused for what the record is
  std::vector<std::string> notes;
};

// Records done out of the total, after each record.
using StepFn = std::function<void(uint64_t done, uint64_t total)>;

// Gives the next record: true, or false at the end (why empty) or when the
// record cannot be had (why says why; the build stops).
using RecordSource = std::function<bool(Incoming &record, std::string &why)>;

// Records in ascending record number (or all with number 0), streamed one
// at a time; `total` is their number, for step. False with why when nothing
// usable was built: the source failed, the new files failed (PutResult
// kFailed: no record is counted lost for it), or the database built does
// not pass the check. The temporary files are gone again then. `bulk`: as
// for Builder::begin.
bool build_database(const std::string &name, const DatabaseShape &shape, uint64_t total,
                    const RecordSource &source, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why, bool bulk = true);
// The same from records held in memory.
bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why);

}  // namespace repair

#endif
