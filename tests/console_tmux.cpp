/*
 * Runs a command in a detached tmux session of a chosen size so that tests can see what a real
 * terminal would show. The constructor writes a config file and starts a private server; later
 * calls are separate tmux processes that reach it through the same socket name. Output arrives
 * asynchronously, so the waiting methods poll until a condition holds or a deadline passes. The
 * destructor stops the server and removes the config file.
 */
#include "console_tmux.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace testsupport {

namespace {

// A final line break adds no empty entry, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

bool Tmux::available() {
  return run_program({"tmux", "-V"}, 10).exit_status == 0;
}

// The private socket keeps these commands away from any tmux server the user already runs, and the
// named config replaces the user's own settings.
std::vector<std::string> Tmux::tmux_args(std::initializer_list<std::string> rest) const {
  std::vector<std::string> args = {"tmux", "-L", socket_, "-f", config_};
  args.insert(args.end(), rest);
  return args;
}

Tmux::Tmux(const std::string &command, int columns, int rows) {
  static int counter = 0;
  char cwd[4096];
  const std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  // The process id separates test processes running side by side, the counter several instances
  // within one process.
  socket_ = "convfile-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  config_ = here + "/tmux-" + socket_ + ".conf";
  {
    // The inner block closes the file, and so flushes it, before tmux reads it.
    std::ofstream conf(config_);
    // Without a status line the pane gets every requested row. Keeping the pane after its command
    // ends lets the last screen and the exit status still be read.
    conf << "set -g status off\nset -g remain-on-exit on\nset -g default-terminal screen\n";
  }
  const RunResult r = run_program(tmux_args({"new-session", "-d", "-x", std::to_string(columns),
                                             "-y", std::to_string(rows), "-c", here, command}),
                                  20);
  started_ = r.exit_status == 0;
}

Tmux::~Tmux() {
  run_program(tmux_args({"kill-server"}), 10);
  std::remove(config_.c_str());
}

std::vector<std::string> Tmux::screen() {
  return lines_of(run_program(tmux_args({"capture-pane", "-p"}), 10).out);
}

std::string Tmux::screen_with_attributes() {
  return run_program(tmux_args({"capture-pane", "-p", "-e"}), 10).out;
}

// Looks at the screen at least once, even with a timeout of 0. The last snapshot is handed out on
// success and failure alike, so a failed test can show what was there.
bool Tmux::wait_for(const std::function<bool(const std::vector<std::string> &)> &ready,
                    int timeout_ms, std::vector<std::string> *last) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    std::vector<std::string> s = screen();
    const bool ok = ready(s);
    if (last != nullptr) *last = s;
    if (ok) return true;
    if (now_ms() >= deadline) return false;
    sleep_ms(5);
  }
}

// Searches line by line, so a text that wraps onto the next row isn't found.
bool Tmux::wait_for_text(const std::string &text, int timeout_ms) {
  return wait_for(
      [&](const std::vector<std::string> &s) {
        for (const std::string &line : s)
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      timeout_ms);
}

void Tmux::resize(int columns, int rows) {
  run_program(
      tmux_args({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)}), 10);
}

// The start value "-" reaches back to the beginning of the scrollback, so lines that left the
// screen are included.
std::vector<std::string> Tmux::history() {
  return lines_of(run_program(tmux_args({"capture-pane", "-p", "-S", "-"}), 10).out);
}

void Tmux::send_keys(const std::string &keys) {
  run_program(tmux_args({"send-keys", keys}), 10);
}

// Polls for output such as "1:3", a dead pane whose status 3 starts at index 2. A running command
// gives "0:", and -1 means the time ran out.
int Tmux::wait_exit(int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    const RunResult r =
        run_program(tmux_args({"display-message", "-p", "#{pane_dead}:#{pane_dead_status}"}), 10);
    // The pane may show as dead before its command has been reaped; the
    // status appears then.
    if (r.out.rfind("1:", 0) == 0 && r.out.size() > 2 && r.out[2] >= '0' && r.out[2] <= '9')
      return std::atoi(r.out.c_str() + 2);
    if (now_ms() >= deadline) return -1;
    sleep_ms(20);
  }
}

// Column and length count characters, not bytes. For "╒═" with column 1 and length 3, start moves
// past 3 bytes, end stops at 6, and two blanks are added. A row off the screen gives an empty
// string without padding.
std::string screen_text(const std::vector<std::string> &screen, int row, int column, int length) {
  if (row < 0 || row >= static_cast<int>(screen.size())) return "";
  const std::string &line = screen[static_cast<size_t>(row)];
  // Walk UTF-8 characters: a byte 10xxxxxx continues the character before.
  size_t start = 0;
  int seen = 0;
  while (start < line.size() && seen < column) {
    ++start;
    while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
    ++seen;
  }
  size_t end = start;
  seen = 0;
  while (end < line.size() && seen < length) {
    ++end;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  std::string text = line.substr(start, end - start);
  // capture-pane drops trailing blanks; pad so comparisons see the width.
  while (seen < length) {
    text += ' ';
    ++seen;
  }
  return text;
}

}  // namespace testsupport
