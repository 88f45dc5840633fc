/*
 * Numbers the platform calls a process makes, kills the process ahead of a chosen one on request,
 * and turns a recorded trace into the points of a fault sweep. A tracer put over the fault plan
 * before main updates one process-wide record, which calls_restart clears and the accessors read.
 * A trace is a string with one byte per call kind, expanded by fault_points into one point per
 * call and way of failing. The rest are file helpers for the sweeps' directories.
 */
#include "reliability_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/platform_layer.h"
#include "support/process.h"
#include "support/sweep.h"

namespace rel {

namespace {

struct Calls {
  bool trace = false;
  uint64_t seen = 0;
  uint64_t die_before = 0;
  std::vector<PlatOp> kinds;
};

// Must be initialised at compile time: the tracer goes in during dynamic initialisation, and calls
// counted that early would be lost if this were constructed later.
constinit Calls calls;

// Sees every counted call before the fault plan and the service below it.
struct Tracer {
  static bool stop(PlatOp op, PlatFaultKind &) {
    ++calls.seen;
    // The count has already gone up, so with die_before 3 two calls go through and the process
    // dies on entering the third. SIGKILL runs no handlers or destructors.
    if (calls.die_before != 0 && calls.seen == calls.die_before) ::kill(::getpid(), SIGKILL);
    if (calls.trace) calls.kinds.push_back(op);
    return false;
  }
};

void install_tracer() {
  // The fault plan goes in first so that the tracer lies above it and also counts the calls the
  // plan makes fail.
  plat_faults_install();
  testsupport::PlatformLayer<Tracer>::install();
}

[[maybe_unused]] const bool traced_before_main = (install_tracer(), true);

}  // namespace

void calls_restart(bool trace) {
  plat_calls_reset();
  // Saved because the reset below clears the whole record.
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
  static const char *const names[] = {"open",   "create", "read",       "write", "close", "rename",
                                      "delete", "sync",   "attributes", "list",  "folder"};
  static_assert(std::size(names) == PLAT_OP_COUNT);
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

std::string FaultPoint::describe() const {
  return "call " + std::to_string(call) + " (" + op_name(op) + ", " + kind_name(kind) + ")";
}

std::vector<FaultPoint> fault_points(const std::string &trace) {
  std::vector<FaultPoint> points;
  // Calls are numbered from 1, as the tracer counts them: a trace of open, read gives (1, error),
  // (2, error), (2, short) and (2, seek).
  for (size_t i = 0; i < trace.size(); ++i) {
    const auto op = static_cast<PlatOp>(trace[i]);
    for (PlatFaultKind kind : kinds_for(op)) points.push_back({i + 1, op, kind});
  }
  return points;
}

std::vector<size_t> fault_points_run(const std::vector<FaultPoint> &points, size_t offset) {
  std::vector<int> kinds;
  // Each pair gets its own number as long as failure kinds stay below 8.
  for (const FaultPoint &p : points) kinds.push_back(p.op * 8 + p.kind);
  return testsupport::sweep_points(kinds, offset);
}

std::vector<int> call_kinds(const std::string &trace) {
  return std::vector<int>(trace.begin(), trace.end());
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
