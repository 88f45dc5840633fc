// The order in which the parts of the check run, and the one answer to
// "is this database sound" for the work that acts on it.
#include <string>

#include "isam/repair/check.h"

namespace repair {

std::string format_finding(const Finding &f) {
  if (f.offset < 0) return f.file + ": " + f.text;
  return f.file + " @" + std::to_string(f.offset) + ": " + f.text;
}

void check_database(const Database &db, Findings &out) {
  if (db.kind() == DataKind::kFixed) {
    check_fixed_data(db, out);
  } else {
    check_var_data(db, out);
  }
  check_definition(db, out);
  check_indexes(db, out);
}

bool passes_check(const std::string &name, std::string *why) {
  Database db;
  std::string error;
  if (!db.open(name, error)) {
    if (why != nullptr) *why = error;
    return false;
  }
  Findings findings(1);
  check_database(db, findings);
  if (findings.empty()) return true;
  if (why != nullptr) {
    const uint32_t more = findings.count() - 1;
    *why = format_finding(findings.list().front());
    if (more != 0)
      *why += " (and " + std::to_string(more) + (more == 1 ? " more)" : " more problems)");
  }
  return false;
}

}  // namespace repair
