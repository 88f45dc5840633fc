// `isamtool load N --from FILE`: a database made from a JSON dump, the
// inverse of `isamtool dump --format json`.
//
// The whole file is read and checked first; the database is then built
// under N~ and checked in full, and only then takes the name N (an existing
// N is replaced only with --replace: its files are renamed aside, the new
// ones take their names, and only then are the old ones deleted). A bad line
// stops the load with its number, and nothing is left behind; so does a
// failure of the new files.
//
// Records keep the numbers and serials the dump gives when every record has
// a number of its own and a serial; else they are added in the file's order
// under new numbers (serials kept where sound).
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>

#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/fileset.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/rebuild.h"
#include "tools/isamtool/salvage.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// True when every record has a number, and no two the same.
bool numbers_usable(const std::vector<LoadRecord> &records) {
  std::set<uint32_t> seen;
  for (const LoadRecord &r : records) {
    if (r.record.address == 0 || !seen.insert(r.record.address).second) return false;
  }
  return true;
}

}  // namespace

int run_load(const LoadOptions &o, std::ostream &out, std::ostream &err) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (o.from != "-") {
    file.open(o.from, std::ios::binary);
    if (!file) {
      err << "isamtool: " << o.from << " cannot be opened\n";
      return kExitUsage;
    }
    in = &file;
  }
  DatabaseShape shape;
  std::vector<LoadRecord> lines;
  std::string why;
  if (!read_load_file(*in, shape, lines, why)) {
    err << "isamtool: " << o.from << ": " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  if (!existing_files(o.name).empty() && !o.replace) {
    err << "isamtool: " << o.name << " exists already; give --replace to replace it\n";
    return kExitUsage;
  }
  const std::string temp = temporary_name(o.name);
  if (temp.empty()) {
    err << "isamtool: " << o.name << "~ would be longer than a database name may be\n";
    return kExitUsage;
  }
  if (!existing_files(temp).empty()) {
    err << "isamtool: " << temp
        << " exists (left by an interrupted recover or load?); delete its files first\n";
    return kExitUsage;
  }

  if (numbers_usable(lines)) {
    std::stable_sort(lines.begin(), lines.end(), [](const LoadRecord &a, const LoadRecord &b) {
      return a.record.address < b.record.address;
    });
  } else {
    for (LoadRecord &r : lines) r.record.address = 0;
  }
  std::vector<Incoming> records;
  records.reserve(lines.size());
  for (const LoadRecord &r : lines) records.push_back(r.record);
  std::vector<std::string> notes;
  settle_serials(records, 0, notes);

  Built built;
  if (!build_database(temp, shape, records, 0, "load", built, why)) {
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  const std::vector<Left> &bad = !built.clashes.empty() ? built.clashes : built.refused;
  if (!bad.empty()) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << o.from << ": line " << lines[bad.front().index].line << ": "
        << bad.front().reason << "; nothing was loaded\n";
    return kExitUsage;
  }
  // The database replaced moves aside first and goes only once the new one
  // is in place, so a failure on the way leaves it as it was; where backups
  // of it exist already they are not touched, and it is deleted first.
  const bool aside =
      o.replace && !existing_files(o.name).empty() && existing_backups(o.name).empty();
  if (o.replace && !aside && !remove_files(o.name, why)) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  std::vector<std::string> moved;
  if (!put_in_place(temp, o.name, aside, false, why, &moved)) {
    err << "isamtool: " << why << "; the loaded database is left as " << temp << '\n';
    return kExitUsage;
  }
  for (const std::string &b : moved) {
    if (plat_delete(b.c_str()) != 0) err << "isamtool: " << b << " cannot be deleted\n";
  }
  out << o.name << ": " << counted(built.kept, "record", "records") << " loaded from " << o.from
      << '\n';
  return kExitSound;
}

}  // namespace isamtool
