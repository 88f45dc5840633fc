// Console services in-process: text helpers, the shadow screen, windows,
// the error box's place, rendering, and plain mode's two streams.
#include "console/console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <string>

#include "console/render.h"
#include "console/screen.h"
#include "console/windows.h"
#include "support/tempdir.h"

namespace {

using console::Cell;
using console::Rect;
using console::Screen;
using console::WindowStack;

// ---- text helpers ----

TEST(ConsoleText, BlankMeansEveryByteBelow0x21) {
  // The last two cases pin the comparison to unsigned bytes: 0xFF held in a signed char is -1 and
  // would count as below 0x21.
  struct Case {
    const char *text;
    int blank;
  } cases[] = {{"", 1},     {" ", 1},    {" \t\r\n\x01 ", 1}, {"!", 0},
               {"  a ", 0}, {"\x7f", 0}, {"\xff", 0}};
  for (const Case &c : cases) EXPECT_EQ(con_is_blank(c.text), c.blank) << '"' << c.text << '"';
  // A null pointer counts as blank, just like an empty string.
  EXPECT_EQ(con_is_blank(nullptr), 1);
}

// Both trims edit the caller's buffer and return that same pointer. For the left trim this means
// the text is shifted to the front of the buffer; returning a pointer to the first kept character
// would fail the check.
TEST(ConsoleText, TrimsRemoveControlBytesAndBlanksInPlace) {
  // The literals are split after \x1f because a hex escape takes in every hex digit that follows:
  // "\x1fa b" would read the a as part of the number. Blanks inside a text stay, and a text of
  // blanks alone becomes empty from either side.
  struct Case {
    const char *text, *left, *right;
  } cases[] = {
      {"  12/31/99 \t", "12/31/99 \t", "  12/31/99"},
      {"\x01\x1f"
       "a b"
       "\r\n",
       "a b\r\n",
       "\x01\x1f"
       "a b"},
      {"   ", "", ""},
      {"", "", ""},
      {"x", "x", "x"},
  };
  for (const Case &c : cases) {
    char left[32];
    // Each trim gets its own copy, so the right trim's result keeps its leading bytes and the two
    // can't hide each other's mistakes.
    char right[32];
    std::strcpy(left, c.text);
    std::strcpy(right, c.text);
    EXPECT_EQ(con_trim_left(left), left);
    EXPECT_STREQ(left, c.left);
    EXPECT_EQ(con_trim_right(right), right);
    EXPECT_STREQ(right, c.right);
  }
}

TEST(ConsoleText, DateTextHasEightCharactersAndOnlyFormatFive) {
  const std::string date = con_date_text(5);
  ASSERT_EQ(date.size(), 8u);
  EXPECT_EQ(date[2], '/');
  EXPECT_EQ(date[5], '/');
  // An unsupported format gives an empty string, not a null pointer.
  EXPECT_STREQ(con_date_text(4), "");
}

// ---- shadow screen ----

std::string row_text(const Screen &s, int row) {
  // Builds the row from raw code page bytes and drops trailing blanks, so an untouched row reads
  // as "" and a blank written at the end of a text can't be told from background.
  std::string text;
  for (int c = 0; c < s.columns(); ++c) text += static_cast<char>(s.at(row, c).ch);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST(ConsoleScreen, TeletypeBreaksWrapsAndScrolls) {
  Screen s;
  s.reset(25, 80);
  // The two leading breaks take the cursor from row 0 to row 2. The last one ends on row 3 at
  // column 0, so a line feed also does the work of a carriage return.
  const std::string banner = "\n\nOption Record conversion \n";
  s.teletype(banner.data(), banner.size());
  EXPECT_EQ(row_text(s, 2), "Option Record conversion");
  EXPECT_EQ(s.cursor_row(), 3);
  EXPECT_EQ(s.cursor_column(), 0);

  // 85 characters from row 3, column 0 fill its 80 columns and put the remaining 5 on row 4,
  // leaving the cursor at column 5.
  const std::string wide(85, 'w');
  s.teletype(wide.data(), wide.size());
  EXPECT_EQ(row_text(s, 3), std::string(80, 'w'));
  EXPECT_EQ(row_text(s, 4), "wwwww");
  EXPECT_EQ(s.cursor_row(), 4);
  EXPECT_EQ(s.cursor_column(), 5);

  // Traced on the row of five w's: return to column 0, a, b, back to column 1, c over b, tab from
  // column 2 to 8 wiping the last three w's, then d at column 8. The bells leave no cell behind;
  // the return value counts them, here 2.
  const std::string controls = "\rab\bc\td\a\a";
  EXPECT_EQ(s.teletype(controls.data(), controls.size()), 2);
  // The tab writes blanks up to column 8.
  EXPECT_EQ(row_text(s, 4), "ac      d");
  EXPECT_EQ(s.cursor_column(), 9);

  // The cursor stands on row 4, so 20 breaks bring it exactly to row 24, and nothing has scrolled
  // yet.
  for (int i = 0; i < 20; ++i) s.teletype("\n", 1);
  EXPECT_EQ(s.cursor_row(), 24);
  EXPECT_EQ(row_text(s, 2), "Option Record conversion");
  // A line break on the last row moves everything up one row.
  s.teletype("\n", 1);
  EXPECT_EQ(s.cursor_row(), 24);
  EXPECT_EQ(row_text(s, 1), "Option Record conversion");
  EXPECT_EQ(row_text(s, 3), "ac      d");
  EXPECT_EQ(row_text(s, 24), "");
  // The row that scrolling brings in holds blanks in the default attribute, not leftovers of the
  // row that went out at the top.
  EXPECT_EQ(s.at(24, 0), (Cell{' ', console::kDefaultAttr}));
}

// Many screens' worth of lines: the screen shows the last 25, in order, and
// cells written at a place after the scrolling are read back from it.
TEST(ConsoleScreen, LongRunsOfLinesKeepTheLastScreenInOrder) {
  Screen s;
  s.reset(25, 80);
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "Converting item " + std::to_string(i) + "\n";
    s.teletype(line.data(), line.size());
  }
  // Each line ends with a break, so the cursor waits on an empty row 24 and the 24 rows above hold
  // items 976 to 999.
  for (int row = 0; row < 24; ++row)
    EXPECT_EQ(row_text(s, row), "Converting item " + std::to_string(976 + row)) << row;
  EXPECT_EQ(row_text(s, 24), "");
  // Row 3 shows item 979 here, and column 5 is the r of "Converting". Reading it back both as a
  // cell and as a row shows that put and at agree on where a row lies after scrolling.
  s.put(3, 5, 'X', 0x4F);
  EXPECT_EQ(s.at(3, 5), (Cell{'X', 0x4F}));
  EXPECT_EQ(row_text(s, 3), "ConveXting item 979");
  // Rect edges are inclusive: top, left, bottom, right, so this saves rows 2 to 4. After the extra
  // scroll row 3 shows item 980, and restore must put 979 back at screen row 3 rather than follow
  // the old rows upwards.
  const console::Rect r{2, 0, 4, 79};
  const std::vector<Cell> under = s.save(r);
  s.teletype("\n", 1);  // one more scroll between save and restore
  s.restore(r, under);
  EXPECT_EQ(row_text(s, 3), "ConveXting item 979");
}

// ---- windows ----

class ConsoleWindows : public ::testing::Test {
 protected:
  // Gives neighbouring cells different letters and each row its own attribute, so a cell that is
  // moved, lost or restored to the wrong row shows up in the comparisons.
  void SetUp() override {
    screen.reset(25, 80);
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 80; ++c)
        screen.put(r, c, static_cast<uint8_t>('a' + (r + c) % 26), static_cast<uint8_t>(r));
  }
  Screen screen;
  WindowStack windows;
};

