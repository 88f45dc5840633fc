// Turning the shadow screen into terminal output: code page 437 characters to
// UTF-8, PC attributes to ANSI colours, and the least output that brings the
// terminal from what it shows to what the shadow holds.
#ifndef CONSOLE_RENDER_H
#define CONSOLE_RENDER_H

#include <cstdint>
#include <string>

#include "console/screen.h"

namespace console {

// UTF-8 form of a code page 437 byte (0x00 shows as a blank).
const char *cp437_to_utf8(uint8_t ch);

// Select Graphic Rendition sequence for a PC attribute:
// foreground 30-37 / 90-97, background 40-47 / 100-107.
std::string sgr_for(uint8_t attr);

// What the terminal is known to hold: its cells, its cursor and its current
// rendition. A negative cursor row means the cursor place is not known.
struct TerminalView {
  Screen shown;
  int cursor_row = -1;
  int cursor_column = -1;
  int attr = -1;
};

// Appends to out the escape sequences and characters that make `view` equal
// to `want`, cursor included, and updates `view` to match.
void render_changes(const Screen &want, TerminalView &view, std::string &out);

// The sequences that clear the terminal to attribute 0x07 with the cursor at
// the top left; `view` is set to match.
void render_clear(int rows, int columns, TerminalView &view, std::string &out);

}  // namespace console

#endif
