// Test support: sweeps, the tests that run one case for each point of a
// run (each call failing in turn, a kill before each call, damage at chosen
// bytes), every case in a child process of its own, many side by side.
#ifndef TESTS_SUPPORT_SWEEP_H
#define TESTS_SUPPORT_SWEEP_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The points of a sweep that run, given the kind of each point (say the
// kind of call and the way it fails): all of them, unless the environment
// sets SWEEP_STRIDE to k > 1. Then, counted apart within each kind, every
// k-th point from the offset-th on (offset modulo k), and the first and
// last point of the kind: so every kind runs, and the first and last point
// of the sweep always do. Sweeps over the same points with other settings
// pass other offsets, to share out the points between them.
// The sanitizer builds set SWEEP_STRIDE: there a case costs many times what
// it costs in the plain build, which runs every point.
std::vector<size_t> sweep_points(const std::vector<int> &kinds, size_t offset = 0);
// 0..count-1: a sweep that runs every point whatever the stride.
std::vector<size_t> every_point(size_t count);
// SWEEP_STRIDE, or 1 when unset or not a whole number above 1.
size_t sweep_stride();

struct SweepTally {
  size_t points = 0;  // all points of the sweep
  size_t tried = 0;   // those that ran
  size_t passed = 0;
  std::map<int, size_t> outcomes;     // cases by the outcome they set
  std::vector<std::string> failures;  // "name: problem", in the order they ended
  size_t outcome(int o) const;
};

// Runs run_case(i, outcome) for every i of run (indexes into a sweep of
// `points` points), each in a child process of its own (so each starts
// from the caller's state), at most parallel at a time, each bounded by
// timeout_ms. run_case returns "" or what went wrong, and may set outcome
// (starts at -1) for the tally. The children hand their results back in
// files under base. name(i) names a point in failures.
SweepTally run_sweep(const std::string &base, size_t points, const std::vector<size_t> &run,
                     int parallel, int timeout_ms,
                     const std::function<std::string(size_t, int &)> &run_case,
                     const std::function<std::string(size_t)> &name);

// The test fails with the first `shown` failures of t unless every case
// that ran passed, and at least one ran; with RELIABILITY_FAILURES=<file> set, every failure is
// written there, one a line.
void expect_sweep_passed(const SweepTally &t, size_t shown = 30);

}  // namespace testsupport

#endif
