#include "tools/isamtool/passes_check.h"

#include "tools/isamtool/check.h"
#include "tools/isamtool/database.h"

namespace isamtool {

bool database_passes_check(const std::string &name, std::string *why) {
  Database db;
  std::string error;
  if (!db.open(name, error)) {
    if (why != nullptr) *why = error;
    return false;
  }
  const Findings findings = check_database(db);
  if (findings.empty()) return true;
  if (why != nullptr) {
    const size_t more = findings.list().size() - 1;
    *why = format_finding(findings.list().front());
    if (more != 0)
      *why += " (and " + std::to_string(more) + (more == 1 ? " more)" : " more problems)");
  }
  return false;
}

}  // namespace isamtool
