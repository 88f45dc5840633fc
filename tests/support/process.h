// Test support: the clock the tests time things by, and child processes:
// a program of the build run to its end with its output captured, a forked
// child (or many side by side) bounded in time, or a started child stopped
// when it overstays.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <functional>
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

// How a forked child ended.
struct Ended {
  bool timed_out = false;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  std::string describe() const;
};

// Runs body in a forked child (stdout and stderr flushed first) and waits
// at most timeout_ms for it; a child still running then is killed. The
// child ends with _exit(body()) unless body ends the process itself.
Ended run_child(const std::function<int()> &body, int timeout_ms);

// Starts body in a forked child without waiting; -1 when fork fails.
pid_t start_child(const std::function<int()> &body);
// The same with the child's standard output on out (the caller's copy of out
// stays open: the caller closes it).
pid_t start_child_writing_to(int out, const std::function<int()> &body);
// Waits for a started child for at most timeout_ms, killing it after that.
Ended wait_child(pid_t pid, int timeout_ms);

// Runs job(i) for i in 0..count-1, each in its own child process (so each
// starts from the state of the caller), at most parallel at a time, each
// bounded by timeout_ms. done(i, ended) is called in the caller as each one
// ends.
void run_jobs(size_t count, int parallel, int timeout_ms, const std::function<int(size_t)> &job,
              const std::function<void(size_t, const Ended &)> &done);

// Points standard input at /dev/null and standard output and error at the
// named files (created or emptied); ends the process with status 120 when
// one does not open.
void redirect_stdio(const std::string &out_path, const std::string &err_path);

// Starts program (argv[0] is the program itself) in a child working in dir
// with standard output and error to dir/out.txt and dir/err.txt; -1 when
// fork fails. The child ends with 4 when dir cannot be entered, 127 when
// the program does not start.
pid_t start_program_in(const std::string &dir, const std::vector<std::string> &argv);
// The same, waited for at most timeout_ms.
Ended run_program_in(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms);

}  // namespace testsupport

#endif
