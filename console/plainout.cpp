// Plain mode's held standard output.
//
// The text is held in one static buffer: [0, held) is text, of which
// [0, sent) has been written out already. The main flow only appends (the
// text first, then `held`) and writes out; a signal handler writes out
// [sent, held). Every write of a write-out runs with the signals shut, so
// the handler never runs while `sent` lags behind what the kernel took.
//
// A pipe, FIFO or socket has a reader that may stop reading: there a
// write-out waits for room with the signals open and then writes at most
// what fits without blocking, so a stalled reader cannot keep a signal from
// ending the process. Anything else (a file, /dev/null) takes the whole text
// at once: one write with the signals shut once.
#include "console/plainout.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace console::plain {

namespace {

constexpr int kOut = STDOUT_FILENO;
constexpr long long kFlushMs = 100;
constexpr size_t kRoom = 64 * 1024;

char buffer[kRoom];
volatile sig_atomic_t held = 0;
volatile sig_atomic_t sent = 0;
long long flushed_ms = -1;  // when the last write-out was; -1 never
bool exit_hook = false;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes [sent, held) from a handler, or with the signals shut.
void write_rest() {
  while (sent < held) {
    const ssize_t n = ::write(kOut, buffer + sent, static_cast<size_t>(held - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sent = held;  // standard output is gone: the text has nowhere to go
      break;
    }
    sent = sent + static_cast<sig_atomic_t>(n);
  }
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits until standard output takes a write without blocking; false when it
// never will.
bool wait_for_room() {
  struct pollfd p = {kOut, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, -1);
    if (ready > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Whether standard output is a pipe, FIFO or socket, found at the first
// write-out; one that cannot be told counts as one.
bool output_is_stream() {
  static int stream = -1;
  if (stream < 0) {
    struct stat st;
    stream = ::fstat(kOut, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? 1 : 0;
  }
  return stream == 1;
}

// Writes [sent, held) with as few writes as the output takes, the signals
// shut once. Stops early only when the output would block (EAGAIN), for
// the stepped way to finish.
void write_at_once(const sigset_t &ending) {
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  while (sent < held) {
    const ssize_t n = ::write(kOut, buffer + sent, static_cast<size_t>(held - sent));
    if (n > 0) {
      sent = sent + static_cast<sig_atomic_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      sent = held;  // standard output is gone: the text has nowhere to go
    }
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void write_out() {
  const sigset_t ending = ending_signals();
  if (sent < held && !output_is_stream()) write_at_once(ending);
  while (sent < held) {
    if (!wait_for_room()) {
      sent = held;
      break;
    }
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    // A pipe with room takes PIPE_BUF bytes whole; a file takes any amount.
    const size_t step = std::min<size_t>(static_cast<size_t>(held - sent), PIPE_BUF);
    ssize_t n;
    do {
      n = ::write(kOut, buffer + sent, step);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      sent = sent + static_cast<sig_atomic_t>(n);
    } else if (errno != EAGAIN) {
      sent = held;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  held = 0;
  sent = 0;
}

}  // namespace

void write(const char *data, size_t length) {
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(flush);
  }
  // A text goes in whole where it can, so a handler never writes half a line.
  if (length > kRoom - static_cast<size_t>(held)) write_out();
  while (length > 0) {
    if (static_cast<size_t>(held) == kRoom) write_out();
    const size_t take = std::min(length, kRoom - static_cast<size_t>(held));
    std::memcpy(buffer + held, data, take);
    std::atomic_signal_fence(std::memory_order_release);
    held = held + static_cast<sig_atomic_t>(take);
    data += take;
    length -= take;
  }
  const long long now = now_ms();
  if (flushed_ms < 0 || now - flushed_ms >= kFlushMs) {
    write_out();
    flushed_ms = now;
  }
}

void flush() {
  write_out();
}

void flush_from_signal() {
  write_rest();
}

}  // namespace console::plain
