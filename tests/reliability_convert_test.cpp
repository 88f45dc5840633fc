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
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability_news.h"
#include "reliability_support.h"
#include "support/tempdir.h"

namespace {

using rel::Ended;
using rel::Expect;

constexpr int kRecords = 50;
constexpr int kRunTimeoutMs = 20000;
constexpr int kParallel = 6;

struct FaultPoint {
  uint64_t call;
  PlatOp op;
  PlatFaultKind kind;
};

// Runs the converter in dir, then checks what it left (each in a child of
// its own, so each starts from a fresh engine). Returns "" or the problem.
std::string run_and_check(const rel::NewsSample &sample, const std::string &dir, uint64_t call,
                          PlatFaultKind kind, Expect expect) {
  const std::string log_before = rel::read_text(dir + "/database.err");
  const Ended ended = rel::run_child(
      [&]() -> int {
        if (::chdir(dir.c_str()) != 0) return 4;
        rel::convert_here(call, kind, false);
      },
      kRunTimeoutMs);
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
  const std::string clean = base + "/clean";
  rel::copy_files(sample.files_dir, clean);
  const Ended ended = rel::run_child(
      [&]() -> int {
        if (::chdir(clean.c_str()) != 0) return 4;
        rel::convert_here(0, PLAT_FAULT_ERROR, true);
      },
      kRunTimeoutMs);
  ASSERT_EQ(ended.exit_status, 0) << ended.describe();
  const std::string trace = rel::read_text(clean + "/trace.bin");
  ASSERT_GT(trace.size(), 200u);
  rel::copy_files(sample.files_dir, base + "/clean-again");
  ASSERT_EQ(run_and_check(sample, base + "/clean-again", 0, PLAT_FAULT_ERROR, Expect::kFullRun),
            "");

  std::vector<FaultPoint> points;
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto op = static_cast<PlatOp>(trace[i]);
    for (PlatFaultKind kind : rel::kinds_for(op)) points.push_back({i + 1, op, kind});
  }

  std::vector<std::string> failures;
  size_t passed = 0;
  rel::run_jobs(
      points.size(), kParallel, 4 * kRunTimeoutMs,
      [&](size_t i) {
        const FaultPoint &p = points[i];
        const std::string dir = base + "/run" + std::to_string(i);
        rel::copy_files(sample.files_dir, dir);
        std::string problem = run_and_check(sample, dir, p.call, p.kind, Expect::kAnyEnd);
        // The restore steps leave a directory in which the next run converts it all.
        if (problem.empty()) {
          problem = run_and_check(sample, dir, 0, PLAT_FAULT_ERROR, Expect::kFullRun);
          if (!problem.empty()) problem = "after restoring: " + problem;
        }
        rel::write_text(base + "/result" + std::to_string(i), problem);
        if (problem.empty()) rel::remove_tree(dir);
        return problem.empty() ? 0 : 1;
      },
      [&](size_t i, const Ended &e) {
        const FaultPoint &p = points[i];
        std::string problem = rel::read_text(base + "/result" + std::to_string(i));
        if (e.exit_status != 0 && problem.empty()) problem = "the job " + e.describe();
        if (problem.empty()) {
          ++passed;
          return;
        }
        failures.push_back("call " + std::to_string(p.call) + " (" + rel::op_name(p.op) + ", " +
                           rel::kind_name(p.kind) + "): " + problem);
      });

  std::printf("conversion: %zu platform calls in a clean run; %zu fault points tried, %zu passed\n",
              trace.size(), points.size(), passed);
  for (size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
  if (const char *all = std::getenv("RELIABILITY_FAILURES")) {
    std::string text;
    for (const std::string &f : failures) text += f + "\n";
    rel::write_text(all, text);
  }
  EXPECT_EQ(passed, points.size());
}

}  // namespace
