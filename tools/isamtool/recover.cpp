// `isamtool recover N [--into M]`: a sound database again from whatever
// records the data file still holds.
//
// The records are read from the data file alone, to its real end whatever
// its header says (see salvage.h), and streamed into a new database of the
// same make under a temporary name (N~, or M~), which must pass the full
// check before anything else changes. A header field taken from elsewhere
// is reported with what it was taken from. Then:
//   in place   N's files become N".mp.bak" and so on, and the new files take
//              their names, by renames only: until the first rename N is as
//              it was, and a failed rename puts back what had moved;
//   --into M   the new files take M's names; N is not touched.
// Records whose key value a record kept before them already holds in an
// index without duplicates go to N".clash.json" (or M's), in the form
// `isamtool load` reads, so that none is dropped unseen. A failure of the
// new files or a read of the old ones that fails is no lost record: the
// recover stops there and nothing is put in place.
#include <fstream>

#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/fileset.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/names.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/rebuild.h"
#include "tools/isamtool/salvage.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

const char *const kClashFile = ".clash.json";

bool write_clashes(const std::string &path, const DatabaseShape &shape,
                   const std::vector<Incoming> &records, std::string &why) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << definition_line(shape) << '\n';
  for (const Incoming &r : records) f << record_line(r.address, r.serial, r.user) << '\n';
  f.close();
  if (!f) {
    why = path + " cannot be written";
    return false;
  }
  return true;
}

}  // namespace

int run_recover(const RecoverOptions &o, std::ostream &out, std::ostream &err) {
  const bool in_place = o.into.empty();
  const std::string name = base_name(o.name);
  const std::string twice = names_matched_twice(name);
  if (!twice.empty()) {
    err << "isamtool: " << twice << '\n';
    return kExitUsage;
  }
  Salvage found;
  DatabaseShape shape;
  {
    std::string why;
    if (!found.open(name, why)) {
      err << "isamtool: " << why << '\n';
      return kExitUsage;
    }
    // The index slots give the orders when the database opens at all.
    Database db;
    std::string ignored;
    const bool opened = db.open(name, ignored);
    if (!shape_of_salvage(found, opened ? &db : nullptr, shape, why)) {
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
    Progress progress("reading", found.slots());
    if (!found.survey(
            salvage_keys_extent(found.definition()), [&](uint32_t n) { progress.step(n); }, why)) {
      progress.done();
      err << "isamtool: " << why << "; " << name << " is unchanged\n";
      return kExitUsage;
    }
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
  const RecordSource source = [&](Incoming &record, std::string &failed) {
    return found.next(record, failed);
  };
  if (!build_database(temp, shape, found.count(), source, found.serial_counter(), "recover", built,
                      why)) {
    err << "isamtool: " << why << "; " << name << " is unchanged\n";
    return kExitUsage;
  }
  if (!built.clashes.empty() && plat_exists(clash_path.c_str()) && !o.force) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << clash_path << " exists already; move it away, or give --force\n";
    return kExitUsage;
  }
  if (!built.clashes.empty() && !write_clashes(clash_path, shape, built.clash_records, why)) {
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

  for (const std::string &r : found.rebuilt()) out << r << '\n';
  for (const Unreadable &u : found.unreadable()) {
    out << "record " << u.address << ": lost: " << u.reason << '\n';
  }
  for (const Left &l : built.refused) {
    out << "record " << l.address << ": lost: " << l.reason << '\n';
  }
  for (const Left &c : built.clashes) {
    out << "record " << c.address << ": not kept: " << c.reason << "; written to " << clash_path
        << '\n';
  }
  for (const std::string &n : found.notes()) out << n << '\n';
  for (const std::string &n : built.notes) out << n << '\n';
  const size_t lost = found.unreadable().size() + built.refused.size();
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
