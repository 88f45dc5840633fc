// `isamtool load N --from FILE`: a database made from a JSON dump, the
// inverse of `isamtool dump --format json`.
//
// The file is read twice: a first pass checks every line and keeps of each
// record only its number, serial, offset and length (16 bytes), and a second reads
// the records again one at a time into the build (a file that changed in
// between loads nothing). The database is built under N~ with the bulk
// build and checked in full, and only then takes the name N (an existing
// N is replaced only with --replace: its files are renamed aside, the new
// ones take their names, and only then are the old ones deleted). A bad line
// stops the load with its number, and nothing is left behind; so does a
// failure of the new files.
//
// Records keep the numbers and serials the dump gives when every record has
// a number of its own and a serial; else they are added in the file's order
// under new numbers (serials kept where sound). Records kept under their
// numbers go in in ascending number: a file in that order (a dump by
// address) is read on in its order, any other by each line's offset and
// length, which costs 8 bytes a record through the build. Serials that
// need settling cost 4 bytes a record more; sound ones are read again with
// their lines (the first pass keeps a digest of every number and serial
// that the second must match), and the build's held writes get those 4
// bytes a record instead.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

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

// The first record the build did not keep: where its line starts and why.
struct NotKept {
  bool found = false;
  uint64_t offset = 0;
  std::string reason;
};

// The order the records go in, from the first pass.
struct Plan {
  uint64_t count = 0;
  bool numbered = false;  // kept under their numbers
  uint64_t first = 0;     // the first record line, when read in the file's order
  // Else where each record line is, in the order they go in.
  struct Place {
    uint64_t offset : 43;
    uint64_t length : 21;
  };
  std::vector<Place> places;
  // Settled, in the order they go in; left empty when every line's serial
  // is sound already (none 0, no two the same): then each is read again
  // with its line, and the 4 bytes a record go to the build's held writes.
  std::vector<uint32_t> serials;
  // The number and serial of every record line, in any order: the second
  // pass must find the same.
  uint64_t digest = 0;
};

