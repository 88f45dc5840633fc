// A progress bar for long work: what is done out of the total, with the
// rate and an estimate of the time left, redrawn on one line of standard
// error when that is a terminal, and nothing at all when it is not (so logs
// and pipes carry only the reports).
//
//   load [##########....................] 50000/150000  41230/s, 3 s left
//   checking dump.json [###.....] 40.1/175.0 MB  60.2 MB/s, 2 s left
//
// The rate and the time left show once the work has run half a second; a
// total of 0 means it is not known (input from a pipe): then the bar is
// left out, and the time left.
#ifndef TOOLS_ISAMTOOL_PROGRESS_H
#define TOOLS_ISAMTOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace isamtool {

class Progress {
 public:
  enum class Unit { kItems, kBytes };

  // `shown` false draws nothing; by default it follows whether standard
  // error is a terminal.
  Progress(std::string label, uint64_t total, Unit unit = Unit::kItems);
  Progress(std::string label, uint64_t total, bool shown);
  Progress(std::string label, uint64_t total, Unit unit, bool shown);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // For a command whose output is lines of its own: true when standard
  // error is a terminal and standard output is not, so that a bar never
  // comes between the lines a user reads.
  static bool beside_output();

  void step(uint64_t done);
  // Clears the bar's line.
  void done();

  // The bar alone, e.g. "load [#####.....] 50/100".
  static std::string bar(const std::string &label, uint64_t done, uint64_t total);
  // The whole line for `done` of `total` after `seconds` of work.
  static std::string line(const std::string &label, uint64_t done, uint64_t total, Unit unit,
                          double seconds);
  // A time to go, in words a person reads at a glance: "< 1 s", "42 s",
  // "3 min 5 s", "2 h 10 min".
  static std::string time_left(double seconds);

 private:
  std::string label_;
  uint64_t total_;
  Unit unit_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace isamtool

#endif
