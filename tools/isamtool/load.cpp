// `isamtool load N --from FILE`: a database made from a JSON dump, the
// inverse of `isamtool dump --format json`.
//
// The whole file is read and checked first; the database is then built
// under N~ and checked in full, and only then takes the name N (an existing
// N is replaced only with --replace). A bad line stops the load with its
// number, and nothing is left behind.
//
// Records keep the numbers and serials the dump gives when every record has
// a number of its own and a serial; else they are added in the file's order
// under new numbers (serials kept where sound).
#include <sys/stat.h>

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
  // The new files are made new, with the bits (and where the process may
  // the owner) of the file the records came from when that is a file, else
  // the umask's; they are on disk before they take the name.
  struct stat input;
  const bool from_file =
      o.from != "-" && ::stat(o.from.c_str(), &input) == 0 && S_ISREG(input.st_mode);
  plat_create_new_like(nullptr, from_file ? o.from.c_str() : nullptr);
  const bool made = build_database(temp, shape, records, 0, "load", built, why);
  plat_create_plain();
  const bool synced = made && sync_files(temp, why);
  if (made && !synced) {
    std::string ignored;
    remove_files(temp, ignored);
  }
  if (!synced) {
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
  if (o.replace && !remove_files(o.name, why)) {
    std::string ignored;
    remove_files(temp, ignored);
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  if (!put_in_place(temp, o.name, false, false, why)) {
    err << "isamtool: " << why << "; the loaded database is left as " << temp << '\n';
    return kExitUsage;
  }
  if (!sync_directory(o.name, why)) {
    err << "isamtool: " << why << "; the loaded files have their names, but a crash now may "
        << "undo the renames\n";
    return kExitUsage;
  }
  out << o.name << ": " << counted(built.kept, "record", "records") << " loaded from " << o.from
      << '\n';
  return kExitSound;
}

}  // namespace isamtool
