/*
 * Builds a database from a stream of records and leaves its files only if they pass the check.
 * build_database drives a Builder through begin, put for each record and finish. name_ is set
 * while the files belong to an unfinished build, and give_up deletes them by that name. The result
 * of put decides whether a record is counted, listed as left out, or ends the build.
 */
#include "isam/repair/rebuild.h"

#include "isam/repair/check.h"
#include "isam/repair/fileset.h"

namespace repair {

Builder::~Builder() {
  abandon();
}

bool Builder::give_up() {
  // The writer goes before the files it was filling are deleted. Clearing name_ last makes a later
  // abandon, such as the destructor's, do nothing.
  writer_.reset();
  std::string ignored;
  remove_files(name_, ignored);
  name_.clear();
  return false;
}

void Builder::abandon() {
  if (!name_.empty()) give_up();
}

bool Builder::begin(const std::string &name, const DatabaseShape &shape, std::string &why,
                    bool bulk) {
  // Only files this build made are ever deleted.
  if (!existing_files(name).empty()) {
    // name_ is set only further down, so after this refusal a fresh Builder has nothing to delete
    // and the existing files stay.
    why = name + " exists already";
    return false;
  }
  name_ = name;
  if (!create_shaped(name, shape, why)) return give_up();
  notes_ = order_differences(name, shape);
  writer_ = std::make_unique<RecordWriter>();
  if (!writer_->open(name, bulk, why)) return give_up();
  return true;
}

PutResult Builder::put(const Incoming &record, std::string &why) {
  if (writer_ == nullptr) {
    why = "the database is not open for filling";
    return PutResult::kRefused;
  }
  return writer_->put(record, why);
}

bool Builder::hold(uint32_t bytes, std::string &why) {
  if (writer_ == nullptr) {
    why = "the database is not open for filling";
    return false;
  }
  return writer_->hold(bytes, why);
}

bool Builder::finish(uint32_t serial_floor, std::string &why) {
  if (writer_ == nullptr) {
    why = "the database is not open for filling";
    return false;
  }
  const bool finished = writer_->finish(serial_floor, why);
  // Dropped whether or not it finished, so the check runs with no writer left on the files and a
  // further put is refused.
  writer_.reset();
  if (!finished) return give_up();
  std::string findings;
  if (!passes_check(name_, &findings)) {
    why = "the database built does not pass the check: " + findings;
    return give_up();
  }
  // On disk before the caller gives it a name that matters.
  if (!sync_files(name_, why)) return give_up();
  // The files now belong to the caller: with name_ empty the destructor leaves them.
  name_.clear();
  return true;
}

bool build_database(const std::string &name, const DatabaseShape &shape, uint64_t total,
                    const RecordSource &source, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why, bool bulk) {
  Builder builder;
  if (!builder.begin(name, shape, why, bulk)) return false;
  built.notes = builder.notes();
  Incoming record;
  for (size_t i = 0;; ++i) {
    if (!source(record, why)) {
      // An empty why means the records ran out. Refusals of single records go to reason instead,
      // since text left in why would turn a normal end into a failure.
      if (why.empty()) break;
      builder.abandon();
      return false;
    }
    std::string reason;
    switch (builder.put(record, reason)) {
      case PutResult::kKept:
        ++built.kept;
        break;
      case PutResult::kClash:
        built.clashes.push_back({i, record.address, reason});
        built.clash_records.push_back(record);
        break;
      case PutResult::kRefused:
        built.refused.push_back({i, record.address, reason});
        break;
      case PutResult::kFailed:
        why = reason;
        builder.abandon();
        return false;
    }
    if (step) step(i + 1, total);
  }
  return builder.finish(serial_floor, why);
}

bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why) {
  size_t next = 0;
  const RecordSource source = [&](Incoming &record, std::string &) {
    // Leaves why alone, so running out reads as the end.
    if (next >= records.size()) return false;
    record = records[next++];
    return true;
  };
  return build_database(name, shape, records.size(), source, serial_floor, step, built, why);
}

}  // namespace repair
