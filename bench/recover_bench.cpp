// Recover benchmark: makes a NEWSTEXT of N records with mknews, runs
// `isamtool recover NEWSTEXT --into SAVED` on it, and reports records per
// second and the peak of recover's anonymous memory (heap, stacks: its own,
// RssAnon from /proc/<pid>/status every millisecond), the final check of the
// database it builds included. The target: memory that does not grow with
// the records' bytes, at most 32 MiB at 1,000,000 records.
//
//   recover_bench [N ...]   (default: 100000 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_probe.h"

namespace {

struct RunResult {
  int status = -1;
  double seconds = 0;
  long anon_kib = 0;  // peak RssAnon
};

// Runs argv in dir with its output on /dev/null, sampling its memory.
RunResult run(const std::vector<std::string> &argv, const std::string &dir) {
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0) {
    r.anon_kib = std::max(r.anon_kib, bench::resident_of(pid).anon);
    ::usleep(1000);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (done == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("recover-bench-" + std::to_string(::getpid())))
          .string();
  std::printf("\n`isamtool recover` of a news database into a new name:\n\n");
  std::printf(
      "| records | records/s | anon peak KiB | KiB per 1000 records |\n|---:|---:|---:|---:|\n");
  int failed = 0;
  for (const long n : sizes) {
    const std::string dir = root + "-" + std::to_string(n);
    std::filesystem::remove_all(dir);
    if (run({MKNEWS_BIN, "-n", std::to_string(n), dir}, ".").status != 0) {
      std::fprintf(stderr, "mknews failed for %ld records\n", n);
      failed = 1;
      break;
    }
    const RunResult r = run({ISAMTOOL_BIN, "recover", "NEWSTEXT", "--into", "SAVED"}, dir);
    std::filesystem::remove_all(dir);
    if (r.status != 0) {
      std::fprintf(stderr, "recover exited with %d for %ld records\n", r.status, n);
      failed = 1;
      break;
    }
    std::printf("| %ld | %.0f | %ld | %.1f |\n", n, static_cast<double>(n) / r.seconds, r.anon_kib,
                static_cast<double>(r.anon_kib) * 1000.0 / static_cast<double>(n));
  }
  std::fflush(stdout);
  return failed;
}
