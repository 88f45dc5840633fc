/*
 * Opens the named database and runs the whole check over it, reducing the outcome to a bool; a
 * null why drops the explanation, and a failed open returns before any check.
 */
#include "database_check.h"

#include <sstream>

#include "tools/isamtool/check.h"
#include "tools/isamtool/database.h"

bool database_passes_check(const std::string &name, std::string *why) {
  isamtool::Database db;
  std::ostringstream err;
  if (!db.open_or_say(name, err)) {
    if (why != nullptr) *why = "does not open: " + err.str();
    return false;
  }
  const isamtool::Findings findings = isamtool::check_database(db);
  if (findings.empty()) return true;
  if (why != nullptr) *why = isamtool::format_finding(findings.list().front());
  return false;
}
