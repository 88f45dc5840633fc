// Conversions stopped dead part way: killed with SIGKILL right before each
// of their platform calls in turn (in a child running the converter as its
// entry point does), and the real program killed at random moments. Each
// time the old records stay whole, the next run does what the run sequence
// says for what it finds (a normal run when nothing had been renamed; else
// the fatal error of line 177 or "No news text has been created"), and
// after the restore steps a run converts everything.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "reliability_news.h"
#include "reliability_support.h"
#include "support/process.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using rel::Ended;
using rel::Expect;

constexpr int kRecords = 50;
constexpr int kRunTimeoutMs = 20000;
constexpr int kParallel = 6;
constexpr int kRandomKills = 40;
// Codes of a database whose definition block is not there (yet).
constexpr int16_t kNoKeys = 344;
constexpr int16_t kBadDefinition = 362;

// How the stopped run is started in dir: it must end by itself or be killed.
using StoppedRun = std::function<Ended(const std::string &dir)>;

Ended run_converter(const std::string &dir) {
  return rel::convert_in(dir, {}, kRunTimeoutMs);
}

// Checks dir after a run that ended as `ended`, in a child of its own.
std::string check(const rel::NewsSample &sample, const std::string &dir, const Ended &ended,
                  Expect expect, bool renamed, const std::string &log_before) {
  const Ended checked = rel::run_child(
      [&] {
        if (::chdir(dir.c_str()) != 0) return 4;
        rel::write_text("problem.txt", rel::check_run(sample, ended, expect, renamed, log_before));
        return 0;
      },
      kRunTimeoutMs);
  if (checked.exit_status != 0) return "the check itself " + checked.describe();
  return rel::read_text(dir + "/problem.txt");
}

// The stopped run, the next run on what it left, then the restore steps
// and a run that must convert everything.
std::string stop_then_run_again(const rel::NewsSample &sample, const std::string &dir,
                                const StoppedRun &stopped, bool must_die, int &outcome) {
  rel::copy_files(sample.files_dir, dir);
  const Ended first = stopped(dir);
  if (first.timed_out) return "the stopped run hung";
  if (first.signal != 0 && first.signal != SIGKILL) return "the stopped run " + first.describe();
  if (must_die && first.signal != SIGKILL) return "the run was not stopped";
  const std::string first_err = rel::read_text(dir + "/err.txt");
  if (!rel::sanitizer_report(first_err).empty()) return "sanitizer: " + first_err;
  // The option file is old or new, whole, wherever the run stopped.
  const rel::Bytes options = rel::read_bytes(dir + "/PAGEWIRE.OPT");
  if (options != sample.options && options != rel::converted_options(sample.options))
    return "the stop left PAGEWIRE.OPT neither old nor new";
  // What the stop left: whether anything was renamed, and a new NEWSTEXT
  // whose files all say they were closed cleanly must be sound (a create
  // stopped before the definition block was written leaves one without
  // keys, which refuses to open: the next run reports no news text).
  const Ended looked = rel::run_child(
      [&] {
        if (::chdir(dir.c_str()) != 0) return 4;
        if (!rel::anything_renamed()) return 0;
        std::string problem;
        if (rel::disk_status("NEWSTEXT.mp") == 42 && rel::disk_status("NEWSTEXT.nx") == 42 &&
            !rel::file_on_disk("NEWSTEXT.st").empty()) {
          std::vector<rel::StoredRecord> records;
          problem = rel::check_database("NEWSTEXT", records);
          const bool no_keys = error_status.code == kNoKeys || error_status.code == kBadDefinition;
          if (problem.rfind(rel::kDoesNotOpen, 0) == 0 && no_keys) problem.clear();
          if (!problem.empty()) problem = "a new NEWSTEXT marked clean but unsound: " + problem;
        }
        rel::write_text("left.txt", problem);
        return 1;
      },
      kRunTimeoutMs);
  const bool renamed = looked.exit_status == 1;
  const std::string left = rel::read_text(dir + "/left.txt");
  if (!left.empty()) return left;

  std::string log_before = rel::read_text(dir + "/database.err");
  const Ended next = run_converter(dir);
  // What the next run did, for the tally: 0 converted, 1 line 177, 2 no news text.
  outcome = next.exit_status == 1 ? 1 : (renamed ? 2 : 0);
  std::string problem = check(sample, dir, next, Expect::kAfterKilled, renamed, log_before);
  if (!problem.empty()) return "the next run: " + problem;

  log_before = rel::read_text(dir + "/database.err");
  const Ended again = run_converter(dir);
  problem = check(sample, dir, again, Expect::kFullRun, false, log_before);
  return problem.empty() ? "" : "after restoring: " + problem;
}