TEST_F(ConsoleWindows, FatalWindowCentresToRows10To14Columns20To59) {
  // With both centring flags the rectangle gives just the size, 5 rows by 40 columns. The top
  // becomes (25 - 5) / 2 = 10 and the left (80 - 40) / 2 = 20. The last two arguments are the
  // frame's attribute and the interior's.
  const int n = windows.open(screen, CON_CENTRE_VERTICAL | CON_CENTRE_HORIZONTAL, Rect{1, 1, 5, 40},
                             3, 0x04, 0x40);
  EXPECT_EQ(n, 1);
  const Rect box = windows.active();
  EXPECT_EQ(box.top, 10);
  EXPECT_EQ(box.bottom, 14);
  EXPECT_EQ(box.left, 20);
  EXPECT_EQ(box.right, 59);
  // Style 3 in code page 437: ╒ ═ ╕ │ ╘ ╛, frame attribute on the edge.
  EXPECT_EQ(screen.at(10, 20), (Cell{0xD5, 0x04}));
  EXPECT_EQ(screen.at(10, 21), (Cell{0xCD, 0x04}));
  EXPECT_EQ(screen.at(10, 59), (Cell{0xB8, 0x04}));
  EXPECT_EQ(screen.at(12, 20), (Cell{0xB3, 0x04}));
  EXPECT_EQ(screen.at(14, 20), (Cell{0xD4, 0x04}));
  EXPECT_EQ(screen.at(14, 58), (Cell{0xCD, 0x04}));
  EXPECT_EQ(screen.at(14, 59), (Cell{0xBE, 0x04}));
  EXPECT_EQ(screen.at(12, 40), (Cell{' ', 0x40}));
  // Outside the window nothing moved.
  EXPECT_EQ(screen.at(9, 20).ch, static_cast<uint8_t>('a' + 29 % 26));
  EXPECT_EQ(screen.at(12, 60).ch, static_cast<uint8_t>('a' + 72 % 26));
}

