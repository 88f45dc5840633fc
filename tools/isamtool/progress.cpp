/*
 * Draws a bar over itself on standard error as step() is called, and wipes it in done() or on
 * destruction. The drawn_ flag ties them together: it is set by a drawing and cleared by a wipe,
 * so wiping twice or without a drawing writes nothing.
 */
#include "tools/isamtool/progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace isamtool {

namespace {

constexpr int kWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(std::string label, uint64_t total)
    : Progress(std::move(label), total, ::isatty(STDERR_FILENO) == 1) {}

Progress::Progress(std::string label, uint64_t total, bool shown)
    : label_(std::move(label)), total_(total), shown_(shown) {}

Progress::~Progress() {
  done();
}

std::string Progress::bar(const std::string &label, uint64_t done, uint64_t total) {
  // A total of 0 gives a full bar instead of a division by zero, and done is capped so that the
  // subtraction below cannot wrap. 50 of 100 fills 15 of the 30 places.
  const uint64_t filled = total == 0 ? kWidth : (done > total ? total : done) * kWidth / total;
  std::string s = label + " [";
  s.append(filled, '#');
  s.append(kWidth - filled, '.');
  s += "] " + std::to_string(done) + "/" + std::to_string(total);
  return s;
}

void Progress::step(uint64_t done) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first step and the one that reaches the total skip the time limit.
  if (drawn_ && now - last_ < kRedrawEvery && done != total_) return;
  last_ = now;
  std::fprintf(stderr, "\r%s\x1b[K", bar(label_, done, total_).c_str());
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
