// `isamtool recover N [--into M]`: a sound database again from whatever
// records the data file still holds.
//
// The records are read from the data file alone (see salvage.h) and written
// into a new database of the same make under a temporary name (N~, or M~),
// which must pass the full check before anything else changes. Then:
//   in place   N's files become N".mp.bak" and so on, and the new files take
//              their names, by renames only: until the first rename N is as
//              it was, and a failed rename puts back what had moved;
//   --into M   the new files take M's names; N is not touched.
// Records whose key value a record kept before them already holds in an
// index without duplicates go to N".clash.json" (or M's), in the form
// `isamtool load` reads, so that none is dropped unseen.
#include <cstdint>

#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/fileset.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/rebuild.h"
#include "tools/isamtool/salvage.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

const char *const kClashFile = ".clash.json";

// The records that clashed, as a new file that takes the bits (and where
// the process may the owner) of `like`, the data they came from, and is on
// disk when this returns true. Nothing at the name is opened: a link, or a
// file left there, makes it fail.
bool write_clashes(const std::string &path, const DatabaseShape &shape,
                   const std::vector<Incoming> &records, const std::vector<Left> &clashes,
                   const std::string &like, std::string &why) {
  std::string text = definition_line(shape) + '\n';
  for (const Left &c : clashes) {
    const Incoming &r = records[c.index];
    text += record_line(r.address, r.serial, r.user) + '\n';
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

}  // namespace

int run_recover(const RecoverOptions &o, std::ostream &out, std::ostream &err) {
  const bool in_place = o.into.empty();
  Salvage found;
  DatabaseShape shape;
  std::string name;
  {
    Database db;
    if (!db.open_or_say(o.name, err)) return kExitUsage;
    name = db.name();
    std::string why;
    if (!shape_of(db, shape, why)) {
      err << "isamtool: " << why << "; without it the keys cannot be rebuilt\n";
      return kExitUsage;
    }
    const std::string target = in_place ? name : o.into;
    if (!in_place && !existing_files(target).empty()) {
      err << "isamtool: " << target << " exists already; recover into a new name\n";
      return kExitUsage;
    }
    if (in_place && !o.force) {
      const std::string backups = existing_backups(name);
      if (!backups.empty()) {
        err << "isamtool: backups exist already (from an earlier recover?): " << backups
            << "; move them away, or give --force to replace them\n";
        return kExitUsage;
      }
    }
    Progress progress("reading", db.record_slots());
    found = salvage_records(db, [&](uint32_t n) { progress.step(n); });
  }
  const std::string target = in_place ? name : o.into;
  const std::string temp = temporary_name(target);
  const std::string clash_path = target + kClashFile;
  if (temp.empty()) {
    err << "isamtool: " << target << "~ would be longer than a database name may be\n";
    return kExitUsage;
  }
  if (!existing_files(temp).empty()) {
    std::string why;
    if (!o.force) {
      err << "isamtool: " << temp
          << " exists (left by an interrupted recover or load?); delete its files, or give "
             "--force\n";
      return kExitUsage;
    }
    if (!remove_files(temp, why)) {
      err << "isamtool: " << why << '\n';
      return kExitUsage;
    }
  }

  Built built;
  std::string why;
  // The new files are made new, each with the bits (and where the process
  // may the owner) of the original it replaces, and are on disk before any
  // of them takes a name of the database.
  plat_create_new_like(name.c_str(), data_file_of(name).c_str());
  const bool made =
      build_database(temp, shape, found.records, found.serial_counter, "recover", built, why);
  plat_create_plain();
  const bool synced = made && sync_files(temp, why);
  if (made && !synced) {
    std::string ignored;
    remove_files(temp, ignored);
  }
  if (!synced) {
    err << "isamtool: " << why << "; " << name << " is unchanged\n";
    return kExitUsage;
  }
  if (!built.clashes.empty() && plat_exists(clash_path.c_str()) && !o.force) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << clash_path << " exists already; move it away, or give --force\n";
    return kExitUsage;
  }
  // --force replaces an earlier one: its name goes first (a link at it is
  // deleted, not followed), and the file is made new.
  if (!built.clashes.empty() && plat_exists(clash_path.c_str())) {
    plat_delete(resolved(clash_path).c_str());
  }
  if (!built.clashes.empty() &&
      !write_clashes(clash_path, shape, found.records, built.clashes, data_file_of(name), why)) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << why << "; " << name << " is unchanged\n";
    return kExitUsage;
  }
  std::vector<std::string> backups;
  if (!put_in_place(temp, target, in_place, o.force, why, &backups)) {
    err << "isamtool: " << why << "; the recovered database is left as " << temp << '\n';
    return kExitUsage;
  }
  if (!sync_directory(target, why)) {
    err << "isamtool: " << why << "; the recovered files have their names, but a crash now may "
        << "undo the renames\n";
    return kExitUsage;
  }

  for (const Unreadable &u : found.unreadable) {
    out << "record " << u.address << ": lost: " << u.reason << '\n';
  }
  for (const Left &l : built.refused) {
    out << "record " << found.records[l.index].address << ": lost: " << l.reason << '\n';
  }
  for (const Left &c : built.clashes) {
    out << "record " << found.records[c.index].address << ": not kept: " << c.reason
        << "; written to " << clash_path << '\n';
  }
  for (const std::string &n : found.notes) out << n << '\n';
  for (const std::string &n : built.notes) out << n << '\n';
  const size_t lost = found.unreadable.size() + built.refused.size();
  out << target << ": " << counted(built.kept, "record", "records") << " kept, " << lost << " lost";
  if (!built.clashes.empty()) {
    out << ", " << built.clashes.size() << " in " << clash_path;
  }
  if (in_place) {
    out << "; the old files are kept as ";
    for (size_t i = 0; i < backups.size(); ++i) out << (i == 0 ? "" : ", ") << backups[i];
  } else {
    out << "; recovered from " << name;
  }
  out << '\n';
  return lost == 0 && built.clashes.empty() ? kExitSound : kExitProblems;
}

}  // namespace isamtool
