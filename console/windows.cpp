// Window frames, centring, drawing, cutting and restoring.
#include "console/windows.h"

#include <algorithm>
#include <cstring>

#include "console/console.h"

namespace console {

namespace {

// Code page 437 box-drawing bytes, by style number.
constexpr FrameGlyphs kFrames[] = {
    {0xDA, 0xC4, 0xBF, 0xB3, 0xC0, 0xC4, 0xD9},  // 0 single: ┌ ─ ┐ │ └ ┘
    {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xCD, 0xBC},  // 1 double: ╔ ═ ╗ ║ ╚ ╝
    {0xD6, 0xC4, 0xB7, 0xBA, 0xD3, 0xC4, 0xBD},  // 2 ╓ ─ ╖ ║ ╙ ╜
    {0xD5, 0xCD, 0xB8, 0xB3, 0xD4, 0xCD, 0xBE},  // 3 ╒ ═ ╕ │ ╘ ╛
    {0xDB, 0xDF, 0xDB, 0xDB, 0xDB, 0xDC, 0xDB},  // 4 █ ▀ █ █ █ ▄ █
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // 5 none
};

}  // namespace

// On a false return `out` is left untouched; open() relies on the result alone to reject a bad
// style.
bool frame_glyphs(int style, FrameGlyphs &out) {
  if (style < 0 || style >= static_cast<int>(sizeof kFrames / sizeof kFrames[0])) return false;
  out = kFrames[style];
  return true;
}

// Each flag moves one axis and keeps the box's size; corners on an unflagged axis pass through.
// Nothing is clipped, so a box larger than the screen comes out partly off it, and open() rejects
// it.
Rect centred(const Rect &r, unsigned flags, int rows, int columns) {
  Rect out = r;
  if ((flags & CON_CENTRE_VERTICAL) != 0) {
    // One less than the number of rows, hence the extra 1 below. Rows 0 to 4 on a 25-row screen
    // give (25 - 4 - 1) / 2 = 10, so the box takes rows 10 to 14. An odd spare row ends up below.
    const int height = r.bottom - r.top;
    out.top = (rows - height - 1) / 2;
    out.bottom = out.top + height;
  }
  if ((flags & CON_CENTRE_HORIZONTAL) != 0) {
    const int width = r.right - r.left;
    out.left = (columns - width - 1) / 2;
    out.right = out.left + width;
  }
  return out;
}

bool error_box_place(int cursor_row, int cursor_column, size_t length, int rows, int columns,
                     Rect &out) {
  constexpr int kBoxRows = 3;
  constexpr int kRowsBelow = 2;  // box top below the cursor row
  constexpr int kRowsAbove = 4;  // box top above the cursor row
  // Tested before the narrowing to int; past this point `columns - width` cannot be negative.
  if (length + 4 > static_cast<size_t>(columns)) return false;
  const int width = static_cast<int>(length) + 4;
  // On 25 rows the box fits below for a cursor up to row 20.
  int top = cursor_row + kRowsBelow;
  // With 25 rows, cursor row 20 gives top 22 and bottom 24, which fits; row 21 would need row 25,
  // so top becomes 17.
  if (top + kBoxRows > rows) top = cursor_row - kRowsAbove;
  // With 80 columns, cursor column 70 and 20 characters, the width is 24 and the left edge moves
  // to 56.
  const int left = cursor_column + width > columns ? columns - width : cursor_column;
  out = Rect{top, left, top + kBoxRows - 1, left + width - 1};
  return top >= 0 && out.bottom < rows;
}

// Every check comes before the first change, so a failed open leaves both stack and screen as they
// were.
int WindowStack::open(Screen &screen, unsigned centre, const Rect &corners, int frame,
                      uint8_t frame_attr, uint8_t fill_attr) {
  FrameGlyphs g;
  if (!frame_glyphs(frame, g)) return -1;
  if (static_cast<int>(windows_.size()) >= kMaxWindows) return -1;
  const Rect box = centred(corners, centre, screen.rows(), screen.columns());
  if (box.height() < 2 || box.width() < 2 || !screen.contains(box)) return -1;

  // The cells must be saved before the frame is drawn over them, or close() would put back the
  // window itself.
  windows_.push_back(Window{box, screen.save(box)});
  for (int row = box.top; row <= box.bottom; ++row) {
    for (int column = box.left; column <= box.right; ++column) {
      const bool top = row == box.top;
      const bool bottom = row == box.bottom;
      const bool left = column == box.left;
      const bool right = column == box.right;
      uint8_t ch = ' ';
      if (top)
        ch = left ? g.top_left : right ? g.top_right : g.horizontal_top;
      else if (bottom)
        ch = left ? g.bottom_left : right ? g.bottom_right : g.horizontal_bottom;
      else if (left || right)
        ch = g.vertical;
      const bool edge = top || bottom || left || right;
      screen.put(row, column, ch, edge ? frame_attr : fill_attr);
    }
  }
  return static_cast<int>(windows_.size());
}

// `row` and `column` count from 0 inside the frame. Because -1 also means cut text, `shown` tells
// the cases apart: it stays empty when the place was refused.
int WindowStack::print(Screen &screen, int row, int column, uint8_t attr, const char *text,
                       std::string *shown) {
  if (shown != nullptr) shown->clear();
  if (windows_.empty() || text == nullptr) return -1;
  const Rect &box = windows_.back().box;
  const int inner_rows = box.height() - 2;
  const int inner_columns = box.width() - 2;
  if (row < 0 || column < 0 || row >= inner_rows || column >= inner_columns) return -1;
  // Text is cut at the frame, never wrapped: 10 inner columns and column 7 leave room for 3
  // characters of "abcdef", so "abc" is written and -1 returned.
  const size_t room = static_cast<size_t>(inner_columns - column);
  const size_t length = std::strlen(text);
  const size_t written = length < room ? length : room;
  for (size_t i = 0; i < written; ++i)
    screen.put(box.top + 1 + row, box.left + 1 + column + static_cast<int>(i),
               static_cast<uint8_t>(text[i]), attr);
  if (shown != nullptr) shown->assign(text, written);
  return written < length ? -1 : 0;
}

int WindowStack::close(Screen &screen) {
  if (windows_.empty()) return -1;
  // Windows must close in reverse order of opening, since `under` may hold cells of the windows
  // below.
  screen.restore(windows_.back().box, windows_.back().under);
  windows_.pop_back();
  return 0;
}

void WindowStack::resize(Screen &screen, int rows, int columns) {
  // layers[k]: the screen with windows k and above closed; layers[0] is
  // what lies under all of them, layers[n] the screen as it is.
  const size_t n = windows_.size();
  std::vector<Screen> layers(n + 1);
  layers[n] = screen;
  // Peeled from the top down, because each `under` is only valid once the windows above it are
  // gone.
  for (size_t k = n; k > 0; --k) {
    layers[k - 1] = layers[k];
    layers[k - 1].restore(windows_[k - 1].box, windows_[k - 1].under);
  }
  Screen base = layers[0];
  // The copies carry the cursor, which decides the shift: going from 25 to 20 rows with the cursor
  // on row 22 moves everything up 3.
  const int shift = base.resize(rows, columns);
  for (size_t k = 0; k < n; ++k) {
    Window &w = windows_[k];
    Rect moved = w.box;
    moved.top -= shift;
    moved.bottom -= shift;
    // A box at rows 2 to 6 shifted by 3 would start at -1, so it is pushed down to rows 0 to 4.
    const int down = std::max(0, -moved.top);
    const int left = std::max(0, moved.right - (base.columns() - 1));
    moved = Rect{moved.top + down, moved.left - left, moved.bottom + down, moved.right - left};
    // Taken from the layer where this window is topmost, so cells hidden by later windows are
    // recovered too.
    const std::vector<Cell> drawn = layers[k + 1].save(w.box);
    // A window larger than the screen cannot be shown; it is dropped from
    // view but still closes.
    w.under = base.save(moved);
    base.restore(moved, drawn);
    w.box = moved;
  }
  screen = std::move(base);
}

}  // namespace console
