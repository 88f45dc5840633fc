#include "isam/repair/recover.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "isam/errstat.h"
#include "isam/repair/definition_evidence.h"
#include "isam/repair/fileset.h"
#include "isam/repair/names.h"
#include "isam/repair/rebuild.h"
#include "isam/repair/record_file.h"
#include "isam/repair/salvage.h"
#include "isam/repair/shape.h"
#include "platform/platform.h"

namespace repair {

namespace {

const char *const kClashFile = ".clash.json";
constexpr uint32_t kDefinitionNotHad = 2;  // RepairRecoverResult.definition_rebuilt
constexpr int16_t kNoRecordLength = 144;   // flen_salvage_open: no record length can be had

// Written through the platform layer, so its faults reach it, as a new file
// that takes the bits (and where the process may the owner) of `like`, the
// data file the records came from, and is on disk when this returns true.
// Nothing at the name is opened: a link, or a file left there, makes it
// fail.
bool write_clashes(const std::string &path, const DatabaseShape &shape,
                   const std::vector<Incoming> &records, const std::string &like,
                   std::string &why) {
  std::string text = definition_line(shape) + '\n';
  for (const Incoming &r : records) {
    text += record_line(r.address, r.serial, r.user.data(), r.user.size()) + '\n';
  }
  plat_create_new_like(nullptr, like.c_str());
  const int handle = plat_create(path.c_str());
  plat_create_plain();
  if (handle < 0) {
    why = path + " cannot be made (a link or another file in its place?)";
    return false;
  }
  const bool written = text.size() < UINT32_MAX &&
                       plat_write_at(handle, 0, text.data(), static_cast<uint32_t>(text.size())) ==
                           static_cast<int32_t>(text.size());
  const bool closed = plat_close(handle) == 0;
  if (!written || !closed || plat_sync_file(path.c_str()) != 0) {
    plat_delete(path.c_str());
    why = path + " cannot be written";
    return false;
  }
  return true;
}

// The data file of database `name` as named on disk ("" when none).
std::string data_file_of(const std::string &name) {
  for (const char *ext : {".dt", ".st"}) {
    const std::string path = name + ext;
    if (plat_exists(path.c_str())) return resolved(path);
  }
  return std::string();
}

// Whose a block is: the record a unique index of the database gives the
// block's key to.
Salvage::Witness index_witness(const Database &db, const Definition &def) {
  return [&db, &def](const std::vector<uint8_t> &stored, std::string &witness) -> uint32_t {
    for (size_t k = 0; k < def.keys.size() && k < db.indexes().size(); ++k) {
      BtIndex *ix = db.indexes()[k].ix;
      if (bt_allows_duplicates(ix) != 0) continue;
      uint8_t key[BT_MAX_KEY] = {};
      const int32_t length = isam_inspect_build_key(
          def.block.data(), static_cast<uint32_t>(def.block.size()), &def.keys[k].view, ix,
          stored.data(), static_cast<uint32_t>(stored.size()), key, sizeof key);
      if (length <= 0) continue;
      const int32_t record = bt_find(ix, key);
      if (record > 0) {
        witness = "index " + std::to_string(k) + " (" + db.indexes()[k].file + ")";
        return static_cast<uint32_t>(record);
      }
    }
    return 0;
  };
}

void tell(const RepairRecoverOptions &o, int16_t outcome, uint32_t number, uint32_t serial,
          const std::string &reason) {
  if (o.on_record == nullptr) return;
  RepairRecord record{};
  record.size = sizeof record;
  record.outcome = outcome;
  record.number = number;
  record.serial = serial;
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
  const std::string name = base_name(given);
  why = names_matched_twice(name);
  if (!why.empty()) return -1;
  Salvage found;
  DatabaseShape shape;
  std::vector<std::string> definition_said;
  bool definition_replaced = false;
  std::vector<uint32_t> wiped;  // fixed, its header gone: units of zeros the index names
  {
    if (!found.open(name, why)) {
      // A fixed data file whose header gives no record length: the index
      // may still tell it.
      const std::string unread = why;
      uint16_t stored = 0;
      std::string no_length;
      if (error_status.code != kNoRecordLength || !plat_exists((name + ".dt").c_str()) ||
          !record_length_from_index(name, stored, no_length)) {
        why = unread + (no_length.empty() ? std::string() : "; " + no_length);
        return -1;
      }
      if (!found.open(name, why, stored)) return -1;
      wiped = wiped_records(name, stored);
    }
    // A read that fails is no finding about the files: nothing is rebuilt
    // for it.
    if (!found.user_header_error().empty()) {
      why = found.user_header_path() + ": " + found.user_header_error() +
            "; without it the keys cannot be rebuilt";
      return -1;
    }
    // The data file's own definition block when it can be used; else one
    // rebuilt from the index files, or the one of the database the caller
    // names, checked against them.
    DataLimits limits;
    limits.kind = found.kind();
    limits.user_header_path = found.user_header_path();
    limits.record_length = found.record_length();
    limits.fixed_part = found.min_block();
    const std::string fault = definition_fault(found.definition(), std::string(), limits);
    RebuiltDefinition rebuilt;
    if (o.definition_from != nullptr && o.definition_from[0] != '\0') {
      if (!definition_from_other(name, o.definition_from, limits,
                                 fault.empty() ? "its own is sound" : fault, rebuilt, why)) {
        result.definition_rebuilt = kDefinitionNotHad;
        return -1;
      }
      definition_replaced = true;
    } else if (!fault.empty()) {
      if (!definition_from_index(name, limits, fault, rebuilt, why)) {
        result.definition_rebuilt = kDefinitionNotHad;
        return -1;
      }
      definition_replaced = true;
    }
    const Definition &def = definition_replaced ? rebuilt.definition : found.definition();
    definition_said.insert(definition_said.end(), rebuilt.said.begin(), rebuilt.said.end());
    // The index slots give the orders when the database opens at all.
    Database db;
    std::string ignored;
    const bool opened = db.open(name, ignored);
    if (!shape_of_salvage(found, def, opened ? &db : nullptr, shape, why)) {
      why += "; without it the keys cannot be rebuilt";
      return -1;
    }
    if (definition_replaced) shape.orders = rebuilt.orders;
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
    const uint32_t slots = found.slots();
    const Salvage::Witness whose =
        opened && db.index_error().empty() ? index_witness(db, def) : Salvage::Witness();
    if (!found.survey(
            salvage_keys_extent(def), [&](uint32_t n) { progress(REPAIR_PHASE_READING, n, slots); },
            why, whose)) {
      why += "; " + name + " is unchanged";
      return -1;
    }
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
  const RecordSource source = [&](Incoming &record, std::string &failed) {
    return found.next(record, failed);
  };
  // The new files are made new, each with the bits (and where the process
  // may the owner) of the original it replaces; the build puts them on disk
  // before any of them takes a name of the database.
  plat_create_new_like(name.c_str(), data_file_of(name).c_str());
  const bool made = build_database(temp, shape, found.count(), source, found.serial_counter(), step,
                                   built, why, o.write_through == 0);
  plat_create_plain();
  if (!made) {
    why += "; " + name + " is unchanged";
    return -1;
  }
  if (!built.clashes.empty() && plat_exists(clash_path.c_str()) && o.force == 0) {
    std::string ignored;
    remove_files(temp, ignored);
    why = clash_path + " exists already; move it away, or give --force";
    return -1;
  }
  // --force replaces an earlier one: its name goes first (a link at it is
  // deleted, not followed), and the file is made new.
  if (!built.clashes.empty() && plat_exists(clash_path.c_str())) {
    plat_delete(resolved(clash_path).c_str());
  }
  if (!built.clashes.empty() &&
      !write_clashes(clash_path, shape, built.clash_records, data_file_of(name), why)) {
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
  if (!sync_directory(target, why)) {
    why += "; the recovered files have their names, but a crash now may undo the renames";
    return -1;
  }

  // What became of every record, once the new database is in place.
  if (o.on_rebuilt != nullptr) {
    for (const std::string &r : found.rebuilt()) o.on_rebuilt(o.context, r.c_str());
    for (const std::string &r : definition_said) o.on_rebuilt(o.context, r.c_str());
  }
  for (const Unreadable &u : found.unreadable()) tell(o, REPAIR_LOST, u.address, 0, u.reason);
  for (const uint32_t w : wiped) {
    tell(o, REPAIR_LOST, w, 0, "the unit holds only zeros, though index 0 names it: wiped");
  }
  std::set<uint32_t> left;
  for (const Left &l : built.refused) {
    left.insert(l.address);
    tell(o, REPAIR_LOST, l.address, 0, l.reason);
  }
  for (size_t i = 0; i < built.clashes.size(); ++i) {
    left.insert(built.clashes[i].address);
    tell(o, REPAIR_CLASH, built.clashes[i].address, built.clash_records[i].serial,
         built.clashes[i].reason);
  }
  uint32_t brought_back = 0;
  for (size_t i = 0; i < found.count(); ++i) {
    if (left.count(found.kept_address(i)) == 0) {
      const std::string back = found.brought_back(found.kept_address(i));
      if (!back.empty()) ++brought_back;
      tell(o, REPAIR_KEPT, found.kept_address(i), found.kept_serial(i), back);
    }
  }
  if (o.on_note != nullptr) {
    for (const std::string &n : found.notes()) o.on_note(o.context, n.c_str());
    for (const std::string &n : built.notes) o.on_note(o.context, n.c_str());
  }
  if (o.on_backup != nullptr) {
    for (const std::string &b : backups) o.on_backup(o.context, b.c_str());
  }
  result.kept = static_cast<uint32_t>(built.kept);
  uint64_t lost = built.refused.size() + wiped.size();
  for (const Unreadable &u : found.unreadable()) lost += u.count;
  result.lost = static_cast<uint32_t>(std::min<uint64_t>(lost, UINT32_MAX));
  result.clashes = static_cast<uint32_t>(built.clashes.size());
  result.brought_back = brought_back;
  result.definition_rebuilt = definition_replaced ? 1 : 0;
  return result.lost == 0 && result.clashes == 0 && result.brought_back == 0 && !definition_replaced
             ? 0
             : 1;
}

}  // namespace repair
