// The console on a real terminal: a private tmux server with one 80 x 25
// pane. Each test starts a program in the pane, reads the pane back and
// types into it; every wait has a deadline.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "console_tmux.h"
#include "convfile/convfile.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::screen_text;
using testsupport::Tmux;
using Screen = std::vector<std::string>;

constexpr int kDeadlineMs = 10000;

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What the console driver prints on row `row` (see fill_screen there).
std::string fill_row(int row) {
  std::string line;
  while (line.size() < 79) line += "row" + std::to_string(row) + "-.....";
  return line.substr(0, 79);
}

// The text as one word for sh.
std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The screen as text for a failure message.
std::string dump(const Screen &s) {
  std::string out = "\n";
  for (const std::string &line : s) out += "|" + line + "\n";
  return out;
}

// Types `key` until the program's screen shows `until`: a key that arrives
// just before a wait begins is discarded by it, so one may not be enough.
bool type_until(Tmux &tmux, const std::string &key, const std::string &until) {
  for (int i = 0; i < 50; ++i) {
    tmux.send_keys(key);
    if (tmux.wait_for_text(until, 200)) return true;
  }
  return false;
}

// Runs command in the pane's shell and shows "exit <status>" after it; the
// shell stays, so the screen stays as the program left it.
std::string and_show_status(const std::string &command) {
  return command + "; echo \"exit $?\"; sleep 60";
}

// The rows of a capture with its colour sequences.
std::vector<std::string> attribute_rows(const std::string &capture) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at <= capture.size()) {
    const size_t end = capture.find('\n', at);
    rows.push_back(capture.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rows;
}

// The screen's text as one line: rows without their trailing blanks, empty
// ones left out, joined by one blank; a row filled to the right edge goes
// on in the next without one (the terminal wrapped it there).
std::string joined(const Screen &s) {
  std::string out;
  bool wrapped = false;
  for (std::string row : s) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (row.empty()) continue;
    if (!out.empty() && !wrapped) out += ' ';
    out += row;
    size_t characters = 0;
    for (const char c : row) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    wrapped = characters >= 80;
  }
  return out;
}

class Terminal : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

struct BoxCase {
  const char *name;
  const char *text;
  int lines, indent;  // where the driver leaves the cursor
  int top, left;      // where the box must be
};

void PrintTo(const BoxCase &c, std::ostream *os) {
  *os << c.name;
}

