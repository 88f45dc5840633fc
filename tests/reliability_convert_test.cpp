// The whole conversion with each of its platform calls failing in turn.
//
// A clean run over a sample of 50 news items (a two-level tree) is counted
// call by call; then for every call k and every way that call can fail, a
// child process runs the converter as its entry point does with the fault
// plan failing call k. Each run must end in an allowed way (see
// reliability_news.h) and leave the old records whole; after the restore
// steps a clean run must convert everything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reliability_news.h"
#include "reliability_support.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using rel::Ended;
using rel::Expect;

constexpr int kRecords = 50;
constexpr int kRunTimeoutMs = 20000;
constexpr int kParallel = 6;

// Runs the converter in dir, then checks what it left (each in a child of
// its own, so each starts from a fresh engine). Returns "" or the problem.
std::string run_and_check(const rel::NewsSample &sample, const std::string &dir, uint64_t call,
                          PlatFaultKind kind, Expect expect) {
  const std::string log_before = rel::read_text(dir + "/database.err");
  const Ended ended = rel::convert_in(dir, {call, kind, 0}, kRunTimeoutMs);
  const Ended checked = rel::run_child(
      [&] {
        if (::chdir(dir.c_str()) != 0) return 4;
        rel::write_text("problem.txt", rel::check_run(sample, ended, expect, false, log_before));
        return 0;
      },
      kRunTimeoutMs);
  if (checked.exit_status != 0) return "the check itself " + checked.describe();
  if (call > 0 && !rel::exists(dir + "/fired")) return "the planned fault did not fire";
  return rel::read_text(dir + "/problem.txt");
}

class ReliabilityConversion : public testsupport::InTempDir {};

TEST_F(ReliabilityConversion, EveryCallOfTheRunFailingInTurnKeepsTheOldNews) {
  const std::string base = dir_.path();
  const rel::NewsSample sample = rel::build_news_sample(base, kRecords, 1992);
  ASSERT_EQ(sample.records.size(), static_cast<size_t>(kRecords));

  // The clean run, counted call by call.
  std::string trace;
  const Ended ended = rel::trace_conversion(sample, base + "/clean", trace, kRunTimeoutMs);
  ASSERT_EQ(ended.exit_status, 0) << ended.describe();
  ASSERT_GT(trace.size(), 200u);
  rel::copy_files(sample.files_dir, base + "/clean-again");
  ASSERT_EQ(run_and_check(sample, base + "/clean-again", 0, PLAT_FAULT_ERROR, Expect::kFullRun),
            "");

  // Under the sanitizers a stride of the points runs, every kind of call
  // failing every way among them: each point's own path through the
  // converter is checked by the plain build, which runs them all.
  const std::vector<rel::FaultPoint> points = rel::fault_points(trace);
  const testsupport::SweepTally t = testsupport::run_sweep(
      base, points.size(), rel::fault_points_run(points), kParallel, 4 * kRunTimeoutMs,
      [&](size_t i, int &) {
        const rel::FaultPoint &p = points[i];
        const std::string dir = base + "/run" + std::to_string(i);
        rel::copy_files(sample.files_dir, dir);
        std::string problem = run_and_check(sample, dir, p.call, p.kind, Expect::kAnyEnd);
        // The restore steps leave a directory in which the next run converts it all.
        if (problem.empty()) {
          problem = run_and_check(sample, dir, 0, PLAT_FAULT_ERROR, Expect::kFullRun);
          if (!problem.empty()) problem = "after restoring: " + problem;
        }
        if (problem.empty()) rel::remove_tree(dir);
        return problem;
      },
      [&](size_t i) { return points[i].describe(); });

  std::printf(
      "conversion: %zu platform calls in a clean run; %zu of %zu fault points tried, %zu "
      "passed\n",
      trace.size(), t.tried, t.points, t.passed);
  testsupport::expect_sweep_passed(t, 40);
}

}  // namespace
