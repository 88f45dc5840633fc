// Running a program of the build for end-to-end tests: standard input from
// /dev/null, standard output and standard error captured apart, bounded in
// time.
#ifndef TESTS_CONVFILE_RUN_H
#define TESTS_CONVFILE_RUN_H

#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no slash) in the current
// directory; kills it after timeout_seconds.
RunResult run_program(const std::vector<std::string> &argv, int timeout_seconds = 60);

}  // namespace testsupport

#endif