class ErrorBoxOnTerminal : public Terminal, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(ErrorBoxOnTerminal, ShowsTitleAndTextWaitsForAKeyThenRestores) {
  const BoxCase &c = GetParam();
  Tmux tmux(and_show_status(std::string(CONSOLE_DRIVER_BIN) + " errorbox " + quoted(c.text) + " " +
                            std::to_string(c.lines) + " " + std::to_string(c.indent)));
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("[ Error ]", kDeadlineMs));
  Screen s;
  const std::string text = c.text;
  const int width = static_cast<int>(text.size()) + 4;
  ASSERT_TRUE(tmux.wait_for(
      [&](const Screen &now) {
        return screen_text(now, c.top + 1, c.left + 2, 1) == text.substr(0, 1);
      },
      kDeadlineMs, &s));
  const int title_at = (width - 9) / 2;
  EXPECT_EQ(screen_text(s, c.top, c.left, width), "┌" + repeat("─", title_at - 1) + "[ Error ]" +
                                                      repeat("─", width - title_at - 10) + "┐");
  EXPECT_EQ(screen_text(s, c.top + 1, c.left, width), "│ " + text + " │");
  EXPECT_EQ(screen_text(s, c.top + 2, c.left, width), "└" + repeat("─", width - 2) + "┘");
  // Beside the box the screen is as it was.
  if (c.top < c.lines && c.left > 0) {
    EXPECT_EQ(screen_text(s, c.top, 0, c.left),
              fill_row(c.top).substr(0, static_cast<size_t>(c.left)));
  }
  // The colours: white on red frame, yellow on red text.
  const std::string attributes = tmux.screen_with_attributes();
  EXPECT_NE(attributes.find("41m"), std::string::npos);

  // It waits without limit.
  struct timespec pause = {0, 500 * 1000000L};
  nanosleep(&pause, nullptr);
  EXPECT_EQ(screen_text(tmux.screen(), c.top + 1, c.left, width), "│ " + text + " │");

  ASSERT_TRUE(type_until(tmux, "x", "closed 0"));
  s = tmux.screen();
  for (int row = c.top; row <= c.top + 2; ++row) {
    std::string want;
    if (row < c.lines) want = fill_row(row);
    if (row == c.lines) want = std::string(static_cast<size_t>(c.indent), ' ') + "closed 0";
    EXPECT_EQ(screen_text(s, row, 0, 80), screen_text({want}, 0, 0, 80)) << "row " << row;
  }
  // The cursor was put back: the next output follows the indent.
  EXPECT_EQ(screen_text(s, c.lines, c.indent, 8), "closed 0");
  EXPECT_TRUE(type_until(tmux, "q", "exit 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Places, ErrorBoxOnTerminal,
    ::testing::Values(
        // Cursor at row 24: the box goes four rows above it.
        BoxCase{"AboveTheCursor", "No news text has been created", 24, 0, 20, 0},
        // Cursor at row 3, column 70: two rows below, moved left to fit.
        BoxCase{"BelowAndMovedLeft", "Major problem--can't open renamed files", 3, 70, 5, 37}),
    [](const ::testing::TestParamInfo<BoxCase> &p) { return std::string(p.param.name); });

TEST_F(Terminal, FatalWindowCoversRows10To14AndColumns20To59) {
  Tmux tmux(and_show_status(std::string(CONSOLE_DRIVER_BIN) + " fatal 177 convfile " +
                            quoted("Creating News Text V-File") + " 10"));
  ASSERT_TRUE(tmux.started());
  // The window stays about 0.8 seconds; catch it with both texts in.
  Screen s;
  ASSERT_TRUE(tmux.wait_for(
      [](const Screen &now) {
        return screen_text(now, 12, 22, 25) == "Creating News Text V-File" &&
               screen_text(now, 14, 59, 1) == "╛";
      },
      kDeadlineMs, &s));
  const std::string blank(80, ' ');
  const std::string inside = "│" + std::string(38, ' ') + "│";
  EXPECT_EQ(screen_text(s, 9, 0, 80), blank);
  EXPECT_EQ(screen_text(s, 10, 19, 42), " ╒" + repeat("═", 38) + "╕ ");
  EXPECT_EQ(screen_text(s, 11, 20, 40), "│ *** Error ***" + std::string(24, ' ') + "│");
  EXPECT_EQ(screen_text(s, 12, 20, 40), "│ Creating News Text V-File" + std::string(12, ' ') + "│");
  EXPECT_EQ(screen_text(s, 13, 20, 40), inside);
  EXPECT_EQ(screen_text(s, 14, 19, 42), " ╘" + repeat("═", 38) + "╛ ");
  EXPECT_EQ(screen_text(s, 15, 0, 80), blank);
  // The colours: the frame red on black, the texts light grey on blue, and
  // the rest of the inside (its empty row 13 shows it) black on red.
  const std::vector<std::string> coloured = attribute_rows(tmux.screen_with_attributes());
  ASSERT_GT(coloured.size(), 13u);
  EXPECT_NE(coloured[11].find("\x1b[37m\x1b[44m*** Error ***"), std::string::npos) << coloured[11];
  EXPECT_NE(coloured[13].find("\x1b[31m" + std::string("│") + "\x1b[30m\x1b[41m" +
                              std::string(38, ' ') + "\x1b[31m\x1b[40m│"),
            std::string::npos)
      << coloured[13];

  ASSERT_TRUE(tmux.wait_for_text("exit 1", kDeadlineMs));
  s = tmux.screen();
  for (int row = 10; row <= 14; ++row) EXPECT_EQ(screen_text(s, row, 0, 80), blank) << row;
  EXPECT_EQ(slurp("database.err"),
            "Error Creating News Text V-File in module convfile, line 177, error 10\n");
  // Below the program's screen, one line says what happened and what next.
  EXPECT_NE(joined(s).find("before the failure convfile stopped: Creating News Text V-File (line "
                           "177, error 10, in database.err); " CV_NEXT_STEP " exit 1"),
            std::string::npos)
      << dump(s);
}

struct WaitCase {
  const char *name;
  const char *command;  // driver arguments, and how its input is given
  const char *keys;     // typed after "ready" shows, or empty
  int key;              // the result it must print
  int min_ms, max_ms;   // bounds on how long the wait took
};

void PrintTo(const WaitCase &c, std::ostream *os) {
  *os << c.name;
}

class KeyWaitOnTerminal : public Terminal, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KeyWaitOnTerminal, EndsOnAKeyOrAfterItsTicks) {
  const WaitCase &c = GetParam();
  Tmux tmux(std::string(CONSOLE_DRIVER_BIN) + " " + c.command);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("ready", kDeadlineMs));
  if (*c.keys != '\0' && c.key >= 0) {
    ASSERT_TRUE(type_until(tmux, c.keys, "got"));
  } else if (*c.keys != '\0') {
    tmux.send_keys(c.keys);
  }
  Screen s;
  ASSERT_TRUE(tmux.wait_for([](const Screen &now) { return screen_text(now, 1, 0, 3) == "got"; },
                            kDeadlineMs, &s))
      << dump(s);
  int key = 0;
  long long elapsed = 0;
  ASSERT_EQ(std::sscanf(s[1].c_str(), "got %d after %lld ms", &key, &elapsed), 2) << s[1];
  EXPECT_EQ(key, c.key);
  EXPECT_GE(elapsed, c.min_ms);
  EXPECT_LE(elapsed, c.max_ms);
  // The key that ended the wait was consumed, not echoed.
  EXPECT_EQ(screen_text(s, 2, 0, 10), std::string(10, ' '));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, KeyWaitOnTerminal,
    ::testing::Values(
        // 18 ticks are 989 ms.
        WaitCase{"TimesOut", "timed 18", "", -1, 960, 5000},
        WaitCase{"EndsOnAKey", "timed 300", "x", 'x', 0, 9000},
        WaitCase{"CursorKey", "timed 300", "Up", 0x141, 0, 9000},
        // A key typed before the wait is dropped: 9 ticks (494 ms) run out.
        WaitCase{"DiscardsTypeAhead", "timed 9 1500", "a", -1, 470, 5000},
        // Without a keyboard, keys do not count and the ticks still pass.
        WaitCase{"NoKeyboard", "timed 9 < /dev/null; sleep 60", "a", -1, 470, 5000}),
    [](const ::testing::TestParamInfo<WaitCase> &p) { return std::string(p.param.name); });