// One record line's part of a plan's digest: a sum, so that the order the
// lines are read in does not count.
uint64_t digest_of(uint32_t address, uint32_t serial) {
  uint64_t z = (uint64_t{address} << 32 | serial) + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// True when no serial is 0 and no two are the same: settling keeps them all.
bool serials_sound(const std::vector<LoadLine> &lines) {
  std::vector<uint32_t> serials;
  serials.reserve(lines.size());
  for (const LoadLine &l : lines) {
    if (l.serial == 0) return false;
    serials.push_back(l.serial);
  }
  std::sort(serials.begin(), serials.end());
  return std::adjacent_find(serials.begin(), serials.end()) == serials.end();
}

// True when every record has a number, and no two the same. `lines` are
// left in ascending number then, else in the file's order.
bool numbers_usable(std::vector<LoadLine> &lines) {
  const auto by_number = [](const LoadLine &a, const LoadLine &b) { return a.address < b.address; };
  for (const LoadLine &l : lines) {
    if (l.address == 0) return false;
  }
  if (std::adjacent_find(lines.begin(), lines.end(), [](const LoadLine &a, const LoadLine &b) {
        return a.address >= b.address;
      }) == lines.end()) {
    return true;
  }
  std::sort(lines.begin(), lines.end(), by_number);
  if (std::adjacent_find(lines.begin(), lines.end(), [](const LoadLine &a, const LoadLine &b) {
        return a.address == b.address;
      }) == lines.end()) {
    return true;
  }
  std::sort(lines.begin(), lines.end(),
            [](const LoadLine &a, const LoadLine &b) { return a.offset < b.offset; });
  return false;
}

Plan plan_of(std::vector<LoadLine> lines) {
  Plan plan;
  plan.count = lines.size();
  plan.numbered = numbers_usable(lines);
  for (const LoadLine &l : lines) plan.digest += digest_of(l.address, l.serial);
  const bool from_lines = serials_sound(lines);
  const bool in_file_order =
      std::is_sorted(lines.begin(), lines.end(),
                     [](const LoadLine &a, const LoadLine &b) { return a.offset < b.offset; });
  if (in_file_order) {
    plan.first = lines.empty() ? 0 : lines.front().offset;
  } else {
    plan.places.reserve(lines.size());
    for (const LoadLine &l : lines) plan.places.push_back({l.offset, l.length});
  }
  if (from_lines) return plan;
  plan.serials.reserve(lines.size());
  for (const LoadLine &l : lines) plan.serials.push_back(l.serial);
  std::vector<LoadLine>().swap(lines);
  // No notes: the records need no numbers to be named by.
  repair_settle_serials(nullptr, plan.serials.data(), static_cast<uint32_t>(plan.count), 0, nullptr,
                        nullptr);
  return plan;
}

// The number of the line that starts at `offset`, from 1.
size_t line_of(LoadInput &in, uint64_t offset) {
  std::string_view text;
  size_t line = 1;
  for (uint64_t at = 0, next = 0; at < offset && in.line_at(at, text, next); at = next) ++line;
  return line;
}

// Builds the database `name` from the records, read again from the input,
// through the engine's builder. False with why when nothing usable was
// built; otherwise clash/refused name the first record of each kind not
// kept.
bool build(const std::string &name, const RepairShape &shape, LoadInput &in,
           const std::string &from, Plan &plan, NotKept &clash, NotKept &refused,
           std::string &why) {
  char message[4096] = "";
  RepairBuild *b = repair_build_begin(name.c_str(), &shape, message, sizeof message);
  if (b == nullptr) {
    why = message;
    return false;
  }
  const bool serials_from_lines = plan.serials.empty();
  if (serials_from_lines &&
      repair_build_hold(b, REPAIR_BUILD_HELD + static_cast<uint32_t>(std::min<uint64_t>(
                                                   plan.count * 4, 64u << 20))) != 0) {
    repair_build_abandon(b);
    why = "the new database cannot hold its writes";
    return false;
  }
  uint64_t digest = 0;
  {
    Progress progress("load", plan.count);
    std::string_view text;
    std::string ignored;
    Incoming r;
    uint64_t offset = plan.first, next = 0;
    size_t length = 0;
    uint32_t last = 0;
    for (uint64_t i = 0; i < plan.count; ++i, offset = next) {
      if (!plan.places.empty()) {
        offset = plan.places[i].offset;
        length = plan.places[i].length;
      }
      // Each line as the first pass found it, or nothing is loaded.
      if (!in.line_at(offset, text, next, length) || text.size() > kLongestLoadLine ||
          !record_line(text, r, ignored) || (plan.numbered && r.address <= last)) {
        repair_build_abandon(b);
        why = in.failed() ? from + " cannot be read" : from + " changed while it was loaded";
        return false;
      }
      last = r.address;
      digest += digest_of(r.address, r.serial);
      char reason[2048] = "";
      const int16_t got = repair_build_put(
          b, plan.numbered ? r.address : 0, serials_from_lines ? r.serial : plan.serials[i],
          r.user.data(), static_cast<uint32_t>(r.user.size()), reason, sizeof reason);
      if (got == REPAIR_FAILED) {
        // The new files failed: no line is to blame, and nothing is loaded.
        repair_build_abandon(b);
        why = reason;
        return false;
      }
      NotKept &first = got == REPAIR_CLASH ? clash : refused;
      if (got != REPAIR_KEPT && !first.found) first = {true, offset, reason};
      progress.step(i + 1);
    }
  }
  if (digest != plan.digest) {
    repair_build_abandon(b);
    why = from + " changed while it was loaded";
    return false;
  }
  // The plan's memory goes before the final check needs its own.
  std::vector<Plan::Place>().swap(plan.places);
  std::vector<uint32_t>().swap(plan.serials);
  if (repair_build_finish(b, 0, nullptr, nullptr, message, sizeof message) != 0) {
    why = message;
    return false;
  }
  return true;
}

}  // namespace

int run_load(const LoadOptions &o, std::ostream &out, std::ostream &err) {
  LoadInput input;
  std::string why;
  if (!input.open(o.from, why)) {
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  RepairShape shape = empty_shape();
  Plan plan;
  {
    std::vector<LoadLine> lines;
    if (!check_load_file(input, shape, lines, why)) {
      if (input.failed()) {
        err << "isamtool: " << o.from << " cannot be read; nothing was loaded\n";
      } else {
        err << "isamtool: " << o.from << ": " << why << "; nothing was loaded\n";
      }
      return kExitUsage;
    }
    if (repair_files_exist(o.name.c_str()) != 0 && !o.replace) {
      err << "isamtool: " << o.name << " exists already; give --replace to replace it\n";
      return kExitUsage;
    }
    plan = plan_of(std::move(lines));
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

  NotKept clash, refused;
  // The new files are made new, with the bits (and where the process may
  // the owner) of the file the records came from when that is a file, else
  // the umask's; the build puts them on disk before they take the name.
  struct stat input_stat;
  const bool from_file =
      o.from != "-" && ::stat(o.from.c_str(), &input_stat) == 0 && S_ISREG(input_stat.st_mode);
  plat_create_new_like(nullptr, from_file ? o.from.c_str() : nullptr);
  const bool made = build(temp, shape, input, o.from, plan, clash, refused, why);
  plat_create_plain();
  if (!made) {
    err << "isamtool: " << why << "; nothing was loaded\n";
    return kExitUsage;
  }
  char message[4096] = "";
  const NotKept &bad = clash.found ? clash : refused;
  if (bad.found) {
    repair_remove_files(temp.c_str(), message, sizeof message);
    err << "isamtool: " << o.from << ": line " << line_of(input, bad.offset) << ": " << bad.reason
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
  out << o.name << ": " << counted(plan.count, "record", "records") << " loaded from " << o.from
      << '\n';
  return kExitSound;
}

}  // namespace isamtool
