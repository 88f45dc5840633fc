// Test support: the clock the tests time things by, and child processes:
// a program of the build run to its end with its output captured, or a
// started child stopped when it overstays.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Milliseconds of a monotonic clock.
long long now_ms();
// Sleeps ms milliseconds, a signal notwithstanding.
void sleep_ms(long ms);

struct RunResult {
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no slash) in the current
// directory with standard input from /dev/null and standard output and
// standard error captured apart; kills it after timeout_seconds.
RunResult run_program(const std::vector<std::string> &argv, int timeout_seconds = 60);

// Kills a child with SIGKILL and reaps it; its wait status.
int kill_and_reap(pid_t pid);

}  // namespace testsupport

#endif