TEST_F(Terminal, ConverterDrawsItsLinesAndRestoresTheTerminal) {
  std::vector<uint8_t> old(150, 0x55);
  testsupport::write_file("PAGEWIRE.OPT", old);
  Tmux tmux("stty -g > before; " + std::string(CONVFILE_BIN) +
            "; s=$?; stty -g > after; echo \"status $s\"; sleep 60");
  ASSERT_TRUE(tmux.started());
  // No news database here: the run ends in the error box, which waits.
  ASSERT_TRUE(tmux.wait_for_text("No news text has been created", kDeadlineMs));
  ASSERT_TRUE(type_until(tmux, "x", "status")) << dump(tmux.screen());
  const Screen s = tmux.screen();
  SCOPED_TRACE(dump(s));
  EXPECT_EQ(screen_text(s, 0, 0, 80), std::string(80, ' '));
  EXPECT_EQ(screen_text(s, 2, 0, 26), "Option Record conversion  ");
  EXPECT_EQ(screen_text(s, 3, 0, 34), "Option Record successuflly updated");
  EXPECT_EQ(screen_text(s, 5, 0, 31), "News text database conversion  ");
  // The box is gone and the shell's line follows the program's.
  EXPECT_EQ(screen_text(s, 8, 0, 80), std::string(80, ' '));
  EXPECT_EQ(screen_text(s, 6, 0, 8), "status 0");
  EXPECT_EQ(testsupport::read_file("PAGEWIRE.OPT")[119], 0x4E);
  EXPECT_FALSE(slurp("before").empty());
  EXPECT_EQ(slurp("after"), slurp("before"));
}

class SignalOnTerminal : public Terminal, public ::testing::WithParamInterface<int> {};

TEST_P(SignalOnTerminal, RestoresTheTerminalAndDiesOfTheSignal) {
  const int sig = GetParam();
  Tmux tmux("stty -g > before; " + std::string(CONSOLE_DRIVER_BIN) +
            " wait; s=$?; stty -g > after; echo \"ended $s\"; sleep 60");
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("waiting", kDeadlineMs));
  const int pid = std::atoi(slurp("driver.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, sig), 0);
  ASSERT_TRUE(tmux.wait_for_text("ended " + std::to_string(128 + sig), kDeadlineMs));
  EXPECT_FALSE(slurp("before").empty());
  EXPECT_EQ(slurp("after"), slurp("before"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOnTerminal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGINT    ? "Interrupt"
                                              : p.param == SIGTERM ? "Terminate"
                                                                   : "HangUp");
                         });

}  // namespace

