// The tools' progress line: the bar, the rate and the time left, as a
// person reads them.
#include <gtest/gtest.h>

#include <string>

#include "tools/isamtool/progress.h"

namespace {

using isamtool::Progress;

TEST(IsamtoolProgress, LinesGiveTheRateAndTheTimeLeft) {
  const std::string bar10 = "[##########" + std::string(20, '.') + "]";
  const struct {
    const char *label;
    uint64_t done, total;
    Progress::Unit unit;
    double seconds;
    std::string line;
  } cases[] = {
      // Too early for a rate.
      {"load", 50, 150, Progress::Unit::kItems, 0.2, "load " + bar10 + " 50/150"},
      {"load", 50000, 150000, Progress::Unit::kItems, 2.0,
       "load " + bar10 + " 50000/150000  25000/s, 4 s left"},
      // Done: the rate and no time left.
      {"recover", 9, 9, Progress::Unit::kItems, 3.0,
       "recover [" + std::string(30, '#') + "] 9/9  3/s"},
      {"checking the input", 58500000, 175500000, Progress::Unit::kBytes, 1.0,
       "checking the input " + bar10 + " 58.5/175.5 MB  58.5 MB/s, 2 s left"},
      // From a pipe the total is not known.
      {"checking the input", 3000000, 0, Progress::Unit::kBytes, 2.0,
       "checking the input 3.0 MB  1.5 MB/s"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Progress::line(c.label, c.done, c.total, c.unit, c.seconds), c.line);
  }
}

TEST(IsamtoolProgress, TimeLeftInWordsReadAtAGlance) {
  const struct {
    double seconds;
    const char *text;
  } cases[] = {{0.0, "< 1 s"},     {0.9, "< 1 s"},       {1.2, "1 s"},  {59.4, "59 s"},
               {185, "3 min 5 s"}, {7800, "2 h 10 min"}, {-3, "< 1 s"}, {1.0 / 0.0, "a long time"}};
  for (const auto &c : cases) EXPECT_EQ(Progress::time_left(c.seconds), c.text) << c.seconds;
}

}  // namespace
