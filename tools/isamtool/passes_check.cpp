/*
 * Opens the database, runs the check over it and boils the findings down to a yes or no, with the
 * first finding as the reason.
 */
#include "tools/isamtool/passes_check.h"

#include "tools/isamtool/check.h"
#include "tools/isamtool/database.h"

namespace isamtool {

bool database_passes_check(const std::string &name, std::string *why, bool *only_unclean) {
  if (only_unclean != nullptr) *only_unclean = false;
  Database db;
  std::string error;
  if (!db.open(name, error)) {
    if (why != nullptr) *why = error;
    return false;
  }
  const Findings findings = check_database(db);
  if (findings.empty()) return true;
  // Starts true and is cleared by the first finding of another kind; the list is not empty here,
  // so true rests on at least one finding.
  if (only_unclean != nullptr) {
    *only_unclean = true;
    for (const Finding &f : findings.list()) {
      *only_unclean = *only_unclean && f.text.rfind("status is 38 ", 0) == 0;
    }
  }
  if (why != nullptr) {
    // Cannot wrap, as an empty list returned earlier. Three findings end in "(and 2 more
    // problems)".
    const size_t more = findings.list().size() - 1;
    *why = format_finding(findings.list().front());
    if (more != 0)
      *why += " (and " + std::to_string(more) + (more == 1 ? " more)" : " more problems)");
  }
  return false;
}

}  // namespace isamtool
