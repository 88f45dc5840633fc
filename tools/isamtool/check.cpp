// `isamtool check N`: the engine's whole check (repair_check), each finding
// as "file @offset: text".
#include <string>
#include <vector>

#include "isam/repair.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/explain.h"

namespace isamtool {

namespace {

void print_finding(void *context, const RepairFinding *f) {
  std::ostream &out = *static_cast<std::ostream *>(context);
  out << f->file;
  if (f->offset >= 0) out << " @" << f->offset;
  out << ": " << f->text << '\n';
}

}  // namespace

int run_check(const std::string &name, std::ostream &out, std::ostream &err) {
  char why[2048];
  RepairCheckOptions options{};
  options.size = sizeof options;
  options.on_finding = print_finding;
  options.context = &out;
  options.message = why;
  options.message_size = sizeof why;
  RepairSummary summary{};
  summary.size = sizeof summary;
  const int16_t verdict = repair_check(name.c_str(), &options, &summary);
  if (verdict == REPAIR_UNOPENED || verdict < 0) {
    // The view of the reading commands says which file is wrong and how.
    Database probe;
    std::string explained;
    err << "isamtool: " << (probe.open(name, explained) ? std::string(why) : explained) << '\n';
    return kExitUsage;
  }
  const uint32_t count = summary.findings;
  if (count == 0) {
    out << summary.name << ": no problems found\n";
    return kExitSound;
  }
  out << count << (count == 1 ? " problem" : " problems") << " found\n";
  err << "isamtool: " << check_advice(summary.name, verdict == REPAIR_UNCLEAN) << '\n';
  return kExitProblems;
}

}  // namespace isamtool
