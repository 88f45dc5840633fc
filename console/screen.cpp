// Shadow screen: cells, cursor and teletype output.
#include "console/screen.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace console {

namespace {
constexpr int kTabWidth = 8;
const Cell kOffScreen{};

static_assert(sizeof(Cell) == 2 && std::is_trivially_copyable_v<Cell>,
              "cells are copied as bytes, two to a cell");

// The characters teletype output acts on instead of showing.
constexpr uint32_t kControls =
    (1u << '\a') | (1u << '\b') | (1u << '\t') | (1u << '\n') | (1u << '\r');
bool is_control(uint8_t c) {
  return c < 32 && ((kControls >> c) & 1u) != 0;
}

// True when one of the eight bytes of word is below 0x20, as every control
// character is. Taking 0x20 from each byte sets the top bit of a byte below
// 0x20 (it wraps) or of one from 0xA0 up, which ~word rules out; without a
// byte below 0x20 no byte borrows from the next.
bool has_byte_below_blank(uint64_t word) {
  constexpr uint64_t kEach = 0x0101010101010101u;
  return ((word - kEach * 0x20) & ~word & kEach * 0x80) != 0;
}

// The number of ordinary characters text[0, n) begins with: eight bytes at
// a time where none of them is below 0x20, byte by byte elsewhere.
size_t ordinary_run(const char *text, size_t n) {
  size_t i = 0;
  for (;;) {
    for (uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, text + i, 8);
      if (has_byte_below_blank(word)) break;
    }
    const size_t stop = std::min(n, i + 8);
    while (i < stop && !is_control(static_cast<uint8_t>(text[i]))) ++i;
    if (i < stop || i == n) return i;
  }
}

// cells[0, n) each the character of a byte of text in the default attribute.
void put_characters(Cell *cells, const char *text, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four characters at once: their bytes spread to every second byte of
    // a word, the attribute in the bytes between.
    for (uint32_t four; i + 4 <= n; i += 4) {
      std::memcpy(&four, text + i, 4);
      uint64_t word = four;
      word = (word | word << 16) & 0x0000FFFF0000FFFFu;
      word = (word | word << 8) & 0x00FF00FF00FF00FFu;
      word |= uint64_t{kDefaultAttr} * 0x0100010001000100u;
      std::memcpy(static_cast<void *>(cells + i), &word, 8);
    }
  }
  for (; i < n; ++i) cells[i] = Cell{static_cast<uint8_t>(text[i]), kDefaultAttr};
}

// cells[0, n) all blank.
void put_blanks(Cell *cells, size_t n) {
  static const Cell kBlanks[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) std::memcpy(static_cast<void *>(cells + i), kBlanks, sizeof kBlanks);
  std::memcpy(static_cast<void *>(cells + i), kBlanks, (n - i) * sizeof(Cell));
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

int Screen::resize(int rows, int columns) {
  rows = std::max(rows, 1);
  columns = std::max(columns, 1);
  const int shift = std::max(0, cursor_row_ - (rows - 1));
  std::vector<Cell> cells(static_cast<size_t>(rows) * static_cast<size_t>(columns), Cell{});
  const size_t kept = static_cast<size_t>(std::min(columns, columns_));
  for (int row = 0; row < rows && row + shift < rows_; ++row)
    std::memcpy(
        static_cast<void *>(cells.data() + static_cast<size_t>(row) * static_cast<size_t>(columns)),
        row_cells(row + shift), kept * sizeof(Cell));
  cells_ = std::move(cells);
  rows_ = rows;
  columns_ = columns;
  top_ = 0;
  cursor_row_ -= shift;
  cursor_column_ = std::min(cursor_column_, columns_ - 1);
  return shift;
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
  put_blanks(row_cells(0), static_cast<size_t>(columns_));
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
        const size_t room = static_cast<size_t>(columns_ - cursor_column_);
        const size_t run = ordinary_run(text + i, std::min(length - i, room));
        put_characters(row_cells(cursor_row_) + cursor_column_, text + i, run);
        cursor_column_ += static_cast<int>(run);
        i += run - 1;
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
