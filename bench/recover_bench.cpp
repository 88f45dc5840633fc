// Recover and load benchmark: makes a NEWSTEXT of N records with mknews,
// runs `isamtool recover NEWSTEXT --into SAVED` on it, dumps it as JSON (in
// key order, and by address) and loads each dump with `isamtool load`, and
// reports the seconds, records per second and the peak of each command's
// anonymous memory (heap, stacks: its own, RssAnon from /proc/<pid>/status
// every millisecond), the final check of the database it builds included.
// The target: memory that does not grow with the records' bytes, at most
// 32 MiB at 1,000,000 records.
//
//   recover_bench [--isamtool PATH] [N ...]   (default: 100000 1000000)
//
// --isamtool times another build of the tool on the same data.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.h"

namespace {

using bench::RunResult;

// Runs argv in dir with its output on /dev/null (or into the file `to`),
// sampling its memory.
RunResult run(const std::vector<std::string> &argv, const std::string &dir,
              const std::string &to = "/dev/null") {
  return bench::run(argv, dir, false, to);
}

}  // namespace

void report(const char *what, long n, const RunResult &r) {
  std::printf("| %s | %ld | %.2f | %.0f | %ld | %.1f |\n", what, n, r.seconds,
              static_cast<double>(n) / r.seconds, r.anon_kib,
              static_cast<double>(r.anon_kib) * 1000.0 / static_cast<double>(n));
  std::fflush(stdout);
}

int main(int argc, char **argv) {
  std::vector<long> sizes;
  std::string tool = ISAMTOOL_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--isamtool" && i + 1 < argc) {
      tool = argv[++i];
      continue;
    }
    sizes.push_back(std::strtol(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("recover-bench-" + std::to_string(::getpid())))
          .string();
  std::printf(
      "\n`isamtool recover` of a news database into a new name, `isamtool load` of its "
      "dumps (%s):\n\n",
      tool.c_str());
  std::printf(
      "| command | records | s | records/s | anon peak KiB | KiB per 1000 records |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  int failed = 0;
  for (const long n : sizes) {
    const std::string dir = root + "-" + std::to_string(n);
    std::filesystem::remove_all(dir);
    if (run({MKNEWS_BIN, "-n", std::to_string(n), dir}, ".").status != 0) {
      std::fprintf(stderr, "mknews failed for %ld records\n", n);
      failed = 1;
      break;
    }
    const RunResult r = run({tool, "recover", "NEWSTEXT", "--into", "SAVED"}, dir);
    if (r.status != 0) {
      std::fprintf(stderr, "recover exited with %d for %ld records\n", r.status, n);
      failed = 1;
      std::filesystem::remove_all(dir);
      break;
    }
    report("recover", n, r);
    const struct {
      const char *what;
      std::vector<std::string> dump;
    } loads[] = {{"load (key order)", {tool, "dump", "NEWSTEXT", "-f", "json"}},
                 {"load (by address)", {tool, "dump", "NEWSTEXT", "-f", "json", "--by-address"}}};
    int round = 0;
    for (const auto &l : loads) {
      const std::string into = "LOADED" + std::to_string(round++);
      if (run(l.dump, dir, dir + "/dump.json").status != 0) {
        std::fprintf(stderr, "dump failed for %ld records\n", n);
        failed = 1;
        break;
      }
      const RunResult loaded = run({tool, "load", into, "--from", "dump.json"}, dir);
      std::filesystem::remove(dir + "/dump.json");
      if (loaded.status != 0) {
        std::fprintf(stderr, "load exited with %d for %ld records\n", loaded.status, n);
        failed = 1;
        break;
      }
      report(l.what, n, loaded);
    }
    std::filesystem::remove_all(dir);
    if (failed != 0) break;
  }
  return failed;
}
