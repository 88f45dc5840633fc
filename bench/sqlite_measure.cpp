#include "sqlite_measure.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/platform_faults.h"

namespace bench {

void MemorySampler::note(const Resident &r) {
  if (r.anon > anon_.load()) anon_.store(r.anon);
  if (r.file > file_.load()) file_.store(r.file);
}

void MemorySampler::start() {
  anon_ = 0;
  file_ = 0;
  note(resident_of(0));
  running_ = true;
  thread_ = std::thread([this] {
    while (running_.load()) {
      note(resident_of(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

Resident MemorySampler::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  note(resident_of(0));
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
  fd_ = open_syscall_counter(0, false);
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
  resident0_ = resident_of(0);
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
