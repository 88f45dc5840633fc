// B-tree index: insertion, exact search and a full scan in key order, on a
// text index shaped like the news index (9-byte keys, order 7, 244-byte
// nodes) with the default page pool of five entries per index.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/flen3.h"

namespace {

constexpr int16_t kKeyLength = 9;
constexpr int16_t kTextKind = 1;
// The key and kind constants shape the file that flen_create makes, while the order is set
// separately through bt_order.
constexpr int16_t kOrder = 7;

// A scratch directory for the index files, removed at exit.
const std::string &scratch_dir() {
  static const std::string dir = [] {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array. The static
    // runs this once and every index shares the directory.
    char name[] = "/tmp/btree_bench.XXXXXX";
    const char *made = mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

// Distinct 9-byte text keys in random order.
std::vector<std::string> make_keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char key[32];
    // 7 shares no factor with 100000000, so keys repeat only after that many items: i = 0 gives
    // K00000003, i = 1 gives K00000010. The text fills all 9 bytes of the key.
    std::snprintf(key, sizeof key, "K%08d", (i * 7 + 3) % 100000000);
    keys.emplace_back(key, kKeyLength);
  }
  // A fixed seed gives the same insertion order in every run, which keeps timings comparable.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

class Index {
 public:
  explicit Index(const std::string &name) : path_(scratch_dir() + "/" + name) {
    std::remove(path_.c_str());
    // bt_order takes no file handle, so it is called before flen_create builds the index.
    bt_order(kOrder);
    if (flen_create(path_.c_str(), kKeyLength, kTextKind, 0, 10) != 0) std::abort();
    file_ = flen_open(path_.c_str(), 0);
    if (file_ == nullptr) std::abort();
  }
  ~Index() {
    flen_close(file_);
    std::remove(path_.c_str());
  }
  // The destructor closes file_ and deletes the path, so a copy would close the same handle twice.
  Index(const Index &) = delete;
  Index &operator=(const Index &) = delete;
  BtIndex *ix() { return file_; }

  void fill(const std::vector<std::string> &keys) {
    int32_t record = 1;
    for (const std::string &k : keys) {
      // Records are numbered from 1 in insertion order, and bt_insert must hand back the number it
      // was given; anything else aborts the run.
      if (bt_insert(file_, k.data(), record) != record) std::abort();
      ++record;
    }
  }

 private:
  std::string path_;
  FlenFile *file_ = nullptr;
};

void BM_Insert(benchmark::State &state) {
  const std::vector<std::string> keys = make_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Index index("insert.nx");
      state.ResumeTiming();
      index.fill(keys);
      // Pausing inside the block keeps the destructor's close and file removal out of the timing,
      // as the pause above does for creation.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Find(benchmark::State &state) {
  const std::vector<std::string> keys = make_keys(static_cast<int>(state.range(0)));
  Index index("find.nx");
  index.fill(keys);
  std::vector<std::string> probes = keys;
  // Another seed makes the lookup order differ from the insertion order. Every probe is a stored
  // key, so only successful searches are measured.
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bt_find(index.ix(), probes[i].data()));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullScan(benchmark::State &state) {
  const std::vector<std::string> keys = make_keys(static_cast<int>(state.range(0)));
  Index index("scan.nx");
  index.fill(keys);
  char out[kKeyLength];
  for (auto _ : state) {
    int32_t previous = bt_first(index.ix(), out);
    int64_t seen = 1;
    for (;;) {
      const int32_t r = bt_next(index.ix(), out);
      // The scan ends when bt_next repeats the last record number or returns a negative one.
      // Counting starts at 1 for bt_first's key, so 1000 keys take 999 successful steps.
      if (r == previous || r < 0) break;
      previous = r;
      ++seen;
    }
    if (seen != state.range(0)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Insert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FullScan)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // rmdir removes only an empty directory, so this relies on each Index having deleted its file.
  rmdir(scratch_dir().c_str());
  return 0;
}
