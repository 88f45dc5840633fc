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
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "isam/repair.h"
#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/explain.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/shape.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// The first record the build did not keep: its index and why.
struct NotKept {
  bool found = false;
  size_t index = 0;
  std::string reason;
};

// Builds the database `name` from the records through the engine's
// builder. False with why when nothing usable was built; otherwise
// clash/refused name the first record of each kind not kept.
bool build(const std::string &name, const RepairShape &shape, const std::vector<LoadRecord> &lines,
           const std::vector<uint32_t> &serials, NotKept &clash, NotKept &refused,
           std::string &why) {
  char message[4096] = "";
  RepairBuild *b = repair_build_begin(name.c_str(), &shape, message, sizeof message);
  if (b == nullptr) {
    why = message;
    return false;
  }
  {
    Progress progress("load", lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const Incoming &r = lines[i].record;
      char reason[2048] = "";
      const int16_t got =
          repair_build_put(b, r.address, serials[i], r.user.data(),
                           static_cast<uint32_t>(r.user.size()), reason, sizeof reason);
      if (got == REPAIR_FAILED) {
        // The new files failed: no line is to blame, and nothing is loaded.
        repair_build_abandon(b);
        why = reason;
        return false;
      }
      NotKept &first = got == REPAIR_CLASH ? clash : refused;
      if (got != REPAIR_KEPT && !first.found) first = {true, i, reason};
      progress.step(i + 1);
    }
  }
  if (repair_build_finish(b, 0, nullptr, nullptr, message, sizeof message) != 0) {
    why = message;
    return false;
  }
  return true;
}

// The whole of a load file, read through the platform layer's streams.
bool read_whole_file(const std::string &path, std::istringstream &in, std::string &why) {
  // A pipe (or a terminal) is read to its end as it comes: it has no size to
  // hold the read to, and looking at its first bytes would take them.
  struct stat st;
  const bool stream =
      ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  FileFacts facts;
  if (!stream) {
    facts = file_facts(path);
    if (facts.kind != FileKind::kFile) {
      why = path + " " + facts_sentence(facts);
      return false;
    }
  }
  FILE *f = plat_stream_open(path.c_str(), "rb");
  if (f == nullptr) {
    why = path + " cannot be opened";
    return false;
  }
  std::string text;
  char chunk[65536];
  size_t got = 0;
  while ((got = plat_stream_read(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  // A failed read may end the stream as the end of the file would: only
  // the whole of it, as large as the file was found, is taken.
  const bool failed =
      std::ferror(f) != 0 || (!stream && static_cast<int64_t>(text.size()) != facts.size);
  plat_stream_close(f);
  if (failed) {
    why = path + " cannot be read";
    return false;
  }
  in.str(std::move(text));
  return true;
}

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
  std::istringstream file;
  std::istream *in = &std::cin;
  if (o.from != "-") {
    std::string why;
    if (!read_whole_file(o.from, file, why)) {
      err << "isamtool: " << why << "; nothing was loaded\n";
      return kExitUsage;
    }
    in = &file;
  }
  RepairShape shape = empty_shape();
  std::vector<LoadRecord> lines;
  std::string why;
  if (!read_load_file(*in, shape, lines, why)) {
    err << "isamtool: " << o.from << ": " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  if (repair_files_exist(o.name.c_str()) != 0 && !o.replace) {
    err << "isamtool: " << o.name << " exists already; give --replace to replace it\n";
    return kExitUsage;
  }
  char temp_name[REPAIR_NAME_SIZE];
  if (repair_temporary_name(o.name.c_str(), temp_name, sizeof temp_name) != 0) {
    err << "isamtool: " << o.name << "~ would be longer than a database name may be\n";
    return kExitUsage;
  }
  const std::string temp = temp_name;
  if (repair_files_exist(temp.c_str()) != 0) {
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
  std::vector<uint32_t> numbers, serials;
  numbers.reserve(lines.size());
  serials.reserve(lines.size());
  for (const LoadRecord &r : lines) {
    numbers.push_back(r.record.address);
    serials.push_back(r.record.serial);
  }
  repair_settle_serials(numbers.data(), serials.data(), static_cast<uint32_t>(lines.size()), 0,
                        nullptr, nullptr);

  NotKept clash, refused;
  // The new files are made new, with the bits (and where the process may
  // the owner) of the file the records came from when that is a file, else
  // the umask's; the build puts them on disk before they take the name.
  struct stat input;
  const bool from_file =
      o.from != "-" && ::stat(o.from.c_str(), &input) == 0 && S_ISREG(input.st_mode);
  plat_create_new_like(nullptr, from_file ? o.from.c_str() : nullptr);
  const bool made = build(temp, shape, lines, serials, clash, refused, why);
  plat_create_plain();
  if (!made) {
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  char message[4096] = "";
  const NotKept &bad = clash.found ? clash : refused;
  if (bad.found) {
    repair_remove_files(temp.c_str(), message, sizeof message);
    err << "isamtool: " << o.from << ": line " << lines[bad.index].line << ": " << bad.reason
        << "; nothing was loaded\n";
    return kExitUsage;
  }
  // A database replaced moves aside first (as N".dt.bak" and so on) and is
  // deleted only once the new one is in place, so a failure on the way
  // leaves it as it was.
  const bool aside = o.replace && repair_files_exist(o.name.c_str()) != 0;
  std::vector<std::string> moved;
  const RepairTextFn keep_name = [](void *context, const char *name) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(name);
  };
  const int16_t placed = repair_put_in_place(temp.c_str(), o.name.c_str(), aside ? 1 : 0, 0,
                                             keep_name, &moved, message, sizeof message);
  if (placed == -1) {
    err << "isamtool: " << message << "; the loaded database is left as " << temp << '\n';
    return kExitUsage;
  }
  for (const std::string &m : moved) {
    if (plat_delete(m.c_str()) != 0) err << "isamtool: " << m << " cannot be deleted\n";
  }
  if (placed != 0) {
    err << "isamtool: " << message << '\n';
    return kExitUsage;
  }
  out << o.name << ": " << counted(lines.size(), "record", "records") << " loaded from " << o.from
      << '\n';
  return kExitSound;
}

}  // namespace isamtool
