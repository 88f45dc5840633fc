/*
 * Draws a one-line progress display on standard error and works out its text. step decides whether
 * a redraw is due and prints what line composes from bar, amount and time_left; done wipes the
 * line again. The text functions are static and depend only on their arguments, while the drawing
 * state, drawn_ and last_, is touched by step and done alone.
 */
#include "tools/isamtool/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <utility>

namespace isamtool {

namespace {

constexpr int kWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Before this much work the rate says little.
constexpr double kRateAfterSeconds = 0.5;

std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
  return text;
}

std::string amount(uint64_t value, Progress::Unit unit) {
  return unit == Progress::Unit::kBytes ? megabytes(static_cast<double>(value))
                                        : std::to_string(value);
}

}  // namespace

Progress::Progress(std::string label, uint64_t total, Unit unit)
    : Progress(std::move(label), total, unit, ::isatty(STDERR_FILENO) == 1) {}

Progress::Progress(std::string label, uint64_t total, bool shown)
    : Progress(std::move(label), total, Unit::kItems, shown) {}

Progress::Progress(std::string label, uint64_t total, Unit unit, bool shown)
    : label_(std::move(label)),
      total_(total),
      unit_(unit),
      shown_(shown),
      start_(std::chrono::steady_clock::now()) {}

bool Progress::beside_output() {
  return ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1;
}

// Wipes a bar still on screen when the owner leaves early; after an explicit done() this does
// nothing, because drawn_ is already false.
Progress::~Progress() {
  done();
}

std::string Progress::bar(const std::string &label, uint64_t done, uint64_t total) {
  // 50000 of 150000 fills 50000 * 30 / 150000 = 10 marks. A done above total is held to a full
  // bar, though the numbers after it show it as given, and a total of 0 avoids the division.
  const uint64_t filled = total == 0 ? kWidth : (done > total ? total : done) * kWidth / total;
  std::string s = label + " [";
  s.append(filled, '#');
  s.append(kWidth - filled, '.');
  s += "] " + std::to_string(done) + "/" + std::to_string(total);
  return s;
}

std::string Progress::time_left(double seconds) {
  // The negated test also catches NaN, which fails every comparison.
  if (!(seconds < 1e7)) return "a long time";  // also what no rate gives
  if (!(seconds >= 1)) return "< 1 s";
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and reads "1 min 0 s", not "60
  // s".
  const auto whole = static_cast<uint64_t>(std::llround(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

std::string Progress::line(const std::string &label, uint64_t done, uint64_t total, Unit unit,
                           double seconds) {
  const char *suffix = unit == Unit::kBytes ? " MB" : "";
  std::string s;
  if (total == 0) {
    s = label + " " + amount(done, unit) + suffix;
  } else if (unit == Unit::kItems) {
    s = bar(label, done, total);
  } else {
    // The bar's marks, then the amounts in megabytes.
    s = bar(label, done, total);
    // Searching from the end finds the bar's own bracket even when the label contains "] ", since
    // only digits and a slash follow it.
    s.erase(s.rfind("] ") + 2);
    s += amount(done, unit) + "/" + amount(total, unit) + suffix;
  }
  if (seconds >= kRateAfterSeconds && done > 0) {
    // 50000 of 150000 after 2 seconds is 25000/s, and the 100000 to go give "4 s left". done > 0
    // above keeps the rate from being zero.
    const double rate = static_cast<double>(done) / seconds;
    s += "  " +
         (unit == Unit::kBytes ? megabytes(rate) + " MB"
                               : std::to_string(static_cast<uint64_t>(std::llround(rate)))) +
         "/s";
    if (total > done) s += ", " + time_left(static_cast<double>(total - done) / rate) + " left";
  }
  return s;
}

void Progress::step(uint64_t done) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first step and the one that reaches the total are drawn whatever the time; others wait
  // until 100 ms have passed since the last drawing.
  if (drawn_ && now - last_ < kRedrawEvery && done != total_) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The escape sequence clears what a longer earlier line left to the right.
  std::fprintf(stderr, "\r%s\x1b[K", line(label_, done, total_, unit_, seconds).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::done() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace isamtool
