// The conversion in a real terminal: the pauses after each progress line
// happen, and a key press ends a pause early.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "console_tmux.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

class NewsTerminal : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    if (!testsupport::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    const testsupport::RunResult made =
        testsupport::run_program({MKNEWS_BIN, "-n", "30", dir_.path() + "/data"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
  }
  // The pane's shell reports the exit status itself: tmux does not always
  // reap a finished command in time to tell it.
  std::string command() const {
    return "cd data && " + std::string(CONVFILE_BIN) + "; echo \"exit $?\"; sleep 60";
  }
};

bool shows(const std::vector<std::string> &screen, const std::string &text) {
  for (const std::string &row : screen)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(NewsTerminal, ProgressLinesArePausedForAMoment) {
  testsupport::Tmux tmux(command());
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("Renaming existing news files to OLDNEWS", 10000));
  // The next line waits for a pause of 15 ticks (about 0.8 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(shows(tmux.screen(), "Existing files opened"));
  EXPECT_TRUE(tmux.wait_for_text("Existing files opened", 10000));
  tmux.send_keys("q");
  // Without keys the 30 records would take about 25 s more; keep pressing.
  const auto start = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() - start < std::chrono::seconds(60)) {
    tmux.send_keys("x");
    ended = tmux.wait_for_text("exit ", 100);
  }
  EXPECT_TRUE(shows(tmux.screen(), "exit 0"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "a key ends each pause";
}

}  // namespace
