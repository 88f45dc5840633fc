// Terminal rendering of the shadow screen.
#include "console/render.h"

#include <cstdio>

namespace console {

namespace {

// Code page 437, byte by byte, as UTF-8.
constexpr const char *kCp437[256] = {
    " ", "☺", "☻",  "♥",      "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼", "►",  "◄",
    "↕", "‼", "¶",  "§",      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼", " ", "!", "\"", "#",
    "$", "%", "&",  "'",      "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4",  "5",
    "6", "7", "8",  "9",      ":", ";", "<", "=", ">", "?", "@", "A", "B", "C", "D", "E", "F",  "G",
    "H", "I", "J",  "K",      "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",  "Y",
    "Z", "[", "\\", "]",      "^", "_", "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",  "k",
    "l", "m", "n",  "o",      "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}",
    "~", "⌂", "Ç",  "ü",      "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä",  "Å",
    "É", "æ", "Æ",  "ô",      "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á",  "í",
    "ó", "ú", "ñ",  "Ñ",      "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓",  "│",
    "┤", "╡", "╢",  "╖",      "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─",  "┼",
    "╞", "╟", "╚",  "╔",      "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",  "╫",
    "╪", "┘", "┌",  "█",      "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ",  "Θ",
    "Ω", "δ", "∞",  "φ",      "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·",  "√",
    "ⁿ", "²", "■",  "\u00A0",
};

// PC colour numbers (bit 0 blue, 1 green, 2 red) to ANSI colour numbers
// (bit 0 red, 1 green, 2 blue).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Sends nothing when `view` already has the cursor at the place, which lets neighbouring changed
// cells go out as bare characters. A view whose cursor is unknown (-1, -1) equals no cell, so the
// sequence is sent then.
void move_cursor(int row, int column, TerminalView &view, std::string &out) {
  if (view.cursor_row == row && view.cursor_column == column) return;
  char buffer[32];
  // The terminal counts rows and columns from 1, so cell (0, 0) becomes "\x1b[1;1H".
  std::snprintf(buffer, sizeof buffer, "\x1b[%d;%dH", row + 1, column + 1);
  out += buffer;
  view.cursor_row = row;
  view.cursor_column = column;
}

}  // namespace

// A uint8_t cannot index past the 256 entries, and the result points into the constant table, so
// nobody frees it.
const char *cp437_to_utf8(uint8_t ch) {
  return kCp437[ch];
}

std::string sgr_for(uint8_t attr) {
  // For 0x1F the foreground is 7 with the bright bit, giving 7 + 90 = 97, and the background is 1,
  // which maps to 4 + 40 = 44: "\x1b[0;97;44m". The leading 0 drops the earlier rendition, so the
  // result does not depend on it.
  const int fg = kPcToAnsi[attr & 0x07] + ((attr & 0x08) != 0 ? 90 : 30);
  const int bg = kPcToAnsi[(attr >> 4) & 0x07] + ((attr & 0x80) != 0 ? 100 : 40);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "\x1b[0;%d;%dm", fg, bg);
  return buffer;
}

void render_clear(int rows, int columns, TerminalView &view, std::string &out) {
  // The rendition goes out before the erase because many terminals fill erased cells with the
  // current background colour.
  out += sgr_for(kDefaultAttr);
  out += "\x1b[2J\x1b[H";
  view.shown.reset(rows, columns);
  view.cursor_row = 0;
  view.cursor_column = 0;
  view.attr = kDefaultAttr;
}

void render_changes(const Screen &want, TerminalView &view, std::string &out) {
  // A new view holds 0 x 0 cells, so the first call for a screen that has been reset clears the
  // terminal. After a clear, just the cells that differ from a default blank are sent.
  if (view.shown.rows() != want.rows() || view.shown.columns() != want.columns())
    render_clear(want.rows(), want.columns(), view, out);
  for (int row = 0; row < want.rows(); ++row) {
    for (int column = 0; column < want.columns(); ++column) {
      const Cell &cell = want.at(row, column);
      // The attribute is compared too, so a blank whose colours changed is still sent.
      if (cell == view.shown.at(row, column)) continue;
      move_cursor(row, column, view, out);
      // The view's attribute is an int so that its initial -1 matches no cell's attribute and
      // forces the first sequence.
      if (view.attr != cell.attr) {
        out += sgr_for(cell.attr);
        view.attr = cell.attr;
      }
      out += cp437_to_utf8(cell.ch);
      view.shown.put(row, column, cell.ch, cell.attr);
      // At the right edge the terminal's cursor waits to wrap; its place is
      // then best not relied upon.
      if (column + 1 < want.columns()) {
        // The terminal has moved on by itself, so a change in the next column needs no cursor
        // sequence.
        view.cursor_column = column + 1;
      } else {
        view.cursor_row = -1;
        view.cursor_column = -1;
      }
    }
  }
  // Drawing leaves the cursor after the last changed cell. With no change and the cursor already
  // in place, `out` stays as it was.
  move_cursor(want.cursor_row(), want.cursor_column(), view, out);
}

}  // namespace console
