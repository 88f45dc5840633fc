/*
 * Creates the database, puts the records into it one by one, closes it and has it checked. A
 * record that is turned away is listed in built and the work goes on; a failure of the database
 * itself ends the build through give_up, which deletes the files.
 */
#include "tools/isamtool/rebuild.h"

#include "tools/isamtool/fileset.h"
#include "tools/isamtool/passes_check.h"
#include "tools/isamtool/progress.h"

namespace isamtool {

namespace {

// The removal's own message is dropped, so the caller's why still tells what went wrong first.
bool give_up(const std::string &name, const std::string &) {
  std::string ignored;
  remove_files(name, ignored);
  return false;
}

}  // namespace

bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor,
                    const std::string &label, Built &built, std::string &why) {
  // Only files this build made are ever deleted.
  if (!existing_files(name).empty()) {
    why = name + " exists already";
    return false;
  }
  if (!create_shaped(name, shape, why)) return give_up(name, why);
  built.notes = order_differences(name, shape);
  {
    // The writer's scope ends before the check below opens the same database.
    RecordWriter writer;
    if (!writer.open(name, why)) return give_up(name, why);
    Progress progress(label, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      std::string reason;
      switch (writer.put(records[i], reason)) {
        case PutResult::kKept:
          ++built.kept;
          break;
        case PutResult::kClash:
          // Holds the position in records, not the record number, so the caller can find the
          // record again.
          built.clashes.push_back({i, reason});
          break;
        case PutResult::kRefused:
          built.refused.push_back({i, reason});
          break;
      }
      // Counting from 1 makes the last step equal the total, which draws the full bar.
      progress.step(i + 1);
    }
    progress.done();
    if (!writer.finish(serial_floor, why)) return give_up(name, why);
  }
  std::string findings;
  if (!database_passes_check(name, &findings)) {
    why = "the database built does not pass the check: " + findings;
    return give_up(name, why);
  }
  return true;
}

}  // namespace isamtool
