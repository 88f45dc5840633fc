// Measuring one workload run, the same way for the engine and for SQLite:
// wall time, system calls made by this thread (a perf tracepoint counter,
// where the kernel allows it), the platform layer's own call count, and the
// memory the run took, in two kinds: anonymous memory (heap, stacks: ours
// alone) and file-backed pages mapped into the process (the page cache, shared
// with every other reader and reclaimable), each the peak during the run above
// the size at its start.
#ifndef BENCH_SQLITE_MEASURE_H
#define BENCH_SQLITE_MEASURE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "process_probe.h"

namespace bench {

struct Sample {
  double seconds = 0;
  long records = 0;       // records the run handled, when not the store's size
  int64_t syscalls = -1;  // -1: the kernel gives no syscall counter here
  int64_t plat_calls = 0;
  long anon_kib = 0;  // peak anonymous resident memory added by the run
  long file_kib = 0;  // peak file-backed resident pages added by the run
};

// Whether Meters made from now on count system calls. Counting slows every
// system call down, so runs are timed with it off and counted in a run of
// their own.
void set_counting(bool on);

// Counts the system calls this thread makes (raw_syscalls:sys_enter), or
// reports that it cannot (also while counting is off).
class SyscallCounter {
 public:
  SyscallCounter();
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter &) = delete;
  SyscallCounter &operator=(const SyscallCounter &) = delete;
  bool available() const { return fd_ >= 0; }
  int64_t read() const;

 private:
  int fd_ = -1;
};

// The peaks of both kinds while it runs: a thread of its own reads them
// every millisecond (the kernel keeps a peak of the total only). Its reads are
// not counted as the measured thread's system calls.
class MemorySampler {
 public:
  void start();
  Resident stop();  // the peaks, the last reading included

 private:
  void note(const Resident &r);
  std::atomic<bool> running_{false};
  std::atomic<long> anon_{0}, file_{0};
  std::thread thread_;
};

// Brackets one run: start() just before it, stop() just after.
class Meter {
 public:
  void start();
  Sample stop();

 private:
  SyscallCounter counter_;
  MemorySampler memory_;
  Resident resident0_;
  std::chrono::steady_clock::time_point t0_;
  int64_t syscalls0_ = 0;
  uint32_t plat0_ = 0;
};

// A fresh, empty scratch directory for one run, removed by the destructor;
// the working directory is moved into it meanwhile (the engine opens
// databases by plain names).
class ScratchDir {
 public:
  explicit ScratchDir(const char *tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const char *path() const { return path_; }

 private:
  char path_[256];
  char previous_[4096];
};

// Stops the benchmark program with a message: a workload that fails
// measures nothing worth reporting.
[[noreturn]] void die(const char *what, const char *detail);

}  // namespace bench

#endif
