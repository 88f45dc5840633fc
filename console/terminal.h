// The terminal device under terminal mode: its size, raw keyboard input,
// and putting it back as it was at exit and on the terminating signals.
#ifndef CONSOLE_TERMINAL_H
#define CONSOLE_TERMINAL_H

#include <cstddef>
#include <string>

namespace console::term {

bool output_is_terminal();
bool input_is_terminal();

// Rows and columns of the terminal on standard output; false when unknown.
bool size(int &rows, int &columns);

// Puts standard input (when it is a terminal) into key-at-a-time mode
// without echo, and arranges that the terminal is restored at exit (the
// signals are console/signals.h's).
void enter(bool keyboard);

// The output that takes the open windows off the screen (what lies under
// them, the cursor where the program has it), written first by restore();
// empty when no window is open.
void set_undo(const std::string &sequence);

// Where the program's cursor is, so that restoring leaves the terminal's
// cursor there (on a fresh line when it is not at the start of one).
void note_cursor(int row, int column);

// Restores the terminal: the open windows taken off, default rendition,
// cursor shown on a fresh line, modes as before. Safe to call more than once
// and from a signal handler.
void restore();

// Writes all of it to standard output, retrying after interruptions.
void write_all(const char *data, size_t length);

// Drops keys already typed.
void discard_input();

// Waits up to timeout_ms (negative: no limit) for a key and returns its
// code, or one of these.
inline constexpr int kTimedOut = -1;
inline constexpr int kInterrupted = -2;  // a signal came first; wait again
inline constexpr int kInputGone = -3;    // the terminal hung up or failed
int read_key(long timeout_ms);

}  // namespace console::term

#endif
