#include "isam/repair/recover.h"

#include <cstdio>
#include <vector>

#include "isam/repair/fileset.h"
#include "isam/repair/rebuild.h"
#include "isam/repair/record_file.h"
#include "isam/repair/salvage.h"
#include "platform/platform.h"

namespace repair {

namespace {

const char *const kClashFile = ".clash.json";

// Written through the platform layer, so its faults reach it.
bool write_clashes(const std::string &path, const DatabaseShape &shape,
                   const std::vector<Incoming> &records, const std::vector<Left> &clashes,
                   std::string &why) {
  why = path + " cannot be written";
  FILE *f = plat_stream_open(path.c_str(), "wb");
  if (f == nullptr) return false;
  const auto put = [f](std::string line) {
    line += '\n';
    return plat_stream_write(line.data(), 1, line.size(), f) == line.size();
  };
  bool written = put(definition_line(shape));
  for (const Left &c : clashes) {
    const Incoming &r = records[c.index];
    written = written && put(record_line(r.address, r.serial, r.user.data(), r.user.size()));
  }
  const bool closed = plat_stream_close(f) == 0;
  if (!written || !closed) return false;
  why.clear();
  return true;
}

void tell(const RepairRecoverOptions &o, int16_t outcome, const Incoming *r, uint32_t number,
          const std::string &reason) {
  if (o.on_record == nullptr) return;
  RepairRecord record{};
  record.size = sizeof record;
  record.outcome = outcome;
  record.number = r != nullptr ? r->address : number;
  record.serial = r != nullptr ? r->serial : 0;
  record.reason = reason.c_str();
  o.on_record(o.context, &record);
}

}  // namespace

void copy_name(char (&to)[REPAIR_NAME_SIZE], const std::string &from) {
  const size_t n = from.size() < REPAIR_NAME_SIZE - 1 ? from.size() : REPAIR_NAME_SIZE - 1;
  from.copy(to, n);
  to[n] = '\0';
}

int16_t recover(const std::string &given, const RepairRecoverOptions &o,
                RepairRecoverResult &result, std::string &why) {
  const bool in_place = o.into == nullptr || o.into[0] == '\0';
  const auto progress = [&o](int16_t phase, uint64_t done, uint64_t total) {
    if (o.on_progress != nullptr) o.on_progress(o.context, phase, done, total);
  };
  Salvage found;
  DatabaseShape shape;
  std::string name;
  {
    Database db;
    if (!db.open(given, why)) return -1;
    name = db.name();
    if (!shape_of(db, shape, why)) {
      why += "; without it the keys cannot be rebuilt";
      return -1;
    }
    const std::string target = in_place ? name : o.into;
    if (!in_place && !existing_files(target).empty()) {
      why = target + " exists already; recover into a new name";
      return -1;
    }
    if (in_place && o.force == 0) {
      const std::string backups = existing_backups(name);
      if (!backups.empty()) {
        why = "backups exist already (from an earlier recover?): " + backups +
              "; move them away, or give --force to replace them";
        return -1;
      }
    }
    const uint32_t slots = db.record_slots();
    found = salvage_records(db, [&](uint32_t n) { progress(REPAIR_PHASE_READING, n, slots); });
  }
  const std::string target = in_place ? name : o.into;
  const std::string temp = temporary_name(target);
  const std::string clash_path = target + kClashFile;
  copy_name(result.name, name);
  copy_name(result.target, target);
  copy_name(result.clash_file, clash_path);
  if (temp.empty()) {
    why = target + "~ would be longer than a database name may be";
    return -1;
  }
  if (!existing_files(temp).empty()) {
    if (o.force == 0) {
      why = temp +
            " exists (left by an interrupted recover or load?); delete its files, or give --force";
      return -1;
    }
    if (!remove_files(temp, why)) return -1;
  }

  Built built;
  const auto step = [&](uint64_t done, uint64_t total) {
    progress(REPAIR_PHASE_WRITING, done, total);
  };
  if (!build_database(temp, shape, found.records, found.serial_counter, step, built, why)) {
    why += "; " + name + " is unchanged";
    return -1;
  }
  if (!built.clashes.empty() && plat_exists(clash_path.c_str()) && o.force == 0) {
    std::string ignored;
    remove_files(temp, ignored);
    why = clash_path + " exists already; move it away, or give --force";
    return -1;
  }
  if (!built.clashes.empty() &&
      !write_clashes(clash_path, shape, found.records, built.clashes, why)) {
    std::string ignored;
    remove_files(temp, ignored);
    why += "; " + name + " is unchanged";
    return -1;
  }
  std::vector<std::string> backups;
  if (!put_in_place(temp, target, in_place, o.force != 0, why, &backups)) {
    why += "; the recovered database is left as " + temp;
    return -1;
  }

  // What became of every record, once the new database is in place.
  std::vector<bool> left(found.records.size(), false);
  for (const Unreadable &u : found.unreadable) tell(o, REPAIR_LOST, nullptr, u.address, u.reason);
  for (const Left &l : built.refused) {
    left[l.index] = true;
    tell(o, REPAIR_LOST, &found.records[l.index], 0, l.reason);
  }
  for (const Left &c : built.clashes) {
    left[c.index] = true;
    tell(o, REPAIR_CLASH, &found.records[c.index], 0, c.reason);
  }
  for (size_t i = 0; i < found.records.size(); ++i) {
    if (!left[i]) tell(o, REPAIR_KEPT, &found.records[i], 0, "");
  }
  if (o.on_note != nullptr) {
    for (const std::string &n : found.notes) o.on_note(o.context, n.c_str());
    for (const std::string &n : built.notes) o.on_note(o.context, n.c_str());
  }
  if (o.on_backup != nullptr) {
    for (const std::string &b : backups) o.on_backup(o.context, b.c_str());
  }
  result.kept = static_cast<uint32_t>(built.kept);
  result.lost = static_cast<uint32_t>(found.unreadable.size() + built.refused.size());
  result.clashes = static_cast<uint32_t>(built.clashes.size());
  return result.lost == 0 && result.clashes == 0 ? 0 : 1;
}

}  // namespace repair
