#include "isam/repair/rebuild.h"

#include "isam/repair/check.h"
#include "isam/repair/fileset.h"

namespace repair {

Builder::~Builder() {
  abandon();
}

bool Builder::give_up() {
  writer_.reset();
  std::string ignored;
  remove_files(name_, ignored);
  name_.clear();
  return false;
}

void Builder::abandon() {
  if (!name_.empty()) give_up();
}

bool Builder::begin(const std::string &name, const DatabaseShape &shape, std::string &why) {
  // Only files this build made are ever deleted.
  if (!existing_files(name).empty()) {
    why = name + " exists already";
    return false;
  }
  name_ = name;
  if (!create_shaped(name, shape, why)) return give_up();
  notes_ = order_differences(name, shape);
  writer_ = std::make_unique<RecordWriter>();
  if (!writer_->open(name, why)) return give_up();
  return true;
}

PutResult Builder::put(const Incoming &record, std::string &why) {
  if (writer_ == nullptr) {
    why = "the database is not open for filling";
    return PutResult::kRefused;
  }
  return writer_->put(record, why);
}

bool Builder::finish(uint32_t serial_floor, std::string &why) {
  if (writer_ == nullptr) {
    why = "the database is not open for filling";
    return false;
  }
  const bool finished = writer_->finish(serial_floor, why);
  writer_.reset();
  if (!finished) return give_up();
  std::string findings;
  if (!passes_check(name_, &findings)) {
    why = "the database built does not pass the check: " + findings;
    return give_up();
  }
  name_.clear();
  return true;
}

bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor, const StepFn &step,
                    Built &built, std::string &why) {
  Builder builder;
  if (!builder.begin(name, shape, why)) return false;
  built.notes = builder.notes();
  for (size_t i = 0; i < records.size(); ++i) {
    std::string reason;
    switch (builder.put(records[i], reason)) {
      case PutResult::kKept:
        ++built.kept;
        break;
      case PutResult::kClash:
        built.clashes.push_back({i, reason});
        break;
      case PutResult::kRefused:
        built.refused.push_back({i, reason});
        break;
    }
    if (step) step(i + 1, records.size());
  }
  return builder.finish(serial_floor, why);
}

}  // namespace repair
