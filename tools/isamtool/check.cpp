// `isamtool check N`, and the order in which the parts of the check run.
#include <string>

#include "platform/platform.h"
#include "tools/isamtool/check.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/text.h"

namespace isamtool {

std::string format_finding(const Finding &f) {
  if (f.offset < 0) return f.file + ": " + f.text;
  return f.file + " @" + std::to_string(f.offset) + ": " + f.text;
}

void check_file_end(const std::string &file, int fd, uint64_t end, const std::string &field,
                    int64_t field_at, const std::string &after, Findings &out) {
  const int64_t got = plat_size(fd);
  const uint64_t size = got < 0 ? 0 : static_cast<uint64_t>(got);
  if (size < end) {
    out.add(
        file, field_at,
        field + " is " + num(end) + ", but the file holds only " + counted(size, "byte", "bytes"));
  } else if (size > end) {
    // Nothing the engine writes lies there: every write is inside the end
    // its header gives.
    out.add(file, static_cast<int64_t>(end),
            "bytes " + num(end) + ".." + num(size - 1) + " (" +
                counted(size - end, "byte", "bytes") + ") lie past " + field + " " + num(end) +
                ", after " + after + ": nothing the header describes is there");
  }
}

void check_lock_count(const std::string &file, int64_t at, uint16_t count, Findings &out) {
  constexpr uint16_t kLockEntries = 30;
  if (count <= kLockEntries) return;
  out.add(file, at,
          "lock_count is " + num(count) + ", more than the " + num(kLockEntries) +
              " entries of the sharing table");
}

Findings check_database(const Database &db) {
  Findings out;
  if (db.kind() == DataKind::kFixed) {
    check_fixed_data(db, out);
  } else {
    check_var_data(db, out);
  }
  check_definition(db, out);
  check_indexes(db, out);
  return out;
}

int run_check(const std::string &name, std::ostream &out, std::ostream &err) {
  Database db;
  if (!db.open_or_say(name, err)) return kExitUsage;
  const Findings findings = check_database(db);
  for (const Finding &f : findings.list()) out << format_finding(f) << '\n';
  const size_t count = findings.list().size();
  if (count == 0) {
    out << db.name() << ": no problems found\n";
    return kExitSound;
  }
  out << count << (count == 1 ? " problem" : " problems") << " found\n";
  return kExitProblems;
}

}  // namespace isamtool
