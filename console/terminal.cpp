// Terminal device control with termios and ANSI sequences.
#include "console/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace console::term {

namespace {

constexpr int kIn = STDIN_FILENO;
constexpr int kOut = STDOUT_FILENO;
constexpr int kExtendedKey = 0x100;

// Written by enter(), read by restore(), which may run in a signal handler.
volatile sig_atomic_t entered = 0;
// The terminal device whose modes were changed (standard input when it is
// the keyboard, else standard output), and its modes before.
volatile sig_atomic_t raw_fd = -1;
struct termios saved_modes;
volatile sig_atomic_t cursor_row = 0;
volatile sig_atomic_t cursor_column = 0;
// Sequence that leaves the terminal in its usual state: default rendition,
// cursor shown.
constexpr char kReset[] = "\x1b[0m\x1b[?25h";
// Cancels an escape sequence that an interrupted write left half done.
constexpr char kCancel[] = "\x18";

void write_raw(const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(kOut, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// Decimal digits of a small non-negative number, without the C library
// (restore() runs in signal handlers).
size_t put_number(char *out, int value) {
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Cursor to where the program left it, then to a fresh line if needed.
void write_cursor_home() {
  char text[40];
  size_t n = 0;
  text[n++] = '\x1b';
  text[n++] = '[';
  n += put_number(text + n, cursor_row + 1);
  text[n++] = ';';
  n += put_number(text + n, cursor_column + 1);
  text[n++] = 'H';
  if (cursor_column != 0) {
    text[n++] = '\r';
    text[n++] = '\n';
  }
  write_raw(text, n);
}

// What puts back the cells under the open windows: two buffers, so that
// the main flow fills one while a handler may read the other; `undo` names
// the one in force (-1: none).
std::string undo_buffers[2];
volatile sig_atomic_t undo = -1;

void at_exit() {
  restore();
}

}  // namespace

bool output_is_terminal() {
  return ::isatty(kOut) == 1;
}
bool input_is_terminal() {
  return ::isatty(kIn) == 1;
}

bool size(int &rows, int &columns) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (::ioctl(kOut, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  rows = ws.ws_row;
  columns = ws.ws_col;
  return true;
}

void note_cursor(int row, int column) {
  cursor_row = row < 0 ? 0 : row;
  cursor_column = column < 0 ? 0 : column;
}

void enter(bool keyboard) {
  if (entered) return;
  // Without a keyboard the terminal still must not echo what is typed into
  // it, or the screen would no longer match the shadow.
  const int fd = keyboard ? kIn : kOut;
  if (::tcgetattr(fd, &saved_modes) == 0) {
    struct termios raw = saved_modes;
    // One key at a time, no echo (the screen shows only what the program
    // writes), Enter as carriage return as on a PC. Ctrl-C still signals.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSAFLUSH, &raw) == 0) raw_fd = fd;
  }
  entered = 1;
  std::atexit(at_exit);
}

void set_undo(const std::string &sequence) {
  if (sequence.empty()) {
    undo = -1;
    return;
  }
  const int next = undo == 0 ? 1 : 0;
  undo_buffers[next] = sequence;
  std::atomic_signal_fence(std::memory_order_release);
  undo = next;
}

void restore() {
  if (!entered) return;
  entered = 0;
  write_raw(kCancel, sizeof kCancel - 1);
  const int in_force = undo;
  if (in_force >= 0) {
    write_raw(undo_buffers[in_force].data(), undo_buffers[in_force].size());
    undo = -1;
  }
  write_raw(kReset, sizeof kReset - 1);
  write_cursor_home();
  if (raw_fd >= 0) {
    ::tcsetattr(raw_fd, TCSAFLUSH, &saved_modes);
    raw_fd = -1;
  }
}

void write_all(const char *data, size_t length) {
  write_raw(data, length);
}

void discard_input() {
  ::tcflush(kIn, TCIFLUSH);
  // Bytes already handed over by the terminal driver are drained as well.
  char buffer[64];
  struct pollfd p = {kIn, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    if (::read(kIn, buffer, sizeof buffer) <= 0) break;
  }
}

int read_key(long timeout_ms) {
  struct pollfd p = {kIn, POLLIN, 0};
  const int wait = timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms);
  const int ready = ::poll(&p, 1, wait);
  if (ready < 0) return errno == EINTR ? kInterrupted : kInputGone;
  if (ready == 0) return kTimedOut;
  if ((p.revents & POLLIN) == 0) return kInputGone;
  unsigned char buffer[16];
  ssize_t n;
  do {
    n = ::read(kIn, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return kInputGone;
  // An escape sequence (a cursor or function key) arrives in one piece.
  if (n > 1 && buffer[0] == 0x1B) return kExtendedKey + buffer[n - 1];
  return buffer[0];
}

}  // namespace console::term
