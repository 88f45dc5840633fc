/*
 * Chooses which points of a sweep run, runs each as a job in a child process and turns the results
 * into test failures. A child cannot change the caller's SweepTally, so it leaves a result file,
 * with the outcome on the first line and the problem text after it. The caller reads that file
 * when run_jobs reports the child's end and adds it to the tally, which expect_sweep_passed then
 * judges.
 */
#include "support/sweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"
#include "support/tempdir.h"

namespace testsupport {

size_t sweep_stride() {
  const char *text = std::getenv("SWEEP_STRIDE");
  // strtoul would accept leading blanks and a sign, and turn "-1" into a huge stride, so the text
  // must start with a digit.
  if (text == nullptr || *text < '0' || *text > '9') return 1;
  char *end = nullptr;
  const unsigned long k = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && k > 1 ? k : 1;
}

std::vector<size_t> sweep_points(const std::vector<int> &kinds, size_t offset) {
  const size_t k = sweep_stride();
  std::map<int, size_t> of_kind;
  for (int kind : kinds) ++of_kind[kind];
  std::map<int, size_t> seen;
  std::vector<size_t> run;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const size_t j = seen[kinds[i]]++;
    // With 7 points of one kind, k = 3 and offset 4, the remainder is 1: j = 1 and 4 run by the
    // stride, 0 and 6 as the ends.
    if (j % k == offset % k || j == 0 || j + 1 == of_kind[kinds[i]]) run.push_back(i);
  }
  return run;
}

std::vector<size_t> every_point(size_t count) {
  std::vector<size_t> run(count);
  for (size_t i = 0; i < count; ++i) run[i] = i;
  return run;
}

size_t SweepTally::outcome(int o) const {
  const auto it = outcomes.find(o);
  return it == outcomes.end() ? 0 : it->second;
}

SweepTally run_sweep(const std::string &base, size_t points, const std::vector<size_t> &run,
                     int parallel, int timeout_ms,
                     const std::function<std::string(size_t, int &)> &run_case,
                     const std::function<std::string(size_t)> &name) {
  SweepTally t;
  t.points = points;
  t.tried = run.size();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  auto result = [&](size_t n) { return base + "/result" + std::to_string(run[n]); };
  run_jobs(
      run.size(), parallel, timeout_ms,
      [&](size_t n) {
        int outcome = -1;
        const std::string problem = run_case(run[n], outcome);
        write_text(result(n), std::to_string(outcome) + "\n" + problem);
        return 0;
      },
      [&](size_t n, const Ended &e) {
        const std::string text = read_text(result(n));
        const size_t eol = text.find('\n');
        std::string problem;
        // A child killed before it wrote leaves no file, which reads as "" and so has no newline.
        if (eol == std::string::npos) {
          problem = "the case left no result (" + e.describe() + ")";
        } else {
          problem = text.substr(eol + 1);
          if (e.exit_status != 0)
            problem = "the case " + e.describe() + (problem.empty() ? "" : ": " + problem);
        }
        // atoi stops at the newline; a case without a result counts under -1, like one that set no
        // outcome.
        ++t.outcomes[eol == std::string::npos ? -1 : std::atoi(text.c_str())];
        if (problem.empty()) {
          ++t.passed;
        } else {
          t.failures.push_back(name(run[n]) + ": " + problem);
        }
      });
  return t;
}

void expect_sweep_passed(const SweepTally &t, size_t shown) {
  for (size_t i = 0; i < t.failures.size() && i < shown; ++i) ADD_FAILURE() << t.failures[i];
  if (const char *all = std::getenv("RELIABILITY_FAILURES")) {
    std::string text;
    for (const std::string &f : t.failures) text += f + "\n";
    write_text(all, text);
  }
  EXPECT_TRUE(t.failures.empty()) << t.failures.size() << " of " << t.tried << " cases failed";
  EXPECT_EQ(t.passed, t.tried);
  EXPECT_GT(t.tried, 0u) << "a sweep with no case proves nothing";
}

}  // namespace testsupport
