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

}  // namespace

Resident resident_now() {
  Resident r;
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) r.anon = std::strtol(line + 8, nullptr, 10);
    if (std::strncmp(line, "RssFile:", 8) == 0) r.file = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return r;
}

void MemorySampler::note(const Resident &r) {
  if (r.anon > anon_.load()) anon_.store(r.anon);
  if (r.file > file_.load()) file_.store(r.file);
}

void MemorySampler::start() {
  anon_ = 0;
  file_ = 0;
  note(resident_now());
  running_ = true;
  thread_ = std::thread([this] {
    while (running_.load()) {
      note(resident_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

Resident MemorySampler::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  note(resident_now());
  return Resident{anon_.load(), file_.load()};
}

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
  resident0_ = resident_now();
  memory_.start();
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
  const Resident peak = memory_.stop();
  s.anon_kib = peak.anon > resident0_.anon ? peak.anon - resident0_.anon : 0;
  s.file_kib = peak.file > resident0_.file ? peak.file - resident0_.file : 0;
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
