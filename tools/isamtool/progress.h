// A progress bar for long work: records done out of the total, redrawn on
// one line of standard error when that is a terminal, and nothing at all
// when it is not (so logs and pipes carry only the reports).
#ifndef TOOLS_ISAMTOOL_PROGRESS_H
#define TOOLS_ISAMTOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace isamtool {

class Progress {
 public:
  // `shown` false draws nothing; by default it follows whether standard
  // error is a terminal.
  Progress(std::string label, uint64_t total);
  Progress(std::string label, uint64_t total, bool shown);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void step(uint64_t done);
  // Clears the bar's line.
  void done();

  // The bar as drawn for `done` of `total`, e.g. "load [#####.....] 50/100".
  static std::string bar(const std::string &label, uint64_t done, uint64_t total);

 private:
  std::string label_;
  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace isamtool

#endif
