// `isamtool check N`, and the order in which the parts of the check run.
#include <string>

#include "platform/platform.h"
#include "tools/isamtool/check.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/text.h"

namespace isamtool {

std::string format_finding(const Finding &f) {
  // Any negative offset, not just -1, leaves the position out, while offset 0 is a real position
  // and prints as "file @0: text".
  if (f.offset < 0) return f.file + ": " + f.text;
  return f.file + " @" + std::to_string(f.offset) + ": " + f.text;
}

Findings check_database(const Database &db) {
  Findings out;
  if (db.kind() == DataKind::kFixed) {
    check_fixed_data(db, out);
  } else {
    check_var_data(db, out);
  }
  // Runs whatever the data check found: no part stops the next, so one run lists the problems of
  // data, definition and indexes in that order.
  check_definition(db, out);
  check_indexes(db, out);
  return out;
}

int run_check(const std::string &name, std::ostream &out, std::ostream &err) {
  Database db;
  // The reason is already on err; out stays empty.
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
