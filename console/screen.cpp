// Shadow screen: cells, cursor and teletype output.
#include "console/screen.h"

#include <algorithm>

namespace console {

namespace {
constexpr int kTabWidth = 8;
const Cell kOffScreen{};

// The characters teletype output acts on instead of showing.
constexpr uint32_t kControls =
    (1u << '\a') | (1u << '\b') | (1u << '\t') | (1u << '\n') | (1u << '\r');
bool is_control(uint8_t c) {
  return c < 32 && ((kControls >> c) & 1u) != 0;
}
}  // namespace

void Screen::reset(int rows, int columns) {
  rows_ = std::max(rows, 1);
  columns_ = std::max(columns, 1);
  cells_.assign(static_cast<size_t>(rows_) * static_cast<size_t>(columns_), Cell{});
  cursor_row_ = 0;
  cursor_column_ = 0;
  top_ = 0;
}

Cell *Screen::row_cells(int row) {
  int stored = top_ + row;
  if (stored >= rows_) stored -= rows_;
  return cells_.data() + static_cast<size_t>(stored) * static_cast<size_t>(columns_);
}

const Cell *Screen::row_cells(int row) const {
  return const_cast<Screen *>(this)->row_cells(row);
}

bool Screen::contains(const Rect &r) const {
  return r.top >= 0 && r.left >= 0 && r.top <= r.bottom && r.left <= r.right && r.bottom < rows_ &&
         r.right < columns_;
}

const Cell &Screen::at(int row, int column) const {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return kOffScreen;
  return row_cells(row)[column];
}

void Screen::put(int row, int column, uint8_t ch, uint8_t attr) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  row_cells(row)[column] = Cell{ch, attr};
}

void Screen::set_cursor(int row, int column) {
  cursor_row_ = std::clamp(row, 0, rows_ - 1);
  cursor_column_ = std::clamp(column, 0, columns_ - 1);
}

void Screen::scroll_up() {
  // The old top row becomes the new bottom row, blank.
  Cell *gone = row_cells(0);
  for (int c = 0; c < columns_; ++c) gone[c] = Cell{};
  if (++top_ == rows_) top_ = 0;
}

void Screen::new_line() {
  cursor_column_ = 0;
  if (cursor_row_ + 1 < rows_) {
    ++cursor_row_;
  } else {
    scroll_up();
  }
}

int Screen::teletype(const char *text, size_t length) {
  int bells = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto ch = static_cast<uint8_t>(text[i]);
    switch (ch) {
      case '\n':
        new_line();
        break;
      case '\r':
        cursor_column_ = 0;
        break;
      case '\a':
        ++bells;
        break;
      case '\b':
        if (cursor_column_ > 0) --cursor_column_;
        break;
      case '\t': {
        const int next = (cursor_column_ / kTabWidth + 1) * kTabWidth;
        while (cursor_column_ < next && cursor_column_ < columns_) {
          put(cursor_row_, cursor_column_, ' ', kDefaultAttr);
          ++cursor_column_;
        }
        if (cursor_column_ >= columns_) new_line();
        break;
      }
      default: {
        // A run of ordinary characters goes into the cursor's row at once,
        // up to the row's end or the next control character.
        Cell *row = row_cells(cursor_row_);
        int column = cursor_column_;
        size_t j = i;
        while (j < length && column < columns_) {
          const auto c = static_cast<uint8_t>(text[j]);
          if (is_control(c)) break;
          row[column++] = Cell{c, kDefaultAttr};
          ++j;
        }
        cursor_column_ = column;
        i = j - 1;
        if (cursor_column_ >= columns_) new_line();
        break;
      }
    }
  }
  return bells;
}

std::vector<Cell> Screen::save(const Rect &r) const {
  std::vector<Cell> out;
  if (!contains(r)) return out;
  out.reserve(static_cast<size_t>(r.height()) * static_cast<size_t>(r.width()));
  for (int row = r.top; row <= r.bottom; ++row)
    for (int column = r.left; column <= r.right; ++column) out.push_back(at(row, column));
  return out;
}

void Screen::restore(const Rect &r, const std::vector<Cell> &cells) {
  if (!contains(r) ||
      cells.size() != static_cast<size_t>(r.height()) * static_cast<size_t>(r.width()))
    return;
  size_t i = 0;
  for (int row = r.top; row <= r.bottom; ++row)
    for (int column = r.left; column <= r.right; ++column, ++i)
      put(row, column, cells[i].ch, cells[i].attr);
}

}  // namespace console
