// Support for the reliability sweeps: child processes bounded in time, many
// of them side by side, a record of the platform calls a run makes, and a
// way to make a run die at a chosen call.
//
// The record and the dying are done by a table of operations wrapped around
// the platform's (above the fault plan), put in place before main, so the
// engine and the converter run exactly as built.
#ifndef TESTS_RELIABILITY_SUPPORT_H
#define TESTS_RELIABILITY_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/platform_faults.h"

namespace rel {

// ---- calls of the platform's file services ----

// Forgets the calls seen so far and starts counting (and, when trace is
// set, keeping the kind of every call) from 1 again. Also resets the
// platform's own counters and fault plan, so that both count alike.
void calls_restart(bool trace);
// The kinds of the calls seen since calls_restart(true), in order.
const std::vector<PlatOp> &calls_trace();
uint64_t calls_seen();
// The process kills itself with SIGKILL just before the given call (counted
// from the last calls_restart, which keeps this setting) would run; 0 =
// never.
void die_before_call(uint64_t call);

// The failure kinds that mean something for a call of this kind: every kind
// for a transfer, an error for the rest.
std::vector<PlatFaultKind> kinds_for(PlatOp op);
const char *op_name(PlatOp op);
const char *kind_name(PlatFaultKind kind);

// ---- child processes ----

struct Ended {
  bool timed_out = false;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  std::string describe() const;
};

// Runs body in a forked child (stdout and stderr flushed first) and waits
// at most timeout_ms for it; a child still running then is killed. The
// child ends with _exit(body()) unless body ends the process itself.
Ended run_child(const std::function<int()> &body, int timeout_ms);

// Starts body in a forked child without waiting; -1 when fork fails.
pid_t start_child(const std::function<int()> &body);
// Waits for a started child for at most timeout_ms, killing it after that.
Ended wait_child(pid_t pid, int timeout_ms);

// Runs job(i) for i in 0..count-1, each in its own child process (so each
// starts from the engine state of the caller), at most parallel at a time,
// each bounded by timeout_ms. done(i, ended) is called in the caller as
// each one ends.
void run_jobs(size_t count, int parallel, int timeout_ms, const std::function<int(size_t)> &job,
              const std::function<void(size_t, const Ended &)> &done);

// Points standard input at /dev/null and standard output and error at the
// named files (created or emptied).
void redirect_stdio(const std::string &out_path, const std::string &err_path);

// ---- files ----

std::vector<uint8_t> read_bytes(const std::string &path);
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
bool exists(const std::string &path);
// Copies every regular file of from into to (created when missing).
void copy_files(const std::string &from, const std::string &to);
void remove_tree(const std::string &path);
// Names of the regular files in dir, sorted.
std::vector<std::string> list_files(const std::string &dir);

// Text a sanitizer writes when it reports a fault, or "".
std::string sanitizer_report(const std::string &err);

}  // namespace rel

#endif
