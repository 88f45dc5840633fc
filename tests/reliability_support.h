// Support for the reliability sweeps: a record of the platform calls a run
// makes, a way to make a run die at a chosen call, the points of a sweep
// over a run's calls, and file helpers. (The children the sweeps run their
// cases in are support/process.h's and support/sweep.h's.)
//
// The record and the dying are done by a table of operations wrapped around
// the platform's (above the fault plan), put in place before main, so the
// engine and the converter run exactly as built.
#ifndef TESTS_RELIABILITY_SUPPORT_H
#define TESTS_RELIABILITY_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/platform_faults.h"
#include "support/process.h"
#include "support/tempdir.h"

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

// ---- points of the sweeps ----

// A call failing one way: a point of a fault sweep.
struct FaultPoint {
  uint64_t call;  // counted from 1
  PlatOp op;
  PlatFaultKind kind;
  std::string describe() const;  // "call 12 (write, short)"
};
// Every call of a traced run (one byte per call kind) failing in each way
// that means something for it, in the order of the calls.
std::vector<FaultPoint> fault_points(const std::string &trace);
// The points of a fault sweep that run (testsupport::sweep_points, each
// kind of call failing each way being a kind of point; offset as there).
std::vector<size_t> fault_points_run(const std::vector<FaultPoint> &points, size_t offset = 0);
// The kind of each point of a sweep with a point per call of a traced run.
std::vector<int> call_kinds(const std::string &trace);

// ---- child processes ----

// The runner of child processes (support/process.h), under the names the
// sweeps use.
using testsupport::Ended;
using testsupport::redirect_stdio;
using testsupport::run_child;
using testsupport::run_jobs;
using testsupport::start_child;
using testsupport::wait_child;

// ---- files ----

std::vector<uint8_t> read_bytes(const std::string &path);
using testsupport::read_text;
using testsupport::write_text;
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
