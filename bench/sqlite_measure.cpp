#include "sqlite_measure.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/platform_faults.h"

namespace bench {

namespace {

// Id of the raw_syscalls:sys_enter tracepoint, or -1.
long syscall_tracepoint_id() {
  for (const char *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) continue;
    long id = -1;
    if (std::fscanf(f, "%ld", &id) != 1) id = -1;
    std::fclose(f);
    if (id >= 0) return id;
  }
  return -1;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0.
long status_kib(const char *field) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long value = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Starts a new peak: the kernel sets the high-water mark to the current
// resident size.
void reset_peak() {
  FILE *f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

}  // namespace

namespace {
bool counting = false;
}  // namespace

void set_counting(bool on) {
  counting = on;
}

SyscallCounter::SyscallCounter() {
  // The kernel's tracepoint adds to the cost of every system call while it
  // counts, so timed runs go without it.
  if (!counting) return;
  const long id = syscall_tracepoint_id();
  if (id < 0) return;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<uint64_t>(id);
  attr.disabled = 0;
  attr.exclude_kernel = 0;
  fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

SyscallCounter::~SyscallCounter() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t SyscallCounter::read() const {
  if (fd_ < 0) return -1;
  uint64_t value = 0;
  if (::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
  return static_cast<int64_t>(value);
}

void Meter::start() {
  // What earlier runs left for the kernel to write out would otherwise be
  // written while this one runs, and slow it by as much as a third.
  ::sync();
  rss0_kib_ = status_kib("VmRSS");
  reset_peak();
  plat0_ = plat_calls_total();
  syscalls0_ = counter_.read();
  t0_ = std::chrono::steady_clock::now();
}

Sample Meter::stop() {
  const auto t1 = std::chrono::steady_clock::now();
  const int64_t syscalls1 = counter_.read();
  Sample s;
  s.seconds = std::chrono::duration<double>(t1 - t0_).count();
  // The counter's own read() between the two readings is not the run's.
  s.syscalls = (syscalls0_ < 0 || syscalls1 < 0) ? -1 : syscalls1 - syscalls0_ - 1;
  s.plat_calls = static_cast<int64_t>(plat_calls_total() - plat0_);
  const long peak = status_kib("VmHWM");
  s.memory_kib = peak > rss0_kib_ ? peak - rss0_kib_ : 0;
  return s;
}

ScratchDir::ScratchDir(const char *tag) {
  const std::string base = std::filesystem::temp_directory_path().string();
  std::snprintf(path_, sizeof path_, "%s/%s.XXXXXX", base.c_str(), tag);
  if (::mkdtemp(path_) == nullptr) die("cannot make a scratch directory", path_);
  if (::getcwd(previous_, sizeof previous_) == nullptr) die("getcwd", "");
  if (::chdir(path_) != 0) die("cannot enter", path_);
}

ScratchDir::~ScratchDir() {
  if (::chdir(previous_) != 0) std::perror(previous_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void die(const char *what, const char *detail) {
  std::fprintf(stderr, "sqlite_bench: %s %s\n", what, detail);
  std::exit(1);
}

}  // namespace bench
