/*
 * Builds a new database from a stream of records and keeps it only if it passes the full check.
 * The main build_database creates the files, pulls records from the source into a RecordWriter,
 * sorts each outcome into Built, then closes and checks; the overload for a vector wraps it in a
 * source and calls the first. Clashing or refused records do not fail the build.
 */
#include "tools/isamtool/rebuild.h"

#include "tools/isamtool/fileset.h"
#include "tools/isamtool/passes_check.h"
#include "tools/isamtool/progress.h"

namespace isamtool {

namespace {

// Always false, so callers can return it directly. A failure to delete is dropped, which leaves
// the caller's why with the original cause.
bool give_up(const std::string &name, const std::string &) {
  std::string ignored;
  remove_files(name, ignored);
  return false;
}

}  // namespace

bool build_database(const std::string &name, const DatabaseShape &shape, size_t total,
                    const RecordSource &source, uint32_t serial_floor, const std::string &label,
                    Built &built, std::string &why) {
  // Only files this build made are ever deleted.
  if (!existing_files(name).empty()) {
    why = name + " exists already";
    return false;
  }
  if (!create_shaped(name, shape, why)) return give_up(name, why);
  built.notes = order_differences(name, shape);
  bool failed = false;
  {
    // The writer is closed before a failed build's files are deleted.
    RecordWriter writer;
    if (!writer.open(name, why)) return give_up(name, why);
    Progress progress(label, total);
    Incoming record;
    for (size_t i = 0; !failed; ++i) {
      if (!source(record, why)) {
        // An empty why is what marks the normal end. Nothing in this function clears it
        // beforehand, so callers pass it in empty.
        failed = !why.empty();
        break;
      }
      std::string reason;
      switch (writer.put(record, reason)) {
        case PutResult::kKept:
          ++built.kept;
          break;
        case PutResult::kClash:
          // Both vectors grow together, so clashes[n] describes clash_records[n]; i is the place
          // in the source, counting records not kept.
          built.clashes.push_back({i, record.address, reason});
          built.clash_records.push_back(record);
          break;
        case PutResult::kRefused:
          built.refused.push_back({i, record.address, reason});
          break;
        case PutResult::kFailed:
          why = reason;
          failed = true;
          break;
      }
      progress.step(i + 1);
    }
    progress.done();
    if (!failed && !writer.finish(serial_floor, why)) failed = true;
  }
  if (failed) return give_up(name, why);
  std::string findings;
  // The check runs after the block above has ended, so the writer is already closed.
  if (!database_passes_check(name, &findings)) {
    why = "the database built does not pass the check: " + findings;
    return give_up(name, why);
  }
  return true;
}

bool build_database(const std::string &name, const DatabaseShape &shape,
                    const std::vector<Incoming> &records, uint32_t serial_floor,
                    const std::string &label, Built &built, std::string &why) {
  size_t next = 0;
  // This source never sets why, so its false can only mean the end. It holds references to next
  // and records, which outlive the call below.
  const RecordSource source = [&](Incoming &record, std::string &) {
    if (next >= records.size()) return false;
    record = records[next++];
    return true;
  };
  return build_database(name, shape, records.size(), source, serial_floor, label, built, why);
}

}  // namespace isamtool
