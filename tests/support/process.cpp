/*
 * Forks children, waits for them under a deadline and turns their wait status into a result.
 * run_program gathers output through pipes while it waits; the other runners build on start_child,
 * which runs a function in the child, with wait_child for a single child and run_jobs for several
 * at once. Waiting polls with WNOHANG so that the deadline can be checked between tries, and a
 * child that overruns it goes through kill_and_reap.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

namespace testsupport {

// The monotonic clock keeps deadlines unaffected by changes to the system time.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep leaves the unslept time in ts, so a sleep broken by a signal goes on for the
  // remainder only.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waiting after the kill leaves no zombie. The status may still be an ordinary exit if the child
// ended before the signal reached it.
int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

RunResult run_program(const std::vector<std::string> &argv, int timeout_seconds) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (argv.empty() || ::pipe(out_pipe) != 0) return result;
  if (::pipe(err_pipe) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  // The pointers refer to argv's own strings, which must outlive the exec; the null ends the list
  // as execvp requires.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // Read until the program has ended and its pipes are drained. A program
  // may leave a daemon behind that holds the pipes open (tmux does), so the
  // end of the program, not the end of the pipes, ends the run.
  const long long deadline = now_ms() + timeout_seconds * 1000LL;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int status = 0;
  bool ended = false;
  for (;;) {
    if (!ended) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      ended = done == pid;
      if (!ended && now_ms() >= deadline) {
        result.timed_out = true;
        status = kill_and_reap(pid);
        ended = true;
      }
    }
    // The 20 ms limit brings the loop back to waitpid and the deadline even when the program is
    // silent. Once it has ended, only what the pipes already hold is taken, so there is no wait.
    const int ready = ::poll(fds, 2, ended ? 0 : 20);
    if (ready < 0 && errno != EINTR) break;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      // A hangup is read as well: the read gives any remaining bytes first, then 0, which closes
      // the pipe. poll skips an entry whose fd is -1.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        got = true;
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      if (!ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    // Output can outlast the program: 10000 bytes left in a pipe take at least three rounds of
    // 4096, so stop only after a round that read nothing.
    if (ended && !got) break;
  }
  for (auto &f : fds)
    if (f.fd >= 0) ::close(f.fd);

  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

Ended ended_from(int status) {
  Ended e;
  if (WIFEXITED(status)) e.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

std::string Ended::describe() const {
  if (timed_out) return "timed out";
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_status);
}

// Flushing before the fork keeps buffered text from being printed by both processes. The child
// flushes again because _exit does not, and _exit also skips the parent's exit handlers.
pid_t start_child(const std::function<int()> &body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  return pid;
}

// Status 121 means the redirection failed and body never ran. The parent's own copy of out stays
// open and is the caller's to close.
pid_t start_child_writing_to(int out, const std::function<int()> &body) {
  return start_child([&] {
    if (::dup2(out, STDOUT_FILENO) < 0) return 121;
    return body();
  });
}

Ended wait_child(pid_t pid, int timeout_ms) {
  // A failed fork arrives here as -1, which waitpid would take to mean any child.
  if (pid < 0) return Ended{};
  const long long deadline = now_ms() + timeout_ms;
  int status = 0;
  for (;;) {
    // Looking at the child before the clock means one that has already ended is reported by its
    // own status, even past the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ended_from(status);
    if (done < 0 && errno != EINTR) return Ended{};
    if (now_ms() >= deadline) {
      kill_and_reap(pid);
      Ended e;
      e.timed_out = true;
      return e;
    }
    sleep_ms(1);
  }
}

Ended run_child(const std::function<int()> &body, int timeout_ms) {
  return wait_child(start_child(body), timeout_ms);
}

// Each round fills the free slots, then reaps one ended child or, when there is none, kills those
// past their deadline. done runs in this process, in the order the jobs end rather than by index.
// parallel must be at least 1, or no job starts and the loop never finishes.
void run_jobs(size_t count, int parallel, int timeout_ms, const std::function<int(size_t)> &job,
              const std::function<void(size_t, const Ended &)> &done) {
  struct Running {
    size_t index;
    long long deadline;
  };
  std::map<pid_t, Running> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    while (next < count && static_cast<int>(running.size()) < parallel) {
      const size_t i = next++;
      const pid_t pid = start_child([&job, i] { return job(i); });
      if (pid < 0) {
        done(i, Ended{});
        continue;
      }
      running[pid] = Running{i, now_ms() + timeout_ms};
    }
    int status = 0;
    // This takes any child of the process, so the caller must have no other child whose status it
    // still needs; an unknown pid is dropped.
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const size_t i = it->second.index;
      running.erase(it);
      done(i, ended_from(status));
      continue;
    }
    const long long now = now_ms();
    for (auto it = running.begin(); it != running.end();) {
      if (now < it->second.deadline) {
        ++it;
        continue;
      }
      kill_and_reap(it->first);
      Ended e;
      e.timed_out = true;
      // The index is copied out before erase destroys the entry, and erase returns the iterator
      // the loop continues from.
      const size_t i = it->second.index;
      it = running.erase(it);
      done(i, e);
    }
    sleep_ms(1);
  }
}

// Meant for a child, since a failed open ends the process with 120. dup2 does not copy the
// close-on-exec flag, so descriptors 0 to 2 survive an exec.
void redirect_stdio(const std::string &out_path, const std::string &err_path) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(120);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(in);
  ::close(out);
  ::close(err);
}

pid_t start_program_in(const std::string &dir, const std::vector<std::string> &argv) {
  return start_child([&]() -> int {
    if (argv.empty() || ::chdir(dir.c_str()) != 0) return 4;
    redirect_stdio("out.txt", "err.txt");
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
  });
}

Ended run_program_in(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms) {
  return wait_child(start_program_in(dir, argv), timeout_ms);
}

}  // namespace testsupport