TEST_F(ConsoleWindows, PrintCutsAtTheFrameAndReportsIt) {
  // The literal 3 stands for both centring flags, so the window again covers rows 10 to 14 and
  // columns 20 to 59.
  windows.open(screen, 3, Rect{1, 1, 5, 40}, 3, 0x04, 0x40);
  std::string shown;
  EXPECT_EQ(windows.print(screen, 0, 1, 0x17, "*** Error ***", &shown), 0);
  EXPECT_EQ(shown, "*** Error ***");
  // Print positions count from the interior's top left cell: row 0, column 1 is screen row 10 + 1
  // + 0 = 11 and column 20 + 1 + 1 = 22.
  EXPECT_EQ(screen.at(11, 22), (Cell{'*', 0x17}));
  EXPECT_EQ(screen.at(11, 21), (Cell{' ', 0x40}));

  // The interior is 38 columns wide, so from column 1 there is room for 37 characters. The part
  // that fits is still drawn and reported through shown, although the result is -1, and the frame
  // at column 59 stays whole.
  const std::string long_message(45, 'm');
  EXPECT_EQ(windows.print(screen, 1, 1, 0x17, long_message.c_str(), &shown), -1);
  EXPECT_EQ(shown, std::string(37, 'm'));
  EXPECT_EQ(screen.at(12, 58), (Cell{'m', 0x17}));
  EXPECT_EQ(screen.at(12, 59), (Cell{0xB3, 0x04}));

  // The interior has rows 0 to 2 and columns 0 to 37. These places lie one step outside it on each
  // side, while the check after the loop uses its last cell.
  struct Place {
    int row, column;
  } outside[] = {{-1, 0}, {3, 0}, {0, 38}, {0, -1}};
  for (const Place &p : outside)
    EXPECT_EQ(windows.print(screen, p.row, p.column, 0x17, "x", &shown), -1)
        << p.row << "," << p.column;
  EXPECT_EQ(windows.print(screen, 2, 37, 0x17, "x", &shown), 0);
}

TEST_F(ConsoleWindows, CloseRestoresWhatLayUnderInReverseOrder) {
  // A Screen copy is an independent snapshot, unaffected by the windows drawn afterwards.
  const Screen before = screen;
  EXPECT_EQ(windows.open(screen, 0, Rect{2, 2, 10, 30}, 0, 0x1F, 0x17), 1);
  windows.print(screen, 0, 0, 0x70, "first", nullptr);
  const Screen with_first = screen;
  // This window overlaps the first on rows 5 to 10, columns 20 to 30. Its close therefore has to
  // bring back cells of the first window, not the original background.
  EXPECT_EQ(windows.open(screen, 0, Rect{5, 20, 12, 50}, 1, 0x4F, 0x4E), 2);
  windows.print(screen, 3, 3, 0x70, "second", nullptr);
  EXPECT_EQ(windows.close(screen), 0);
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(screen.at(r, c), with_first.at(r, c)) << r << "," << c;
  EXPECT_EQ(windows.close(screen), 0);
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(screen.at(r, c), before.at(r, c)) << r << "," << c;
  // With no window left, close and print both fail with -1, and print accepts a null pointer for
  // the shown text throughout.
  EXPECT_EQ(windows.close(screen), -1);
  EXPECT_EQ(windows.print(screen, 0, 0, 0x07, "x", nullptr), -1);
}

