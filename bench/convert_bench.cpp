// Conversion benchmark: makes an old-layout NEWSTEXT of N records with
// mknews, runs convfile on it in plain mode (output to /dev/null), and
// reports records per second and the converter's peak memory.
//
//   convert_bench [N ...]        (default: 10000 100000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs argv in dir with stdin and stdout on /dev/null; fills the child's
// peak resident size in KiB. Returns the exit status, or -1.
int run(const std::vector<std::string> &argv, const std::string &dir, long *max_rss_kib) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) return -1;
  if (max_rss_kib != nullptr) *max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("convert-bench-" + std::to_string(::getpid())))
          .string();
  std::printf("%10s %12s %14s %14s\n", "records", "seconds", "records/s", "peak KiB");
  int failed = 0;
  for (long n : sizes) {
    const std::string dir = root + "-" + std::to_string(n);
    std::filesystem::remove_all(dir);
    if (run({MKNEWS_BIN, "-n", std::to_string(n), dir}, ".", nullptr) != 0) {
      std::fprintf(stderr, "mknews failed for %ld records\n", n);
      failed = 1;
      continue;
    }
    long rss = 0;
    const auto start = std::chrono::steady_clock::now();
    const int status = run({CONVFILE_BIN}, dir, &rss);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
      std::fprintf(stderr, "convfile exited with %d for %ld records\n", status, n);
      failed = 1;
    } else {
      std::printf("%10ld %12.3f %14.0f %14ld\n", n, seconds, static_cast<double>(n) / seconds, rss);
    }
    std::filesystem::remove_all(dir);
  }
  return failed;
}
