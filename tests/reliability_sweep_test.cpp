// The sweeps' own machinery: which points run under SWEEP_STRIDE, and that
// a case that fails, crashes or hangs is told apart from one that passed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using testsupport::sweep_points;

class SweepStride : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SWEEP_STRIDE"); }
};

TEST_F(SweepStride, EveryKthPointOfEachKindAndItsFirstAndLast) {
  const std::vector<int> one_kind(12, 0);
  // Two kinds interleaved, and a kind with one point.
  const std::vector<int> mixed = {1, 2, 1, 2, 1, 2, 1, 3, 1, 1, 1};
  struct Case {
    const char *stride;  // nullptr: unset
    const std::vector<int> &kinds;
    size_t offset;
    std::vector<size_t> run;
  };
  const Case cases[] = {
      {nullptr, one_kind, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"1", one_kind, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"5", one_kind, 0, {0, 5, 10, 11}},
      {"5", one_kind, 2, {0, 2, 7, 11}},
      {"5", one_kind, 7, {0, 2, 7, 11}},
      // Kind 1 at 0 2 4 6 8 9 10 (its 0th, 3rd and last), kind 2 at 1 3 5
      // (first and last), kind 3 at 7.
      {"3", mixed, 0, {0, 1, 5, 6, 7, 10}},
      // Words that are not a stride above 1 leave every point.
      {"0", one_kind, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"5x", one_kind, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"-5", one_kind, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"", one_kind, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("SWEEP_STRIDE=") + (c.stride ? c.stride : "(unset)") + " offset " +
                 std::to_string(c.offset));
    if (c.stride == nullptr) {
      ::unsetenv("SWEEP_STRIDE");
    } else {
      ::setenv("SWEEP_STRIDE", c.stride, 1);
    }
    EXPECT_EQ(sweep_points(c.kinds, c.offset), c.run);
  }
  ::setenv("SWEEP_STRIDE", "5", 1);
  EXPECT_EQ(sweep_points({}), std::vector<size_t>{});
  EXPECT_EQ(testsupport::every_point(3), (std::vector<size_t>{0, 1, 2}));
}

class SweepRun : public testsupport::InTempDir {};

// Each case in a child: its problem and outcome, a crash, a hang and an end
// without a result come back to the caller under the case's name; only the
// points asked for run.
TEST_F(SweepRun, ReportsEachCaseThatDidNotPass) {
  const testsupport::SweepTally t = testsupport::run_sweep(
      dir_.path() + "/sweep", 10, {1, 2, 3, 4, 6}, 3, 2000,
      [](size_t i, int &outcome) -> std::string {
        outcome = static_cast<int>(i % 2);
        if (i == 2) return "two is wrong";
        if (i == 3) ::kill(::getpid(), SIGKILL);
        if (i == 4) testsupport::sleep_ms(60000);
        if (i == 6) ::_exit(0);  // ends without a word
        return "";
      },
      [](size_t i) { return "point " + std::to_string(i); });
  EXPECT_EQ(t.points, 10u);
  EXPECT_EQ(t.tried, 5u);
  EXPECT_EQ(t.passed, 1u);
  std::vector<std::string> failures = t.failures;
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures,
            (std::vector<std::string>{"point 2: two is wrong",
                                      "point 3: the case left no result (killed by signal 9)",
                                      "point 4: the case left no result (timed out)",
                                      "point 6: the case left no result (exit status 0)"}));
  EXPECT_EQ(t.outcome(0), 1u);   // 2
  EXPECT_EQ(t.outcome(1), 1u);   // 1
  EXPECT_EQ(t.outcome(-1), 3u);  // 3, 4 and 6 left no result
}

}  // namespace
