/*
 * Opens the named database, runs the full check over it and reduces the result to yes or no, with
 * a short text for the caller who wants one.
 */
#include "tools/isamtool/sound_check.h"

#include "tools/isamtool/check.h"
#include "tools/isamtool/database.h"

namespace isamtool {

bool database_passes_check(const std::string &name, std::string *why) {
  constexpr size_t kShown = 5;
  Database db;
  std::string error;
  if (!db.open(name, error)) {
    if (why != nullptr) *why = error;
    return false;
  }
  const Findings findings = check_database(db);
  if (findings.empty()) return true;
  if (why != nullptr) {
    why->clear();
    // With seven findings, five are joined by semicolons and an ellipsis follows.
    for (size_t i = 0; i < findings.list().size() && i < kShown; ++i) {
      *why += (i == 0 ? "" : "; ") + format_finding(findings.list()[i]);
    }
    if (findings.list().size() > kShown) *why += "; ...";
  }
  return false;
}

}  // namespace isamtool