// A terminal that changed its size: the screen keeps its cells from the
// top left, the cursor's row stays on it, and the windows keep their cells
// and still close to what lay under them, moved as the screen's rows moved.
TEST_F(ConsoleWindows, ResizeKeepsTheCellsTheCursorAndTheWindows) {
  // Row 22 doesn't exist on a screen of 20 rows, which forces the resize below to give up rows at
  // the top. Opening and printing in a window leave this cursor alone, or the positions checked
  // later would differ.
  screen.set_cursor(22, 70);
  const Screen before = screen;
  EXPECT_EQ(windows.open(screen, 0, Rect{15, 60, 19, 79}, 0, 0x1F, 0x17), 1);
  windows.print(screen, 0, 0, 0x70, "first", nullptr);
  const Screen with_window = screen;

  // 20 rows of 100: the cursor's row 22 becomes the last one, 3 rows went;
  // the window moves up by 3 and stays where its columns were.
  windows.resize(screen, 20, 100);
  ASSERT_EQ(screen.rows(), 20);
  ASSERT_EQ(screen.columns(), 100);
  EXPECT_EQ(screen.cursor_row(), 19);
  EXPECT_EQ(screen.cursor_column(), 70);
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 80; ++c)
      ASSERT_EQ(screen.at(r, c), with_window.at(r + 3, c)) << r << "," << c;
    // Columns gained by widening hold default cells; the old contents are neither stretched nor
    // rewrapped.
    for (int c = 80; c < 100; ++c) ASSERT_EQ(screen.at(r, c), Cell{}) << r << "," << c;
  }
  EXPECT_EQ(windows.active().top, 12);
  EXPECT_EQ(windows.active().left, 60);

  // 70 columns would cut the window: it moves left to stay whole.
  windows.resize(screen, 20, 70);
  // The window is 20 columns wide, so its left edge becomes 70 - 20 = 50. Its first interior cell
  // moves along to row 12 + 1 = 13, column 50 + 1 = 51.
  EXPECT_EQ(windows.active().left, 50);
  EXPECT_EQ(windows.active().right, 69);
  EXPECT_EQ(screen.at(13, 51), (Cell{'f', 0x70}));
  EXPECT_EQ(windows.close(screen), 0);
  // The window moved 10 columns left but the background did not. Closing must show each background
  // cell at its own column, including columns 50 to 59, which the window didn't cover when it was
  // opened.
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 70; ++c) ASSERT_EQ(screen.at(r, c), before.at(r + 3, c)) << r << "," << c;
}

TEST_F(ConsoleWindows, RefusesBadStylesAndPlacesOffTheScreen) {
  // Styles run from 0 to 5. Row 25 and column 80 are one past the last, and the final two cases
  // have a single row or column, too few for two opposite frame edges.
  struct Case {
    Rect r;
    int frame;
  } bad[] = {
      {{0, 0, 5, 10}, 6},  {{0, 0, 5, 10}, -1}, {{20, 0, 25, 10}, 0}, {{0, 75, 5, 80}, 0},
      {{-1, 0, 5, 10}, 0}, {{5, 5, 5, 10}, 0},  {{5, 5, 8, 5}, 0},
  };
  const Screen before = screen;
  for (const Case &c : bad) EXPECT_EQ(windows.open(screen, 0, c.r, c.frame, 0x07, 0x07), -1);
  // A refused open must leave no trace, neither an entry on the stack nor a changed cell.
  EXPECT_TRUE(windows.empty());
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(screen.at(r, c), before.at(r, c));
  // Style 5 draws no lines: the frame cells are blanks in the frame colour.
  EXPECT_EQ(windows.open(screen, 0, Rect{0, 0, 1, 1}, 5, 0x30, 0x07), 1);
  EXPECT_EQ(screen.at(0, 0), (Cell{' ', 0x30}));
  // One window is already open, so counting from 1 fills the stack to its limit and the next open
  // is refused. Windows may share the same place.
  for (int i = 1; i < console::kMaxWindows; ++i)
    EXPECT_GT(windows.open(screen, 0, Rect{0, 0, 3, 3}, 0, 0x07, 0x07), 0);
  EXPECT_EQ(windows.open(screen, 0, Rect{0, 0, 3, 3}, 0, 0x07, 0x07), -1);
}

