// Export benchmark: makes an old-layout NEWSTEXT of N records with mknews,
// then runs `isamtool export NEWSTEXT --sqlite out.db` on it (a new file
// each run) and reports records per second (the median of the repetitions),
// the tool's memory by kind (bench/child_run.h: anonymous memory is the
// tool's own, file-backed pages are the page cache) and the size of the
// SQLite file. A flat anonymous peak across N says the export streams.
//
//   export_bench [--repetitions=K] [N ...]   (default: 3 of 10000 100000)
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.h"

namespace {

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> sizes;
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + 14));
    } else {
      sizes.push_back(std::strtol(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("export-bench-" + std::to_string(::getpid())))
          .string();
  std::printf("\nisamtool export to SQLite (medians of %d runs):\n\n", repetitions);
  std::printf(
      "| records | records/s | seconds | anon peak KiB | file peak KiB | ru_maxrss KiB | "
      "SQLite file MiB |\n|---:|---:|---:|---:|---:|---:|---:|\n");
  int failed = 0;
  for (long n : sizes) {
    const std::string dir = root + "-" + std::to_string(n);
    std::filesystem::remove_all(dir);
    if (bench::run({MKNEWS_BIN, "-n", std::to_string(n), dir}, ".", false).status != 0) {
      std::fprintf(stderr, "mknews failed for %ld records\n", n);
      failed = 1;
      break;
    }
    std::vector<double> seconds;
    std::vector<long> anon, file, rss;
    double mib = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
      std::filesystem::remove(dir + "/out.db");
      ::sync();
      const bench::RunResult r =
          bench::run({ISAMTOOL_BIN, "export", "NEWSTEXT", "--sqlite", "out.db"}, dir, false);
      if (r.status != 0) {
        std::fprintf(stderr, "isamtool export exited with %d for %ld records\n", r.status, n);
        failed = 1;
        break;
      }
      seconds.push_back(r.seconds);
      anon.push_back(r.anon_kib);
      file.push_back(r.file_kib);
      rss.push_back(r.max_rss_kib);
      mib = static_cast<double>(std::filesystem::file_size(dir + "/out.db")) / (1024.0 * 1024.0);
    }
    std::filesystem::remove_all(dir);
    if (failed != 0) break;
    const double s = median(seconds);
    std::printf("| %ld | %.0f | %.2f | %ld | %ld | %ld | %.1f |\n", n, static_cast<double>(n) / s,
                s, median(anon), median(file), median(rss), mib);
  }
  std::fflush(stdout);
  return failed;
}
