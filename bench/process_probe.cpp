/*
 * Reads process figures from the kernel for the benchmarks. The system call counter looks up a
 * tracepoint's id in tracefs and passes it to perf_event_open, handing the caller a descriptor to
 * read and close. Memory sizes come from a single pass over the process's status file in /proc and
 * keep no state between calls.
 */
#include "process_probe.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace bench {

namespace {

// Id of the raw_syscalls:sys_enter tracepoint, or -1.
long syscall_tracepoint_id() {
  // tracefs may be mounted at either place; an unreadable or malformed id file just moves on to
  // the next.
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

int open_syscall_counter(pid_t pid, bool from_exec) {
  const long id = syscall_tracepoint_id();
  if (id < 0) return -1;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<uint64_t>(id);
  // With from_exec the counter stays off until the exec, so a forked child's set-up calls are not
  // counted.
  attr.disabled = from_exec ? 1 : 0;
  attr.enable_on_exec = from_exec ? 1 : 0;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, 0));
}

Resident resident_of(pid_t pid) {
  Resident r;
  char path[64];
  if (pid == 0) {
    std::snprintf(path, sizeof path, "/proc/self/status");
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  }
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // strtol skips the blanks after the label and stops at the unit.
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      r.anon = std::strtol(line + 8, nullptr, 10);
    } else if (std::strncmp(line, "RssFile:", 8) == 0) {
      r.file = std::strtol(line + 8, nullptr, 10);
    }
  }
  std::fclose(f);
  return r;
}

}  // namespace bench