TEST(ConsoleErrorBox, PlacedBelowOrAboveTheCursorAndKeptOnScreen) {
  // The box is 3 rows high and 4 columns wider than its text: 29 characters span columns 0 to 32.
  // From row 20 it ends on row 24, the last one; from row 21 it would end on row 25, so it goes to
  // 21 - 4 = 17 instead. A text of 76 fills all 80 columns and 77 can't fit.
  struct Case {
    int row, column;
    size_t length;
    bool fits;
    Rect place;
  } cases[] = {
      {5, 0, 29, true, {7, 0, 9, 32}},       // two rows below
      {20, 10, 10, true, {22, 10, 24, 23}},  // row 20 still fits below
      {21, 10, 10, true, {17, 10, 19, 23}},  // below row 20: four rows above
      {24, 0, 29, true, {20, 0, 22, 32}},
      {3, 70, 10, true, {5, 66, 7, 79}},  // moved left to stay on screen
      {3, 0, 76, true, {5, 0, 7, 79}},    // exactly the screen width
      {3, 0, 77, false, {}},              // too wide
  };
  for (const Case &c : cases) {
    Rect r;
    ASSERT_EQ(console::error_box_place(c.row, c.column, c.length, 25, 80, r), c.fits)
        << c.row << "," << c.column;
    if (!c.fits) continue;
    EXPECT_EQ(r.top, c.place.top);
    EXPECT_EQ(r.left, c.place.left);
    EXPECT_EQ(r.bottom, c.place.bottom);
    EXPECT_EQ(r.right, c.place.right);
  }
}

// ---- rendering ----

TEST(ConsoleRender, PcAttributesAndCodePage437) {
  // The low four bits are the foreground, the high four the background. PC colours number blue 1
  // and red 4, terminals the other way round, so 0x17 gives background 44 and 0x4F gives 41. The
  // top bit of each half selects the bright range: 0xE9 becomes 94 and 103, not blinking text. The
  // leading 0 clears earlier attributes.
  EXPECT_EQ(console::sgr_for(0x07), "\x1b[0;37;40m");
  EXPECT_EQ(console::sgr_for(0x4F), "\x1b[0;97;41m");
  EXPECT_EQ(console::sgr_for(0x4E), "\x1b[0;93;41m");
  EXPECT_EQ(console::sgr_for(0x17), "\x1b[0;37;44m");
  EXPECT_EQ(console::sgr_for(0x04), "\x1b[0;31;40m");
  EXPECT_EQ(console::sgr_for(0x40), "\x1b[0;30;41m");
  EXPECT_EQ(console::sgr_for(0xE9), "\x1b[0;94;103m");
  for (int ch = 0; ch < 256; ++ch)
    ASSERT_NE(console::cp437_to_utf8(static_cast<uint8_t>(ch)), nullptr);
  // Byte 0 must come out as a blank, since a cell that printed nothing would shift the rest of its
  // row to the left.
  const struct {
    uint8_t ch;
    const char *utf8;
  } glyphs[] = {{'A', "A"},  {0xD5, "╒"}, {0xCD, "═"}, {0xB8, "╕"}, {0xB3, "│"},
                {0xD4, "╘"}, {0xBE, "╛"}, {0xDA, "┌"}, {0xC4, "─"}, {0xD9, "┘"},
                {0x81, "ü"}, {0xE1, "ß"}, {0xFE, "■"}, {0x00, " "}};
  for (const auto &g : glyphs) EXPECT_STREQ(console::cp437_to_utf8(g.ch), g.utf8) << int(g.ch);
}