// Each stop in a copy of the sample; the points of `run` out of `count`.
testsupport::SweepTally run_all(const rel::NewsSample &sample, const std::string &base,
                                size_t count, const std::vector<size_t> &run,
                                const std::function<bool(size_t)> &must_die,
                                const std::function<StoppedRun(size_t)> &make,
                                const std::function<std::string(size_t)> &name) {
  return testsupport::run_sweep(
      base, count, run, kParallel, 5 * kRunTimeoutMs,
      [&](size_t i, int &outcome) {
        const std::string dir = base + "/run" + std::to_string(i);
        const std::string problem = stop_then_run_again(sample, dir, make(i), must_die(i), outcome);
        if (problem.empty()) rel::remove_tree(dir);
        return problem;
      },
      name);
}

void report(const char *what, const testsupport::SweepTally &t) {
  std::printf(
      "%s: %zu of %zu stops tried, %zu passed; the next run converted %zu times, stopped at "
      "line 177 %zu times, found no news text %zu times\n",
      what, t.tried, t.points, t.passed, t.outcome(0), t.outcome(1), t.outcome(2));
  testsupport::expect_sweep_passed(t);
}

class ReliabilityInterruption : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    sample_ = rel::build_news_sample(dir_.path(), kRecords, 1993);
    ASSERT_EQ(sample_.records.size(), static_cast<size_t>(kRecords));
  }
  rel::NewsSample sample_;
};

TEST_F(ReliabilityInterruption, KilledBeforeEachCallOfTheRun) {
  const std::string base = dir_.path();
  std::string trace;
  const Ended traced = rel::trace_conversion(sample_, base + "/clean", trace, kRunTimeoutMs);
  ASSERT_EQ(traced.exit_status, 0) << traced.describe();
  const size_t calls = trace.size();
  ASSERT_GT(calls, 200u);

  // Call calls + 1 is never made: that run ends normally. Under the
  // sanitizers a stride of the stops runs, each kind of call among them
  // (every stop's path through the converter is checked by the plain build).
  std::vector<int> kinds = rel::call_kinds(trace);
  kinds.push_back(-1);
  const testsupport::SweepTally t = run_all(
      sample_, base, calls + 1, testsupport::sweep_points(kinds),
      [calls](size_t i) { return i < calls; },
      [](size_t i) -> StoppedRun {
        return [i](const std::string &dir) {
          return rel::convert_in(dir, {0, PLAT_FAULT_ERROR, i + 1}, kRunTimeoutMs);
        };
      },
      [](size_t i) { return "killed before call " + std::to_string(i + 1); });
  report("conversion killed before each call", t);
}

// The program itself, killed after a random delay within the time a whole
// run takes.
TEST_F(ReliabilityInterruption, TheProgramKilledAtRandomMoments) {
  const std::string base = dir_.path();
  auto start_program = [](const std::string &dir) {
    return testsupport::start_program_in(dir, {CONVFILE_BIN});
  };
  const std::string timed = base + "/timed";
  rel::copy_files(sample_.files_dir, timed);
  const auto t0 = std::chrono::steady_clock::now();
  const Ended whole = rel::wait_child(start_program(timed), kRunTimeoutMs);
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_EQ(whole.exit_status, 0) << whole.describe();

  std::mt19937 rng(4242);
  std::vector<long> delays;
  for (int i = 0; i < kRandomKills; ++i)
    delays.push_back(static_cast<long>(rng() % static_cast<unsigned long>(took + 1)));
  // Every kill, under the sanitizers too: the forty take seconds.
  const testsupport::SweepTally t = run_all(
      sample_, base, delays.size(), testsupport::every_point(delays.size()),
      [](size_t) { return false; },
      [&](size_t i) -> StoppedRun {
        const long delay = delays[i];
        return [&, delay](const std::string &dir) {
          const pid_t pid = start_program(dir);
          ::usleep(static_cast<useconds_t>(delay));
          ::kill(pid, SIGKILL);
          return rel::wait_child(pid, kRunTimeoutMs);
        };
      },
      [&](size_t i) { return "killed after " + std::to_string(delays[i]) + " us"; });
  std::printf("a whole run of the program took %lld us\n", static_cast<long long>(took));
  report("program killed at random moments", t);
}

}  // namespace
