// Teletype output against a model that takes one character at a time, over
// texts that mix ordinary characters (bytes below 0x20 that are not
// controls, and bytes from 0x80 up, among them) with the controls, in runs
// of every length and starting at every column.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/screen.h"

namespace {

using console::Cell;
using console::Screen;

// The screen as the model keeps it: a plain grid, scrolled by moving rows.
struct Model {
  int rows, columns;
  int row = 0, column = 0;
  std::vector<Cell> cells;
  Model(int r, int c) : rows(r), columns(c), cells(static_cast<size_t>(r * c)) {}

  Cell &at(int r, int c) { return cells[static_cast<size_t>(r * columns + c)]; }
  void new_line() {
    column = 0;
    if (row + 1 < rows) {
      ++row;
      return;
    }
    cells.erase(cells.begin(), cells.begin() + columns);
    cells.resize(static_cast<size_t>(rows * columns));
  }
  int teletype(const std::string &text) {
    int bells = 0;
    for (const char byte : text) {
      const auto ch = static_cast<uint8_t>(byte);
      if (ch == '\n') {
        new_line();
      } else if (ch == '\r') {
        column = 0;
      } else if (ch == '\a') {
        ++bells;
      } else if (ch == '\b') {
        if (column > 0) --column;
      } else if (ch == '\t') {
        do at(row, column++) = Cell{};
        while (column % 8 != 0 && column < columns);
        if (column >= columns) new_line();
      } else {
        at(row, column++) = Cell{ch, console::kDefaultAttr};
        if (column >= columns) new_line();
      }
    }
    return bells;
  }
};

// Mostly letters, the rest from every kind of byte teletype tells apart.
std::string random_text(std::mt19937 &gen, size_t length) {
  static const std::string kRare("\n\r\a\b\t\x01\x1b\x1f \x7f\x80\x9f\xa0\xff\0", 15);
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const unsigned pick = gen() % 16;
    text += pick < 12 ? static_cast<char>('A' + gen() % 26) : kRare[gen() % kRare.size()];
  }
  return text;
}

void expect_same(const Screen &s, Model &m, const std::string &context) {
  ASSERT_EQ(s.cursor_row(), m.row) << context;
  ASSERT_EQ(s.cursor_column(), m.column) << context;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.columns; ++c)
      ASSERT_EQ(s.at(r, c), m.at(r, c)) << context << " at " << r << "," << c;
}

TEST(ConsoleTeletype, MixedTextsMatchTheOneCharacterModel) {
  // 80 columns as the console runs, and narrow ones where runs meet the
  // row's end often (and 1, where every character ends its row).
  for (const int columns : {80, 13, 1}) {
    Screen s;
    s.reset(6, columns);
    Model m(6, columns);
    std::mt19937 gen(static_cast<unsigned>(columns));
    for (int round = 0; round < 400; ++round) {
      const std::string text = random_text(gen, gen() % 40);
      ASSERT_EQ(s.teletype(text.data(), text.size()), m.teletype(text));
      expect_same(s, m, "columns " + std::to_string(columns) + " round " + std::to_string(round));
    }
  }
}

// A long run of ordinary characters from every column, one line break at
// its end: the progress lines' case.
TEST(ConsoleTeletype, OrdinaryRunsFromEveryColumnThenALineBreak) {
  for (size_t length = 1; length <= 170; ++length) {
    for (const int start : {0, 1, 3, 7, 79}) {
      Screen s;
      s.reset(4, 80);
      Model m(4, 80);
      std::string text(static_cast<size_t>(start), '-');
      for (size_t i = 0; i < length; ++i) text += static_cast<char>(0x80 + (i * 37) % 128);
      text += '\n';
      ASSERT_EQ(s.teletype(text.data(), text.size()), m.teletype(text));
      expect_same(s, m, "length " + std::to_string(length) + " from " + std::to_string(start));
    }
  }
}

}  // namespace
