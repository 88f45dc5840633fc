// A private tmux server for terminal tests: one 80 x 25 pane (no status
// line) running a command, captured and typed into from the test. Every wait
// is bounded; the server is killed when the object goes.
#ifndef TESTS_CONSOLE_TMUX_H
#define TESTS_CONSOLE_TMUX_H

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class Tmux {
 public:
  static bool available();

  // Starts the server with `command` (run by sh) in a pane of the given size,
  // in the current directory. The pane stays after its command ends.
  Tmux(const std::string &command, int columns = 80, int rows = 25);
  ~Tmux();
  Tmux(const Tmux &) = delete;
  Tmux &operator=(const Tmux &) = delete;

  bool started() const { return started_; }

  // The pane's rows as text (trailing blanks kept as tmux gives them).
  std::vector<std::string> screen();
  // The same with the colour sequences tmux keeps for each cell.
  std::string screen_with_attributes();
  // Polls the screen until `ready` holds or timeout_ms pass; the last screen
  // is left in `last`. True when it held.
  bool wait_for(const std::function<bool(const std::vector<std::string> &)> &ready, int timeout_ms,
                std::vector<std::string> *last = nullptr);
  bool wait_for_text(const std::string &text, int timeout_ms);
  void send_keys(const std::string &keys);
  // Gives the pane (its window) a new size, as a user resizing the terminal.
  void resize(int columns, int rows);
  // The pane's rows with those scrolled off above them, oldest first.
  std::vector<std::string> history();
  // The exit status once the pane's command ended, or -1 while it runs
  // (checked until timeout_ms pass). Seen only after tmux has reaped the
  // command; a test that needs it for sure can have its shell echo $?.
  int wait_exit(int timeout_ms);

 private:
  std::vector<std::string> tmux_args(std::initializer_list<std::string> rest) const;
  std::string socket_;
  std::string config_;
  bool started_ = false;
};

// Text of `screen` row `row` from column `column`, `length` characters
// (counted as characters, not bytes).
std::string screen_text(const std::vector<std::string> &screen, int row, int column, int length);

}  // namespace testsupport

#endif
