// A program run as a child for the whole-program benchmarks (convert_bench,
// export_bench, recover_bench): timed from the
// fork to its exit, its memory by kind sampled from /proc/<pid>/status every
// millisecond (the peak of its anonymous memory, heap and stacks: its own;
// and of the file-backed pages mapped into it: the page cache, shared and
// reclaimable), the kernel's peak of the sum (ru_maxrss), and on request its
// system calls from its exec on.
#ifndef BENCH_CHILD_RUN_H
#define BENCH_CHILD_RUN_H

#include <string>
#include <vector>

namespace bench {

struct RunResult {
  int status = -1;  // exit status, or -1
  double seconds = 0;
  long max_rss_kib = 0;
  long anon_kib = 0;  // peak RssAnon
  long file_kib = 0;  // peak RssFile
  long long syscalls = -1;
};

// Runs argv in dir with stdin on /dev/null and stdout on /dev/null (or the
// file out); with count, its system calls are counted. env: "NAME=value"
// settings added to its environment.
RunResult run(const std::vector<std::string> &argv, const std::string &dir, bool count,
              const std::string &out = "/dev/null", const std::vector<std::string> &env = {});

}  // namespace bench

#endif