TEST(ConsoleRender, WritesOnlyWhatChangedAndPutsTheCursorBack) {
  // The view records what the terminal currently shows. render_clear sets it to a blank screen,
  // and render_changes compares against it and brings it up to date.
  console::TerminalView view;
  std::string out;
  console::render_clear(25, 80, view, out);
  EXPECT_EQ(out, "\x1b[0;37;40m\x1b[2J\x1b[H");
  Screen want;
  want.reset(25, 80);
  out.clear();
  console::render_changes(want, view, out);
  EXPECT_EQ(out, "");

  // Terminal positions count from 1, so cell (10, 20) is addressed as 11;21. The two frame cells
  // are adjacent and share an attribute, so one move and one colour sequence serve both. The
  // cursor goes to its own place, 4;1, after the last cell.
  want.put(10, 20, 0xD5, 0x04);
  want.put(10, 21, 0xCD, 0x04);
  want.put(24, 79, 'z', 0x07);
  want.set_cursor(3, 0);
  console::render_changes(want, view, out);
  EXPECT_EQ(out, "\x1b[11;21H\x1b[0;31;40m╒═\x1b[25;80H\x1b[0;37;40mz\x1b[4;1H");
  out.clear();
  // The earlier call stored the new cells and cursor in the view, so repeating it sends nothing.
  console::render_changes(want, view, out);
  EXPECT_EQ(out, "");
}

// ---- plain mode ----

TEST(ConsolePlain, ProgressOnStandardOutputWindowTextsOnStandardError) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string line = "\n\nConverting news for conference -3, Title: T\n";
  EXPECT_EQ(con_printf("\n\nConverting news for conference %d, Title: %s\n", -3, "T"),
            static_cast<int>(line.size()));
  EXPECT_EQ(con_window_open(3, 1, 1, 5, 40, 3, 0x04, 0x40), 1);
  EXPECT_EQ(con_window_print(0, 1, 0x17, "*** Error ***"), 0);
  // The same width limit holds without a screen: 37 of the 40 digits go out, which is three full
  // tens and 0123456, and the call reports the cut with -1.
  EXPECT_EQ(con_window_print(1, 1, 0x17, "0123456789012345678901234567890123456789"), -1);
  // Neither wait finds a key, and even the endless one returns at once, so a run without a
  // terminal can't hang here.
  EXPECT_EQ(con_key_wait(15), -1);
  EXPECT_EQ(con_key_wait(CON_WAIT_FOREVER), -1);
  EXPECT_EQ(con_window_close(), 0);
  EXPECT_EQ(con_window_close(), -1);
  EXPECT_EQ(con_error_box("No news text has been created"), 0);
  // A text too wide for the box is refused whole, so none of it appears in the expected error
  // output.
  EXPECT_EQ(con_error_box(std::string(77, 'x').c_str()), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, line);
  EXPECT_EQ(err,
            "*** Error ***\n"
            "0123456789012345678901234567890123456\n"
            "[ Error ] No news text has been created\n");
}

// Progress lines are kept back for a moment in plain mode; a box's text on
// standard error still comes after them and before what follows when both
// streams go to one file, and nothing is lost at exit.
TEST(ConsolePlain, TheTwoStreamsKeepTheirOrderInOneFile) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/console_plain.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Empties the stdio buffers before the fork. Otherwise the child would inherit pending test
  // output and write it into the file at its own exit.
  std::fflush(nullptr);
  // The child points both streams at one open file, so they share a single write position and the
  // file records the order in which the bytes were really written.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (int i = 0; i < 300; ++i) con_printf("line %d\n", i);
    con_error_box("No news text has been created");
    for (int i = 300; i < 600; ++i) con_printf("line %d\n", i);
    // A normal exit runs the exit handlers and flushes buffers, which the last lines depend on,
    // and keeps the child from going on into the remaining tests.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string want;
  for (int i = 0; i < 600; ++i) {
    if (i == 300) want += "[ Error ] No news text has been created\n";
    want += "line " + std::to_string(i) + "\n";
  }
  std::string got;
  char buffer[4096];
  // The child shares this descriptor's file offset and left it at the end, so a plain read would
  // find nothing. pread takes its own offset, the number of bytes gathered so far.
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(got.size()))) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(got, want);
}

}  // namespace
