// Conversion benchmark: makes an old-layout NEWSTEXT of N records with
// mknews, runs convfile on it in plain mode (output to /dev/null), and
// reports records per second (the median of the repetitions, each on fresh
// data), the converter's memory and its system calls per record.
//
// Beside each run of convfile, in the same minutes and in turn with it, on
// fresh data of the same size:
// - the floor: the file-changing calls of a real run of the converter,
//   recorded once per size (convfile_recorded, the converter over a recording
//   table), replayed by floor_replay with nothing else in the process; the
//   converter's time over the floor's is what the converter spends beyond
//   the writes its protocol makes;
// - SQLite (when built with it): the same mknews data copied into SQLite
//   (untimed), then converted by sqlite_news, one transaction per record.
// The order of the three turns changes from one repetition to the next.
//
// Memory is given by kind, read from /proc/<pid>/status every millisecond
// while the converter runs: the peak of its anonymous memory (heap, stacks:
// its own) and of the file-backed pages mapped into it (the program, its
// libraries and any database mapping: the page cache, shared and
// reclaimable); the kernel's peak of the sum (ru_maxrss) besides. System calls
// are counted in one more run, untimed (the kernel's counter makes every call
// dearer), from the converter's exec to its exit.
//
// What the run spends after its loop, putting the new database on disk (the
// file and directory syncs before status 0), is measured in runs of their
// own under strace (only the syncs and the exit traced, so the loop runs at
// nearly its normal speed): from the start of the first fsync to the exit.
// Without strace on PATH the column says "n/a".
//
//   convert_bench [--repetitions=K] [--table_out=FILE] [N ...]
//                 (default: 3 repetitions of 10000 100000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "process_probe.h"

