// The shadow screen: what the console believes the terminal shows, cell by
// cell, as a PC text screen holds it.
//
//   cell   = { character (code page 437 byte), attribute }
//   attribute bits: 7 bright background | 6-4 background | 3 bright | 2-0 foreground
//   rows x columns cells, row-major; the cursor is a (row, column) pair.
//   The rows are kept as a ring: screen row r is stored row (top + r) mod
//   rows, so that scrolling by a line moves no cells (the progress lines
//   scroll once per record converted).
//
// Plain mode keeps one too (80 x 25), so that window geometry, cutting and
// the error box's placement behave the same in both modes.
#ifndef CONSOLE_SCREEN_H
#define CONSOLE_SCREEN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace console {

inline constexpr uint8_t kDefaultAttr = 0x07;  // light grey on black

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = kDefaultAttr;
  bool operator==(const Cell &) const = default;
};

// Inclusive corners, in screen rows and columns from 0.
struct Rect {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
  int height() const { return bottom - top + 1; }
  int width() const { return right - left + 1; }
};

class Screen {
 public:
  // All blank in the default attribute, cursor at the top left.
  void reset(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  bool contains(const Rect &r) const;

  const Cell &at(int row, int column) const;
  // Writes one cell; a place off the screen is ignored.
  void put(int row, int column, uint8_t ch, uint8_t attr);

  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  void set_cursor(int row, int column);

  // Teletype output at the cursor, as the progress lines use it. Returns the
  // number of bells ("\a") met, which the caller rings.
  int teletype(const char *text, size_t length);

  // Gives the screen a new size, keeping its cells from the top left. When
  // the cursor's row would fall off the bottom, the rows move up so that it
  // is the last one. Returns how many rows moved up (and were lost).
  int resize(int rows, int columns);

  // The cells of r, row by row, and their way back.
  std::vector<Cell> save(const Rect &r) const;
  void restore(const Rect &r, const std::vector<Cell> &cells);

 private:
  void new_line();
  void scroll_up();
  // The stored cells of screen row `row` (0 <= row < rows).
  Cell *row_cells(int row);
  const Cell *row_cells(int row) const;

  int rows_ = 0;
  int columns_ = 0;
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  int top_ = 0;  // stored row that holds screen row 0
  std::vector<Cell> cells_;
};

}  // namespace console

#endif
