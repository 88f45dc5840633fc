// Framed windows over the shadow screen, kept as a stack: the last opened is
// the active one, and closing it puts back the cells it covered.
#ifndef CONSOLE_WINDOWS_H
#define CONSOLE_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/screen.h"

namespace console {

inline constexpr int kMaxWindows = 16;

// The six frame characters of a style, in code page 437.
struct FrameGlyphs {
  uint8_t top_left, horizontal_top, top_right;
  uint8_t vertical;
  uint8_t bottom_left, horizontal_bottom, bottom_right;
};

// False for a style outside 0..5.
bool frame_glyphs(int style, FrameGlyphs &out);

// Where a window lands after centring (flags as CON_CENTRE_*).
Rect centred(const Rect &r, unsigned flags, int rows, int columns);

// Where the error box for a text of `length` characters goes, given the
// cursor: 3 rows by length + 4 columns, its top 2 rows below the cursor or,
// when it would not fit there, 4 rows above; its left edge at the cursor
// column, moved left to stay on the screen. False when it does not fit.
bool error_box_place(int cursor_row, int cursor_column, size_t length, int rows, int columns,
                     Rect &out);

class WindowStack {
 public:
  // Window number from 1, or -1.
  int open(Screen &screen, unsigned centre, const Rect &corners, int frame, uint8_t frame_attr,
           uint8_t fill_attr);
  // 0, or -1 when there is no window, the place is outside or the text was
  // cut. `shown` receives the part that was written.
  int print(Screen &screen, int row, int column, uint8_t attr, const char *text,
            std::string *shown);
  int close(Screen &screen);

  // The screen at a new size with the windows on it (Screen::resize): what
  // lies under them moves with the screen, each window keeps its cells and
  // moves up with the rows that went and left as far as it must to stay on
  // the screen, so that closing it later puts back what it covers now.
  void resize(Screen &screen, int rows, int columns);

  bool empty() const { return windows_.empty(); }
  // The open windows' places, the first opened first.
  std::vector<Rect> boxes() const {
    std::vector<Rect> out;
    for (const Window &w : windows_) out.push_back(w.box);
    return out;
  }
  const Rect &active() const { return windows_.back().box; }

 private:
  struct Window {
    Rect box;
    std::vector<Cell> under;
  };
  std::vector<Window> windows_;
};

}  // namespace console

#endif
