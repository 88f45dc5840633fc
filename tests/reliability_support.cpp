#include "reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "support/platform_layer.h"
#include "support/process.h"

namespace rel {

namespace {

struct Calls {
  bool trace = false;
  uint64_t seen = 0;
  uint64_t die_before = 0;
  std::vector<PlatOp> kinds;
};

constinit Calls calls;

using testsupport::kill_and_reap;
using testsupport::now_ms;
using testsupport::sleep_ms;

Ended ended_from(int status) {
  Ended e;
  if (WIFEXITED(status)) e.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Sees every counted call before the fault plan and the service below it.
struct Tracer {
  static bool stop(PlatOp op, PlatFaultKind &) {
    ++calls.seen;
    if (calls.die_before != 0 && calls.seen == calls.die_before) ::kill(::getpid(), SIGKILL);
    if (calls.trace) calls.kinds.push_back(op);
    return false;
  }
};

void install_tracer() {
  plat_faults_install();
  testsupport::PlatformLayer<Tracer>::install();
}

[[maybe_unused]] const bool traced_before_main = (install_tracer(), true);

}  // namespace

void calls_restart(bool trace) {
  plat_calls_reset();
  const uint64_t die_before = calls.die_before;
  calls = Calls{};
  calls.trace = trace;
  calls.die_before = die_before;
}

const std::vector<PlatOp> &calls_trace() {
  return calls.kinds;
}

uint64_t calls_seen() {
  return calls.seen;
}

void die_before_call(uint64_t call) {
  calls.die_before = call;
}

std::vector<PlatFaultKind> kinds_for(PlatOp op) {
  if (op == PLAT_OP_READ || op == PLAT_OP_WRITE) {
    return {PLAT_FAULT_ERROR, PLAT_FAULT_SHORT, PLAT_FAULT_SEEK};
  }
  return {PLAT_FAULT_ERROR};
}

const char *op_name(PlatOp op) {
  static const char *const names[] = {"open",  "create", "read",  "write",
                                      "close", "rename", "delete"};
  return op >= 0 && op < PLAT_OP_COUNT ? names[op] : "?";
}

const char *kind_name(PlatFaultKind kind) {
  switch (kind) {
    case PLAT_FAULT_ERROR:
      return "error";
    case PLAT_FAULT_SHORT:
      return "short";
    case PLAT_FAULT_SEEK:
      return "seek";
  }
  return "?";
}

std::string Ended::describe() const {
  if (timed_out) return "timed out";
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exit_status);
}

pid_t start_child(const std::function<int()> &body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  return pid;
}

Ended wait_child(pid_t pid, int timeout_ms) {
  if (pid < 0) return Ended{};
  const long long deadline = now_ms() + timeout_ms;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return ended_from(status);
    if (done < 0 && errno != EINTR) return Ended{};
    if (now_ms() >= deadline) {
      kill_and_reap(pid);
      Ended e;
      e.timed_out = true;
      return e;
    }
    sleep_ms(1);
  }
}

Ended run_child(const std::function<int()> &body, int timeout_ms) {
  return wait_child(start_child(body), timeout_ms);
}

void run_jobs(size_t count, int parallel, int timeout_ms, const std::function<int(size_t)> &job,
              const std::function<void(size_t, const Ended &)> &done) {
  struct Running {
    size_t index;
    long long deadline;
  };
  std::map<pid_t, Running> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    while (next < count && static_cast<int>(running.size()) < parallel) {
      const size_t i = next++;
      const pid_t pid = start_child([&job, i] { return job(i); });
      if (pid < 0) {
        done(i, Ended{});
        continue;
      }
      running[pid] = Running{i, now_ms() + timeout_ms};
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const size_t i = it->second.index;
      running.erase(it);
      done(i, ended_from(status));
      continue;
    }
    const long long now = now_ms();
    for (auto it = running.begin(); it != running.end();) {
      if (now < it->second.deadline) {
        ++it;
        continue;
      }
      kill_and_reap(it->first);
      Ended e;
      e.timed_out = true;
      const size_t i = it->second.index;
      it = running.erase(it);
      done(i, e);
    }
    sleep_ms(1);
  }
}

void redirect_stdio(const std::string &out_path, const std::string &err_path) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(120);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(in);
  ::close(out);
  ::close(err);
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void copy_files(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  for (const std::string &name : list_files(from)) {
    std::filesystem::copy_file(from + "/" + name, to + "/" + name,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::vector<std::string> list_files(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string sanitizer_report(const std::string &err) {
  for (const char *mark : {"Sanitizer", "runtime error:"}) {
    const size_t at = err.find(mark);
    if (at != std::string::npos) return err.substr(at > 200 ? at - 200 : 0, 600);
  }
  return "";
}

}  // namespace rel
