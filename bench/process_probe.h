// What the kernel tells the benchmarks about a process: a counter of its
// system calls (the raw_syscalls:sys_enter tracepoint, where the kernel
// allows it) and its resident memory by kind.
#ifndef BENCH_PROCESS_PROBE_H
#define BENCH_PROCESS_PROBE_H

#include <sys/types.h>

namespace bench {

// A perf counter of pid's system calls (pid 0: the calling thread), counting
// from now on, or with from_exec from pid's next exec on; its descriptor
// reads as one uint64_t. -1 when the kernel gives no such counter here.
int open_syscall_counter(pid_t pid, bool from_exec);

// Resident memory by kind (RssAnon, RssFile of /proc/<pid>/status), in KiB.
struct Resident {
  long anon = 0;
  long file = 0;
};
// Of pid, or of this process for pid 0; zeros when it cannot be read.
Resident resident_of(pid_t pid);

}  // namespace bench

#endif