namespace {

using bench::run;
using bench::RunResult;

// A fresh old database of n records in dir.
bool make_news(long n, const std::string &dir) {
  std::filesystem::remove_all(dir);
  return run({MKNEWS_BIN, "-n", std::to_string(n), dir}, ".", false).status == 0;
}

// Seconds from the first fsync to the exit in an strace -ttt log; -1 when
// the log holds neither.
double sync_seconds(const std::string &log_path) {
  FILE *log = std::fopen(log_path.c_str(), "r");
  if (log == nullptr) return -1;
  char line[512];
  double first_sync = -1;
  double exit_at = -1;
  while (std::fgets(line, sizeof line, log) != nullptr) {
    long pid = 0;
    double at = 0;
    int used = 0;
    if (std::sscanf(line, "%ld %lf %n", &pid, &at, &used) != 2) continue;
    const char *call = line + used;
    if (std::strncmp(call, "fsync(", 6) == 0 && first_sync < 0) first_sync = at;
    if (std::strncmp(call, "exit_group(", 11) == 0) exit_at = at;
  }
  std::fclose(log);
  return first_sync >= 0 && exit_at >= first_sync ? exit_at - first_sync : -1;
}

// The strace program, or "" when there is none on PATH.
std::string find_strace() {
  const char *path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The trace of the converter's file-changing calls on fresh data of n
// records, in trace; false when the recording run fails.
bool record_floor(long n, const std::string &dir, const std::string &trace) {
  if (!make_news(n, dir)) return false;
  return run({CONVFILE_RECORDED_BIN}, dir, false, "/dev/null",
             {std::string("FLOOR_TRACE=") + trace})
             .status == 0;
}

// One replay of trace on fresh data: its seconds (the replay alone, as it
// times itself) and its writes, or -1 seconds.
std::pair<double, long> run_floor(long n, const std::string &dir, const std::string &trace) {
  if (!make_news(n, dir)) return {-1, 0};
  ::sync();
  const std::string out = dir + ".floor";
  if (run({FLOOR_REPLAY_BIN, trace}, dir, false, out).status != 0) return {-1, 0};
  double seconds = -1;
  long writes = 0;
  if (FILE *f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%lf %ld", &seconds, &writes) != 2) seconds = -1;
    std::fclose(f);
  }
  std::filesystem::remove(out);
  return {seconds, writes};
}

// One SQLite conversion of fresh data: its seconds as a process, or -1
// (also when the benchmark was built without SQLite).
double run_sqlite(long n, const std::string &dir) {
#ifdef SQLITE_NEWS_BIN
  if (!make_news(n, dir)) return -1;
  if (run({SQLITE_NEWS_BIN, "import", "."}, dir, false).status != 0) return -1;
  ::sync();
  const RunResult r = run({SQLITE_NEWS_BIN, "convert", "."}, dir, false);
  return r.status == 0 ? r.seconds : -1;
#else
  (void)n;
  (void)dir;
  return -1;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> sizes;
  int repetitions = 3;
  std::string table_out;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + 14));
    } else if (std::strncmp(argv[i], "--table_out=", 12) == 0) {
      table_out = argv[i] + 12;
    } else {
      sizes.push_back(std::strtol(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  const std::string root =
      (std::filesystem::temp_directory_path() / ("convert-bench-" + std::to_string(::getpid())))
          .string();
  FILE *table = nullptr;
  if (!table_out.empty()) {
    // Rows for the chart beside sqlite_bench's, which has written its own.
    table = std::fopen(table_out.c_str(), "a");
    if (table == nullptr) std::perror(table_out.c_str());
  }
  std::printf(
      "\nThe converter as a program (medians of %d runs each, the converter, the floor and "
      "SQLite in turn):\n\n",
      repetitions);
  std::printf(
      "| records | records/s | x floor (time) | floor records/s | floor writes/rec | x SQLite "
      "program | SQLite program records/s | syscalls/rec | anon peak KiB | file peak KiB | "
      "ru_maxrss KiB | final sync ms |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const std::string strace = find_strace();
  int failed = 0;
  for (long n : sizes) {
    const std::string dir = root + "-" + std::to_string(n);
    const std::string trace = root + "-" + std::to_string(n) + ".trace";
    std::vector<double> rates, times, floor_times, sqlite_times;
    std::vector<long> anon, file, rss;
    long long syscalls = -1;
    long floor_writes = 0;
    if (!record_floor(n, dir, trace)) {
      std::fprintf(stderr, "the recording run failed for %ld records\n", n);
      failed = 1;
    }
    auto converter = [&](bool count) {
      if (!make_news(n, dir)) {
        std::fprintf(stderr, "mknews failed for %ld records\n", n);
        return false;
      }
      ::sync();
      const RunResult r = run({CONVFILE_BIN}, dir, count);
      if (r.status != 0) {
        std::fprintf(stderr, "convfile exited with %d for %ld records\n", r.status, n);
        return false;
      }
      if (count) {
        syscalls = r.syscalls;
      } else {
        rates.push_back(static_cast<double>(n) / r.seconds);
        times.push_back(r.seconds);
        anon.push_back(r.anon_kib);
        file.push_back(r.file_kib);
        rss.push_back(r.max_rss_kib);
      }
      return true;
    };
    auto floor = [&] {
      const auto [seconds, writes] = run_floor(n, dir, trace);
      if (seconds < 0) {
        std::fprintf(stderr, "the floor's replay failed for %ld records\n", n);
        return false;
      }
      floor_times.push_back(seconds);
      floor_writes = writes;
      return true;
    };
    auto sqlite = [&] {
      const double seconds = run_sqlite(n, dir);
      if (seconds > 0) sqlite_times.push_back(seconds);
      return true;
    };
    for (int rep = 0; rep < repetitions && failed == 0; ++rep) {
      // The three in turn, starting one further each repetition.
      for (int turn = 0; turn < 3 && failed == 0; ++turn) {
        const int which = (rep + turn) % 3;
        const bool ok = which == 0 ? converter(false) : which == 1 ? floor() : sqlite();
        if (!ok) failed = 1;
      }
    }
    if (failed == 0 && !converter(true)) failed = 1;  // the counted run
    // The final sync, in runs of its own under strace.
    std::vector<double> syncs;
    for (int rep = 0; rep < repetitions && failed == 0 && !strace.empty(); ++rep) {
      if (!make_news(n, dir)) {
        failed = 1;
        break;
      }
      ::sync();
      const std::string log = dir + ".strace";
      const RunResult r = run({strace, "--seccomp-bpf", "-f", "-ttt", "-e",
                               "trace=fsync,exit_group", "-o", log, CONVFILE_BIN},
                              dir, false);
      const double seconds = sync_seconds(log);
      std::filesystem::remove(log);
      if (r.status != 0 || seconds < 0) {
        std::fprintf(stderr, "the traced run for %ld records failed (%d)\n", n, r.status);
        failed = 1;
        break;
      }
      syncs.push_back(seconds);
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove(trace);
    if (failed != 0) break;
    char sync_ms[32] = "n/a";
    if (!syncs.empty()) std::snprintf(sync_ms, sizeof sync_ms, "%.1f", median(syncs) * 1000);
    char per_record[32] = "n/a";
    if (syscalls >= 0) {
      std::snprintf(per_record, sizeof per_record, "%.2f",
                    static_cast<double>(syscalls) / static_cast<double>(n));
    }
    const double nd = static_cast<double>(n);
    const double floor_time = median(floor_times);
    const double sqlite_time = sqlite_times.empty() ? 0 : median(sqlite_times);
    char over_sqlite[32] = "n/a", sqlite_rate[32] = "n/a", floor_over_sqlite[32] = "-";
    if (sqlite_time > 0) {
      std::snprintf(over_sqlite, sizeof over_sqlite, "%.2f", sqlite_time / median(times));
      std::snprintf(sqlite_rate, sizeof sqlite_rate, "%.0f", nd / sqlite_time);
      std::snprintf(floor_over_sqlite, sizeof floor_over_sqlite, "%.2f", sqlite_time / floor_time);
    }
    std::printf("| %ld | %.0f | %.2f | %.0f | %.2f | %s | %s | %s | %ld | %ld | %ld | %s |\n", n,
                median(rates), median(times) / floor_time, nd / floor_time,
                static_cast<double>(floor_writes) / nd, over_sqlite, sqlite_rate, per_record,
                median(anon), median(file), median(rss), sync_ms);
    if (table != nullptr) {
      std::fprintf(table, "Convert\t%ld\tconvfile\t%.0f\t%s\t%s\t-\t%ld\t%ld\n", n, median(rates),
                   over_sqlite, per_record, median(anon), median(file));
      std::fprintf(table, "Convert\t%ld\tfloor\t%.0f\t%s\t%.2f\t-\t-\t-\n", n, nd / floor_time,
                   floor_over_sqlite, static_cast<double>(floor_writes) / nd);
      if (sqlite_time > 0) {
        std::fprintf(table, "Convert\t%ld\tsqlite_program\t%.0f\t1.00\t-\t-\t-\t-\n", n,
                     nd / sqlite_time);
      }
    }
  }
  if (table != nullptr) std::fclose(table);
  std::fflush(stdout);
  return failed;
}
