// `isamtool recover N [--into M]`: a sound database again from whatever
// records the data file still holds, by the engine's recover
// (repair_recover, isam/repair.h); this front end shows its progress and
// reports what became of the records.
#include <memory>
#include <string>
#include <vector>

#include "isam/repair.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

struct Told {
  uint32_t number = 0;
  int16_t outcome = REPAIR_KEPT;
  std::string reason;
};

struct Report {
  std::vector<std::string> rebuilt;  // header fields taken from elsewhere
  std::vector<Told> records;         // lost, not kept, or brought back
  std::vector<std::string> notes;
  std::vector<std::string> backups;
  std::unique_ptr<Progress> bar;
  int16_t phase = 0;
};

void on_record(void *context, const RepairRecord *r) {
  if (r->outcome == REPAIR_KEPT && (r->reason == nullptr || r->reason[0] == '\0')) return;
  static_cast<Report *>(context)->records.push_back({r->number, r->outcome, r->reason});
}

void on_note(void *context, const char *text) {
  static_cast<Report *>(context)->notes.emplace_back(text);
}

void on_rebuilt(void *context, const char *text) {
  static_cast<Report *>(context)->rebuilt.emplace_back(text);
}

void on_backup(void *context, const char *name) {
  static_cast<Report *>(context)->backups.emplace_back(name);
}

void on_progress(void *context, int16_t phase, uint64_t done, uint64_t total) {
  auto &report = *static_cast<Report *>(context);
  if (phase != report.phase) {
    report.bar.reset();
    report.bar =
        std::make_unique<Progress>(phase == REPAIR_PHASE_READING ? "reading" : "recover", total);
    report.phase = phase;
  }
  report.bar->step(done);
}

}  // namespace

int run_recover(const RecoverOptions &o, std::ostream &out, std::ostream &err) {
  const bool in_place = o.into.empty();
  Report report;
  char why[4096] = "";
  RepairRecoverOptions options{};
  options.size = sizeof options;
  options.force = o.force ? 1 : 0;
  options.into = in_place ? nullptr : o.into.c_str();
  options.on_record = on_record;
  options.on_progress = on_progress;
  options.on_note = on_note;
  options.on_backup = on_backup;
  options.on_rebuilt = on_rebuilt;
  options.definition_from = o.definition_from.empty() ? nullptr : o.definition_from.c_str();
  options.context = &report;
  options.message = why;
  options.message_size = sizeof why;
  RepairRecoverResult result{};
  result.size = sizeof result;
  const int16_t got = repair_recover(o.name.c_str(), &options, &result);
  report.bar.reset();
  if (got < 0) {
    // When the database itself cannot be opened, the reading commands'
    // view says which file is wrong and how; a definition block that could
    // not be rebuilt (the data file read well enough) is said as it is.
    Database probe;
    std::string explained;
    const bool definition = result.definition_rebuilt != 0;
    err << "isamtool: "
        << (definition || probe.open(o.name, explained) ? std::string(why) : explained) << '\n';
    return kExitUsage;
  }
  for (const std::string &r : report.rebuilt) out << r << '\n';
  for (const Told &r : report.records) {
    // Number 0: a stretch of the store, which the reason names.
    if (r.number != 0) out << "record " << r.number << ": ";
    out << (r.outcome == REPAIR_KEPT ? r.reason
            : r.outcome == REPAIR_LOST
                ? "lost: " + r.reason
                : "not kept: " + r.reason + "; written to " + result.clash_file)
        << '\n';
  }
  for (const std::string &n : report.notes) out << n << '\n';
  out << result.target << ": " << counted(result.kept, "record", "records") << " kept, "
      << result.lost << " lost";
  if (result.clashes != 0) out << ", " << result.clashes << " in " << result.clash_file;
  if (result.brought_back != 0) {
    out << ", " << result.brought_back
        << " of the kept brought back from blocks no map entry names";
  }
  if (in_place) {
    out << "; the old files are kept as ";
    for (size_t i = 0; i < report.backups.size(); ++i) {
      out << (i == 0 ? "" : ", ") << report.backups[i];
    }
  } else {
    out << "; recovered from " << result.name;
  }
  out << '\n';
  return got == 0 ? kExitSound : kExitProblems;
}

}  // namespace isamtool
