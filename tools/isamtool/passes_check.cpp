/*
 * Runs the repair library's check on a database and boils the result down to a yes or no with one
 * line of explanation, which keep_first collects through a callback while the check runs.
 */
#include "tools/isamtool/passes_check.h"

#include "isam/repair.h"

namespace isamtool {

namespace {

// Each call overwrites the string, so keeping the first finding depends on max_findings being 1. A
// negative offset leaves out the " @" part.
void keep_first(void *context, const RepairFinding *f) {
  std::string &first = *static_cast<std::string *>(context);
  first = std::string(f->file) + (f->offset < 0 ? "" : " @" + std::to_string(f->offset)) + ": " +
          f->text;
}

}  // namespace

bool database_passes_check(const std::string &name, std::string *why, bool *only_unclean) {
  if (only_unclean != nullptr) *only_unclean = false;
  std::string first;
  char message[2048] = "";
  RepairCheckOptions options{};
  options.size = sizeof options;
  options.max_findings = 1;
  options.on_finding = keep_first;
  options.context = &first;
  options.message = message;
  options.message_size = sizeof message;
  RepairSummary summary{};
  summary.size = sizeof summary;
  const int16_t verdict = repair_check(name.c_str(), &options, &summary);
  if (verdict == REPAIR_SOUND) return true;
  // No finding explains these verdicts, so the text comes from the message buffer.
  if (verdict == REPAIR_UNOPENED || verdict < 0) {
    if (why != nullptr) *why = message;
    return false;
  }
  if (only_unclean != nullptr) *only_unclean = verdict == REPAIR_UNCLEAN;
  if (why != nullptr) {
    // Three findings give the first one and " (and 2 more problems)".
    const uint32_t more = summary.findings - 1;
    *why = first;
    if (more != 0)
      *why += " (and " + std::to_string(more) + (more == 1 ? " more)" : " more problems)");
  }
  return false;
}

}  // namespace isamtool
