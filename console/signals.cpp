// The handler of the ending signals; it uses async-signal-safe calls only.
#include "console/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "console/console.h"
#include "console/plainout.h"
#include "console/terminal.h"

namespace console::signals {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool installed = false;

// The note, in a buffer of its own: the handler reads it without a lock.
// `note_length` 0 while it is being changed.
char note[CON_STOP_NOTE_MAX + 1];
volatile sig_atomic_t note_length = 0;

void write_err(const char *text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void write_note(int sig) {
  const size_t length = static_cast<size_t>(note_length);
  if (length == 0) return;
  const char *what = sig == SIGINT    ? "Interrupted: "
                     : sig == SIGTERM ? "Terminated: "
                                      : "Hung up: ";
  write_err(what, std::strlen(what));
  write_err(note, length);
  write_err("\n", 1);
}

void on_signal(int sig) {
  const int saved_errno = errno;
  plain::flush_from_signal();
  term::restore();
  write_note(sig);
  // Die of the same signal once the handler returns (it is held until then).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

void install() {
  if (installed) return;
  installed = true;
  for (int sig : kSignals) {
    struct sigaction before;
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

namespace {

volatile sig_atomic_t resized = 0;

void on_resize(int) {
  resized = 1;
}

}  // namespace

void watch_resize() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_resize;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait for a key ends, so the screen is drawn afresh.
  ::sigaction(SIGWINCH, &sa, nullptr);
}

bool take_resize() {
  if (resized == 0) return false;
  resized = 0;
  return true;
}

void set_note(const char *text) {
  note_length = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (text == nullptr) return;
  const size_t length = std::min(std::strlen(text), sizeof note - 1);
  std::memcpy(note, text, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  note_length = static_cast<sig_atomic_t>(length);
}

}  // namespace console::signals
