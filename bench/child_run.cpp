/*
 * Forks a child that is held at a pipe until the parent has attached the optional system call
 * counter, then polls it with wait4, raising the memory peaks between polls. The result is filled
 * in once the child is reaped. A chdir or exec that fails in the child shows up as status 127.
 */
#include "child_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "process_probe.h"

namespace bench {

namespace {

// Raises the peaks in r by pid's resident sizes now.
void sample_memory(pid_t pid, RunResult &r) {
  const bench::Resident now = bench::resident_of(pid);
  r.anon_kib = std::max(r.anon_kib, now.anon);
  r.file_kib = std::max(r.file_kib, now.file);
}

}  // namespace

RunResult run(const std::vector<std::string> &argv, const std::string &dir, bool count,
              const std::string &out, const std::vector<std::string> &env) {
  RunResult r;
  int go[2];
  if (::pipe(go) != 0) return r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Waits until the parent has its counter on this process.
    ::close(go[1]);
    char byte = 0;
    // The read returns 0 when the parent closes its end without writing, so the child leaves
    // instead of running unreleased.
    if (::read(go[0], &byte, 1) != 1) ::_exit(127);
    ::close(go[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(to, 1);
    // putenv keeps the pointer instead of copying, so the strings must live until execv; env does.
    for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    // execv needs the closing null and searches no PATH; a relative argv[0] is looked up from dir,
    // after the chdir.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(go[0]);
  if (pid < 0) {
    ::close(go[1]);
    return r;
  }
  const int counter = count ? bench::open_syscall_counter(pid, true) : -1;
  const char byte = 1;
  const bool started = ::write(go[1], &byte, 1) == 1;
  ::close(go[1]);
  int status = 0;
  struct rusage usage {};
  pid_t done = 0;
  while (started && (done = ::wait4(pid, &status, WNOHANG, &usage)) == 0) {
    sample_memory(pid, r);
    ::usleep(1000);
  }
  // Without its byte the child exits by itself, so this blocking wait ends and leaves no zombie.
  if (!started) done = ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (counter >= 0) {
    uint64_t value = 0;
    if (::read(counter, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      r.syscalls = static_cast<long long>(value);
    }
    ::close(counter);
  }
  if (done != pid) return r;
  r.max_rss_kib = usage.ru_maxrss;
  // Exit code 3 gives 3; death by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace bench