// Ctrl-C while the error box waits: the cells under the box come back before
// the process dies of the signal.
TEST_F(Terminal, InterruptInABoxLeavesNoPieceOfIt) {
  // The shell keeps going after the key (a trap with a command leaves the
  // program the default action).
  Tmux tmux("trap true INT; " + and_show_status(std::string(CONSOLE_DRIVER_BIN) + " errorbox " +
                                                quoted("No news text has been created") + " 22 0"));
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("No news text has been created", kDeadlineMs));
  tmux.send_keys("C-c");
  ASSERT_TRUE(tmux.wait_for_text("exit 130", kDeadlineMs)) << dump(tmux.screen());
  const Screen s = tmux.screen();
  SCOPED_TRACE(dump(s));
  // The box stood on rows 18 to 20, four rows above the cursor.
  for (int row = 18; row <= 20; ++row)
    EXPECT_EQ(screen_text(s, row, 0, 79), fill_row(row)) << "row " << row;
  EXPECT_EQ(screen_text(s, 22, 0, 8), "exit 130");
}

// The converter's own runs on a terminal: an interruption, and the terminal
// resized under it.
class ConverterOnTerminal : public Terminal {
 protected:
  void SetUp() override {
    Terminal::SetUp();
    if (IsSkipped()) return;
    const testsupport::RunResult made =
        testsupport::run_program({MKNEWS_BIN, "-n", "40", dir_.path() + "/data"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
  }
  // The shell goes on after Ctrl-C (a trap with a command leaves the
  // program the default action) and shows the status.
  static std::string command() {
    return "cd data && trap true INT; " + and_show_status(std::string(CONVFILE_BIN));
  }
};

TEST_F(ConverterOnTerminal, InterruptSaysSoAndGivesTheWayBack) {
  Tmux tmux(command());
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("Converting news for conference", kDeadlineMs));
  tmux.send_keys("C-c");
  ASSERT_TRUE(tmux.wait_for_text("exit 130", kDeadlineMs)) << dump(tmux.screen());
  const Screen s = tmux.screen();
  const std::string text = joined(s);
  EXPECT_NE(text.find("Renaming existing news files to OLDNEWS"), std::string::npos) << dump(s);
  EXPECT_NE(text.find("Interrupted: convfile stopped part way; " CV_NEXT_STEP " exit 130"),
            std::string::npos)
      << dump(s);
}

// Every row the converter's screen may show, so that a garbled one is seen.
bool converter_row(const std::string &row) {
  static const std::regex kRow(
      "(|Option Record conversion|Option Record successuflly updated|News text database "
      "conversion|Renaming existing news files to OLDNEWS|Existing files opened\\. New files "
      "created sucessfully|Converting news for conference [0-9]+, Title: Generated news item "
      "number "
      "[0-9]+) *");
  return std::regex_match(row, kRow);
}

// A terminal made wider mid-run shows the same screen at its new size; one
// made narrower than 80 columns gets a line saying so, and the run goes on
// in plain output to its end.
TEST_F(ConverterOnTerminal, ResizedItRedrawsThenBelow80ColumnsGoesOnPlainly) {
  Tmux tmux(command());
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_for_text("Converting news for conference 1,", kDeadlineMs));
  tmux.resize(100, 20);
  Screen s;
  ASSERT_TRUE(tmux.wait_for(
      [](const Screen &now) {
        return now.size() == 20 && joined(now).find("conference 3,") != std::string::npos;
      },
      kDeadlineMs, &s))
      << dump(s);
  for (const std::string &row : s) EXPECT_TRUE(converter_row(row)) << dump(s);
  EXPECT_NE(joined(s).find("Renaming existing news files to OLDNEWS Existing files opened. New "
                           "files created sucessfully Converting news for conference 0,"),
            std::string::npos)
      << dump(s);

  tmux.resize(70, 25);
  ASSERT_TRUE(tmux.wait_for_text("exit 0", 60000)) << dump(tmux.screen());
  const std::string all = joined(tmux.history());
  EXPECT_NE(all.find("The terminal is now 70 columns wide, fewer than 80: going on in plain "
                     "output (no windows, no pauses)"),
            std::string::npos)
      << all;
  // The rows are 70 wide now: the line's end wraps.
  EXPECT_NE(all.find("Converting news for conference 39, Title: Generated news item number 3"),
            std::string::npos)
      << all;
}
