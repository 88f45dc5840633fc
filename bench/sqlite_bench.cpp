// The engine side by side with SQLite on the same items, in one run:
// conversion (one lookup, insert and commit per record), bulk inserts, point
// lookups, an ordered scan and ranges read from looked-up keys, at 10,000 and
// 100,000 records (and 1,000,000 with --large). Each case reports records per
// second, system calls per
// record (both engines, counted by the kernel; "syscalls_per_rec" is -1 where
// the kernel gives no counter), the engine's platform calls per record, and
// the memory the run took (anonymous, and file pages mapped). A table with the
// ratios to SQLite closes the run.
//
//   sqlite_bench [--large] [--table_out=FILE] [Google Benchmark flags, e.g.
//                --benchmark_filter=Convert]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_data.h"
#include "sqlite_workloads.h"

namespace bench {

Sources::Sources() {
  char path[] = "/tmp/sqlite_bench.XXXXXX";
  if (::mkdtemp(path) == nullptr) die("cannot make", path);
  root_ = path;
}

Sources::~Sources() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Sources &sources() {
  static Sources s;
  return s;
}

std::vector<int32_t> findscan_probes(long n) {
  std::vector<int32_t> probes = shuffled(n, 3);
  probes.resize(static_cast<size_t>(n / 10));
  return probes;
}

namespace {

constexpr int16_t kLargePool = 64;

struct Variant {
  const char *name;
  std::function<Sample(long)> run;
};

struct Workload {
  const char *name;
  const char *reference;  // the variant the others are compared with
  std::vector<Variant> variants;
};

std::vector<Workload> workloads() {
  return {
      {"Convert",
       "sqlite_wal",
       {{"engine", [](long n) { return engine_convert(n, 0); }},
        {"engine_pool64", [](long n) { return engine_convert(n, kLargePool); }},
        {"sqlite_wal", [](long n) { return sqlite_convert(n, "WAL"); }},
        {"sqlite_off", [](long n) { return sqlite_convert(n, "OFF"); }}}},
      {"Insert",
       "sqlite",
       {{"engine", [](long n) { return engine_insert(n, 0); }},
        {"engine_pool64", [](long n) { return engine_insert(n, kLargePool); }},
        {"engine_bulk", [](long n) { return engine_insert(n, 0, true); }},
        {"sqlite", [](long n) { return sqlite_insert(n); }}}},
      {"Lookup",
       "sqlite",
       {{"engine", [](long n) { return engine_lookup(n, 0); }},
        {"engine_pool64", [](long n) { return engine_lookup(n, kLargePool); }},
        {"sqlite", [](long n) { return sqlite_lookup(n); }}}},
      {"Scan",
       "sqlite",
       {{"engine", [](long n) { return engine_scan(n, 0); }},
        {"engine_pool64", [](long n) { return engine_scan(n, kLargePool); }},
        {"sqlite", [](long n) { return sqlite_scan(n); }}}},
      {"FindScan",
       "sqlite",
       {{"engine", [](long n) { return engine_findscan(n, 0); }},
        {"engine_pool64", [](long n) { return engine_findscan(n, kLargePool); }},
        {"sqlite", [](long n) { return sqlite_findscan(n); }}}},
  };
}

void run_case(benchmark::State &state, const std::function<Sample(long)> &run) {
  const long n = state.range(0);
  Sample s;
  for (auto _ : state) {
    s = run(n);
    state.SetIterationTime(s.seconds);
  }
  // System calls are counted in one more run, untimed, once per case: the
  // same work makes the same calls every time.
  // (A case is its registered function, which keeps run, and its size.)
  static std::map<std::pair<const void *, long>, int64_t> counted;
  const std::pair<const void *, long> key{&run, n};
  auto it = counted.find(key);
  if (it == counted.end()) {
    set_counting(true);
    it = counted.emplace(key, run(n).syscalls).first;
    set_counting(false);
  }
  s.syscalls = it->second;
  const double records = static_cast<double>(s.records > 0 ? s.records : n);
  state.counters["rec_per_s"] = records / s.seconds;
  state.counters["syscalls_per_rec"] =
      s.syscalls < 0 ? -1.0 : static_cast<double>(s.syscalls) / records;
  state.counters["plat_calls_per_rec"] = static_cast<double>(s.plat_calls) / records;
  state.counters["anon_KiB"] = static_cast<double>(s.anon_kib);
  state.counters["file_KiB"] = static_cast<double>(s.file_kib);
}

// Console output as usual, then a table of every case with its ratio to the
// workload's SQLite reference at the same size (the median of repetitions);
// the same rows go tab-separated to data_path, when given, for the chart.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter(std::vector<Workload> w, std::string data_path)
      : workloads_(std::move(w)), data_path_(std::move(data_path)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Figures &f = figures_[r.run_name.function_name + "/" + r.run_name.args];
      auto counter = [&r](const char *name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      f.rate.push_back(counter("rec_per_s"));
      f.syscalls.push_back(counter("syscalls_per_rec"));
      f.plat.push_back(counter("plat_calls_per_rec"));
      f.anon.push_back(counter("anon_KiB"));
      f.file.push_back(counter("file_KiB"));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n| workload | records | variant | records/s | x reference | syscalls/rec | "
        "platform calls/rec | anon KiB | file KiB |\n"
        "|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
    if (!data_path_.empty()) {
      data_ = std::fopen(data_path_.c_str(), "w");
      if (data_ == nullptr) {
        std::perror(data_path_.c_str());
      } else {
        std::fputs(
            "workload\trecords\tvariant\trec_per_s\tx_reference\tsyscalls_per_rec\t"
            "plat_calls_per_rec\tanon_KiB\tfile_KiB\n",
            data_);
      }
    }
    for (const Workload &w : workloads_) {
      for (const auto &[key, f] : figures_) {
        (void)f;
        const std::string prefix = std::string(w.name) + "/";
        if (key.rfind(prefix, 0) != 0) continue;
        const std::string rest = key.substr(prefix.size());
        const std::string variant = rest.substr(0, rest.find('/'));
        const std::string size = rest.substr(rest.find('/') + 1);
        if (variant != w.variants.front().name) continue;
        // One block per size, variants in their listed order.
        for (const Variant &v : w.variants) row(w, v.name, size);
      }
    }
    std::fflush(stdout);
    if (data_ != nullptr) {
      std::fclose(data_);
      data_ = nullptr;
      std::printf("\nTable data: %s\n", data_path_.c_str());
    }
  }

 private:
  struct Figures {
    std::vector<double> rate, syscalls, plat, anon, file;
  };

  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  const Figures *find(const Workload &w, const std::string &variant, const std::string &size) {
    auto it = figures_.find(std::string(w.name) + "/" + variant + "/" + size);
    return it == figures_.end() ? nullptr : &it->second;
  }

  void row(const Workload &w, const std::string &variant, const std::string &size) {
    const Figures *f = find(w, variant, size);
    if (f == nullptr) return;
    const Figures *ref = find(w, w.reference, size);
    const double rate = median(f->rate);
    char ratio[32] = "-";
    if (ref != nullptr && median(ref->rate) > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", rate / median(ref->rate));
    }
    const double sys = median(f->syscalls);
    char syscalls[32] = "n/a";
    if (sys >= 0) std::snprintf(syscalls, sizeof syscalls, "%.2f", sys);
    char plat[32] = "-";
    if (variant.rfind("engine", 0) == 0) std::snprintf(plat, sizeof plat, "%.2f", median(f->plat));
    std::printf("| %s | %s | %s | %.0f | %s | %s | %s | %.0f | %.0f |\n", w.name, size.c_str(),
                variant.c_str(), rate, ratio, syscalls, plat, median(f->anon), median(f->file));
    if (data_ != nullptr) {
      std::fprintf(data_, "%s\t%s\t%s\t%.0f\t%s\t%s\t%s\t%.0f\t%.0f\n", w.name, size.c_str(),
                   variant.c_str(), rate, ratio, syscalls, plat, median(f->anon), median(f->file));
    }
  }

  std::vector<Workload> workloads_;
  std::map<std::string, Figures> figures_;
  std::string data_path_;
  FILE *data_ = nullptr;
};

}  // namespace

}  // namespace bench

int main(int argc, char **argv) {
  bool large = false;
  std::string data_path;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      large = true;
    } else if (std::strncmp(argv[i], "--table_out=", 12) == 0) {
      data_path = argv[i] + 12;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  std::vector<long> sizes = {10000, 100000};
  if (large) sizes.push_back(1000000);
  const std::vector<bench::Workload> workloads = bench::workloads();
  for (const bench::Workload &w : workloads) {
    for (const bench::Variant &v : w.variants) {
      auto run = v.run;
      benchmark::RegisterBenchmark((std::string(w.name) + "/" + v.name).c_str(),
                                   [run](benchmark::State &s) { bench::run_case(s, run); })
          ->ArgsProduct({sizes})
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench::TableReporter reporter(workloads, data_path);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
