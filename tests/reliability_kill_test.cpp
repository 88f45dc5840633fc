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
  return rel::run_child(
      [&]() -> int {
        if (::chdir(dir.c_str()) != 0) return 4;
        rel::convert_here(0, PLAT_FAULT_ERROR, false);
      },
      kRunTimeoutMs);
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

struct Tally {
  size_t tried = 0;
  size_t passed = 0;
  size_t next_outcomes[3] = {};  // converted, line 177, no news text
  std::vector<std::string> failures;
};

Tally run_all(const rel::NewsSample &sample, const std::string &base, size_t count,
              const std::function<bool(size_t)> &must_die,
              const std::function<StoppedRun(size_t)> &make,
              const std::function<std::string(size_t)> &name) {
  Tally t;
  t.tried = count;
  rel::run_jobs(
      count, kParallel, 5 * kRunTimeoutMs,
      [&](size_t i) {
        const std::string dir = base + "/run" + std::to_string(i);
        int outcome = 0;
        const std::string problem = stop_then_run_again(sample, dir, make(i), must_die(i), outcome);
        rel::write_text(base + "/result" + std::to_string(i), problem);
        rel::write_text(base + "/outcome" + std::to_string(i), std::to_string(outcome));
        if (problem.empty()) rel::remove_tree(dir);
        return 0;
      },
      [&](size_t i, const Ended &e) {
        std::string problem = rel::read_text(base + "/result" + std::to_string(i));
        if (e.exit_status != 0 && problem.empty()) problem = "the job " + e.describe();
        const int outcome =
            std::atoi(rel::read_text(base + "/outcome" + std::to_string(i)).c_str());
        if (outcome >= 0 && outcome < 3) ++t.next_outcomes[outcome];
        if (problem.empty()) {
          ++t.passed;
        } else {
          t.failures.push_back(name(i) + ": " + problem);
        }
      });
  return t;
}

void report(const char *what, const Tally &t) {
  std::printf(
      "%s: %zu stops tried, %zu passed; the next run converted %zu times, stopped at "
      "line 177 %zu times, found no news text %zu times\n",
      what, t.tried, t.passed, t.next_outcomes[0], t.next_outcomes[1], t.next_outcomes[2]);
  for (size_t i = 0; i < t.failures.size() && i < 30; ++i) ADD_FAILURE() << t.failures[i];
  EXPECT_EQ(t.passed, t.tried);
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
  const std::string clean = base + "/clean";
  rel::copy_files(sample_.files_dir, clean);
  const Ended traced = rel::run_child(
      [&]() -> int {
        if (::chdir(clean.c_str()) != 0) return 4;
        rel::convert_here(0, PLAT_FAULT_ERROR, true);
      },
      kRunTimeoutMs);
  ASSERT_EQ(traced.exit_status, 0) << traced.describe();
  const size_t calls = rel::read_text(clean + "/trace.bin").size();
  ASSERT_GT(calls, 200u);

  // Call calls + 1 is never made: that run ends normally.
  const Tally t = run_all(
      sample_, base, calls + 1, [calls](size_t i) { return i < calls; },
      [](size_t i) -> StoppedRun {
        return [i](const std::string &dir) {
          return rel::run_child(
              [&]() -> int {
                if (::chdir(dir.c_str()) != 0) return 4;
                rel::die_before_call(i + 1);
                rel::convert_here(0, PLAT_FAULT_ERROR, false);
              },
              kRunTimeoutMs);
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
    return rel::start_child([&]() -> int {
      if (::chdir(dir.c_str()) != 0) return 4;
      rel::redirect_stdio("out.txt", "err.txt");
      ::execl(CONVFILE_BIN, CONVFILE_BIN, static_cast<char *>(nullptr));
      return 127;
    });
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
  const Tally t = run_all(
      sample_, base, delays.size(), [](size_t) { return false; },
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
