// The converter's sample data and the checks made on a directory after a
// conversion ran there, however the run ended.
//
// What every run must leave behind, whether it finished, failed or was
// killed:
//   - the old news records, whole and byte for byte, under OLDNEWS or (when
//     the run stopped before or during the renames) still under NEWSTEXT;
//     the restore steps below bring them all back under NEWSTEXT;
//   - standard output that follows the run sequence and stops where the run
//     stopped: no line that tells of a step that did not succeed;
//   - exit status 1 with exactly one new database.err line after a fatal
//     error, and 0 otherwise, where stopping early is told in an error box;
//   - a new NEWSTEXT that holds every record flushed before the failure, and
//     whose files, where they say they were closed cleanly, agree with each
//     other.
#ifndef TESTS_RELIABILITY_NEWS_H
#define TESTS_RELIABILITY_NEWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "reliability_db.h"
#include "reliability_support.h"

namespace rel {

// What a sample directory held before any run: the old records in key
// order, and the option file.
struct NewsSample {
  std::string files_dir;  // the untouched sample files
  std::vector<Bytes> records;
  Bytes options;
};

// Writes an old-layout NEWSTEXT of count records (added in random key order,
// flushed) and a PAGEWIRE.OPT into the current directory; returns the
// records in key order. Ends the process with status 3 when the engine
// refuses.
std::vector<Bytes> make_news_sample(int count, uint32_t seed);

void save_records(const std::string &path, const std::vector<Bytes> &records);
std::vector<Bytes> load_records(const std::string &path);

// Builds the sample in dir/sample (in a child process, so the caller's
// engine state stays untouched) and loads it back.
NewsSample build_news_sample(const std::string &dir, int count, uint32_t seed);

// The option record as the conversion leaves it.
Bytes converted_options(const Bytes &original);

// The converter as its entry point runs it, in this process, standard
// output and error to out.txt and err.txt of the current directory. Never
// returns. Before it starts, the platform call count restarts (with a trace
// when trace is set); with fault_at > 0 the fault plan fails that call with
// kind. At exit it leaves "fired" when the planned fault fired, and
// "trace.bin" (one byte per call kind) when trace was set.
[[noreturn]] void convert_here(uint64_t fault_at, PlatFaultKind kind, bool trace);

// How a conversion run in a child is stopped: call fault_at (0: none)
// failing as kind, or, with die_before > 0, a kill right before that call.
struct StopAt {
  uint64_t fault_at = 0;
  PlatFaultKind kind = PLAT_FAULT_ERROR;
  uint64_t die_before = 0;
};

// convert_here in a child working in dir, stopped as stop says, waited for
// at most timeout_ms.
Ended convert_in(const std::string &dir, const StopAt &stop, int timeout_ms);

// A clean conversion of a copy of the sample in dir, in a child, with its
// calls traced: how the run ended, and the trace (one byte per call kind,
// empty when the run left none).
Ended trace_conversion(const NewsSample &sample, const std::string &dir, std::string &trace,
                       int timeout_ms);

// How a run was expected to end, for check_run.
enum class Expect {
  kAnyEnd,       // a fault was planned: any ending the run sequence allows
  kFullRun,      // nothing stands in the way: the whole conversion
  kAfterKilled,  // a run killed earlier left the directory: a normal full
                 // run when nothing was renamed, else line 177 or
                 // "No news text has been created"
};

// Checks the current directory after a run that ended as `ended` (stdout
// and stderr in out.txt and err.txt). renamed: for kAfterKilled, whether
// the killed run had renamed anything. log_before: database.err as it was
// before the run. Returns "" or the first problem.
std::string check_run(const NewsSample &sample, const Ended &ended, Expect expect, bool renamed,
                      const std::string &log_before);

// The steps a user takes after a run that failed or was stopped: for each
// of .st, .mp and .nx, when oldnews.X exists, newstext.X (if any) is
// deleted and oldnews.X renamed to newstext.X. Returns "" or what failed.
std::string restore_old_news();

// After restore_old_news: NEWSTEXT is the sample, file for file (the map
// header's sharing count may differ when allow_close is set), and opens
// with every record. Returns "" or the first problem.
std::string check_old_news_back(const NewsSample &sample, bool allow_close);

// True when any oldnews file is in the current directory.
bool anything_renamed();

}  // namespace rel

#endif
