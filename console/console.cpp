// The console's two modes and the operations over them.
//
// Both modes keep a shadow screen and a window stack, so geometry and
// cutting are the same; terminal mode also draws the shadow on the terminal
// after every operation, plain mode sends window texts to standard error.
#include "console/console.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/plainout.h"
#include "console/render.h"
#include "console/screen.h"
#include "console/signals.h"
#include "console/terminal.h"
#include "console/windows.h"

namespace {

constexpr double kTicksPerSecond = 18.2065;  // the PC's BIOS timer
constexpr uint8_t kErrorFrameAttr = 0x4F;    // white on red
constexpr uint8_t kErrorTextAttr = 0x4E;     // yellow on red
constexpr char kErrorTitle[] = "[ Error ]";

enum class Mode { kUninitialised, kPlain, kTerminal };

struct Console {
  Mode mode = Mode::kUninitialised;
  bool keyboard = false;
  console::Screen screen;
  console::WindowStack windows;
  console::TerminalView view;
  std::string output;  // terminal bytes waiting to be written
  bool ready = false;  // the plain-mode screen has been set up
};

Console state;

console::Screen &screen() {
  if (!state.ready) {
    state.screen.reset(CON_PLAIN_ROWS, CON_PLAIN_COLUMNS);
    state.ready = true;
  }
  return state.screen;
}

bool terminal() {
  return state.mode == Mode::kTerminal;
}

// Prepares what a signal handler writes to take the open windows off the
// terminal: the screen as it is with every window closed, rendered against
// what the terminal shows now.
void note_undo() {
  if (state.windows.empty()) {
    console::term::set_undo(std::string());
    return;
  }
  console::Screen under = state.screen;
  console::WindowStack windows = state.windows;
  while (!windows.empty()) windows.close(under);
  console::TerminalView view = state.view;
  std::string sequence;
  console::render_changes(under, view, sequence);
  console::term::set_undo(sequence);
}

void report_line(const std::string &text);

// A terminal that changed its size: the shadow screen and its windows are
// drawn afresh at the new size; one narrower than CON_MIN_COLUMNS is left
// for plain output (the screen cleared, one line on standard error saying
// so), as a program started there would have needed.
void follow_resize() {
  if (!terminal() || !console::signals::take_resize()) return;
  int rows = state.screen.rows();
  int columns = state.screen.columns();
  if (!console::term::size(rows, columns)) return;
  if (rows == state.screen.rows() && columns == state.screen.columns()) return;
  if (columns < CON_MIN_COLUMNS) {
    console::term::set_undo(std::string());
    console::term::note_cursor(0, 0);
    static constexpr char kClear[] = "\x1b[0m\x1b[H\x1b[2J";
    console::term::write_all(kClear, sizeof kClear - 1);
    console::term::restore();
    state.mode = Mode::kPlain;
    char line[160];
    std::snprintf(line, sizeof line,
                  "The terminal is now %d columns wide, fewer than %d: going on in plain output "
                  "(no windows, no pauses)",
                  columns, CON_MIN_COLUMNS);
    report_line(line);
    // What the open windows show goes to standard error, as plain mode
    // shows it, before the screen that held them is given up.
    for (const console::Rect &box : state.windows.boxes()) {
      for (int row = box.top + 1; row < box.bottom; ++row) {
        std::string text;
        for (int column = box.left + 1; column < box.right; ++column)
          text += static_cast<char>(state.screen.at(row, column).ch);
        const size_t first = text.find_first_not_of(' ');
        if (first != std::string::npos)
          report_line(text.substr(first, text.find_last_not_of(' ') - first + 1));
      }
    }
    return;
  }
  state.windows.resize(state.screen, rows, columns);
  state.view = console::TerminalView{};
  console::render_clear(rows, columns, state.view, state.output);
}

// Brings the terminal up to date with the shadow screen.
void show() {
  follow_resize();
  if (!terminal()) return;
  // Whatever else wrote to the terminal since (the shell, another module's
  // output) may have moved its cursor: place it afresh each time.
  state.view.cursor_row = -1;
  console::render_changes(state.screen, state.view, state.output);
  if (!state.output.empty()) {
    console::term::write_all(state.output.data(), state.output.size());
    state.output.clear();
  }
  console::term::note_cursor(state.screen.cursor_row(), state.screen.cursor_column());
  note_undo();
}

void ring_bell() {
  if (terminal()) console::term::write_all("\a", 1);
}

// Plain mode: one text of a window or box as a line on standard error,
// after what standard output holds, so the two keep their order when they
// go to one place.
void report_line(const std::string &text) {
  if (terminal()) return;
  console::plain::flush();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void show();

// Sleeps; a change of the terminal's size on the way is drawn at once.
void sleep_ms(long long ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    if (terminal()) show();
  }
}

[[noreturn]] void unusable(const char *why) {
  console::plain::flush();
  std::fflush(stdout);
  std::fprintf(stderr, "Console unusable: %s\n", why);
  std::fflush(stderr);
  std::exit(CON_EXIT_UNUSABLE);
}

}  // namespace

extern "C" void con_init(void) {
  if (state.mode != Mode::kUninitialised) return;
  if (!console::term::output_is_terminal()) {
    std::fflush(stdout);
    state.mode = Mode::kPlain;
    screen();
    console::signals::install();
    return;
  }
  int rows = CON_PLAIN_ROWS;
  int columns = CON_PLAIN_COLUMNS;
  console::term::size(rows, columns);
  if (columns < CON_MIN_COLUMNS) {
    char why[160];
    std::snprintf(why, sizeof why,
                  "the terminal has %d columns, at least %d are needed; with standard output "
                  "redirected (as in convfile | cat) it runs at any width",
                  columns, CON_MIN_COLUMNS);
    unusable(why);
  }
  state.mode = Mode::kTerminal;
  state.keyboard = console::term::input_is_terminal();
  state.screen.reset(rows, columns);
  state.ready = true;
  console::plain::flush();
  std::fflush(stdout);
  console::render_clear(rows, columns, state.view, state.output);
  console::term::enter(state.keyboard);
  console::signals::install();
  console::signals::watch_resize();
  show();
}

extern "C" int con_printf(const char *format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // One formatting into a buffer on the stack serves every progress line;
  // only a longer text is formatted a second time, into one of its size.
  char small[512];
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return -1;
  }
  std::string large;
  const char *text_data = small;
  if (static_cast<size_t>(length) >= sizeof small) {
    large.assign(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    large.resize(static_cast<size_t>(length));
    text_data = large.data();
  }
  va_end(again);
  return con_write_text(text_data, static_cast<size_t>(length));
}

extern "C" int con_write_text(const char *text, size_t length) {
  if (text == nullptr || length > static_cast<size_t>(INT_MAX)) return -1;
  const int bells = screen().teletype(text, length);
  if (terminal()) {
    show();
    for (int i = 0; i < bells; ++i) ring_bell();
  } else if (state.mode == Mode::kPlain) {
    // A write of its own for every line would be a system call per record
    // converted: plain mode holds the text up to 100 ms.
    console::plain::write(text, length);
  } else {
    // No console yet: the C library's stream, which nothing else holds.
    std::fwrite(text, 1, length, stdout);
  }
  return static_cast<int>(length);
}

extern "C" void con_print_text(const char *text) {
  if (text != nullptr) con_write_text(text, std::strlen(text));
}

extern "C" int16_t con_key_wait(int16_t ticks) {
  if (!terminal()) return -1;
  const bool forever = ticks < 0;
  if (!state.keyboard) {
    if (!forever) sleep_ms(static_cast<long long>(ticks * 1000.0 / kTicksPerSecond + 0.5));
    return -1;
  }
  console::term::discard_input();
  const long long deadline =
      forever ? 0 : now_ms() + static_cast<long long>(ticks * 1000.0 / kTicksPerSecond + 0.5);
  for (;;) {
    long timeout = -1;
    if (!forever) {
      const long long left = deadline - now_ms();
      timeout = left > 0 ? static_cast<long>(left) : 0;
    }
    const int key = console::term::read_key(timeout);
    if (key >= 0) return static_cast<int16_t>(key);
    if (key == console::term::kInterrupted) {
      // The terminal may have changed its size; gone to plain output, the
      // wait ends as plain mode's do.
      show();
      if (!terminal()) return -1;
      continue;
    }
    return -1;
  }
}

extern "C" int16_t con_window_open(uint16_t centre, int16_t top, int16_t left, int16_t bottom,
                                   int16_t right, int16_t frame, uint8_t frame_attr,
                                   uint8_t fill_attr) {
  const int number = state.windows.open(screen(), centre, console::Rect{top, left, bottom, right},
                                        frame, frame_attr, fill_attr);
  show();
  return static_cast<int16_t>(number);
}

extern "C" int16_t con_window_print(int16_t row, int16_t column, uint8_t attr, const char *text) {
  std::string shown;
  const int result = state.windows.print(screen(), row, column, attr, text, &shown);
  if (!state.windows.empty() && text != nullptr && !shown.empty()) report_line(shown);
  show();
  return static_cast<int16_t>(result);
}

extern "C" int16_t con_window_close(void) {
  const int result = state.windows.close(screen());
  show();
  return static_cast<int16_t>(result);
}

extern "C" int16_t con_error_box(const char *text) {
  if (text == nullptr) return -1;
  console::Screen &s = screen();
  const int row = s.cursor_row();
  const int column = s.cursor_column();
  console::Rect box;
  if (!console::error_box_place(row, column, std::strlen(text), s.rows(), s.columns(), box))
    return -1;
  const int width = box.width();
  const int left = box.left;
  const int top = box.top;

  if (state.windows.open(s, 0, box, 0, kErrorFrameAttr, kErrorFrameAttr) < 0) return -1;
  // The title sits centred on the top line, cut to the box if it is wider.
  const int title_length = static_cast<int>(sizeof kErrorTitle - 1);
  const int title_left = left + (width > title_length ? (width - title_length) / 2 : 0);
  for (int i = 0; i < title_length && title_left + i <= box.right; ++i)
    s.put(top, title_left + i, static_cast<uint8_t>(kErrorTitle[i]), kErrorFrameAttr);
  std::string line(1, ' ');
  line += text;
  state.windows.print(s, 0, 0, kErrorTextAttr, line.c_str(), nullptr);
  report_line(std::string(kErrorTitle) + line);
  show();
  ring_bell();

  con_key_wait(CON_WAIT_FOREVER);

  state.windows.close(s);
  s.set_cursor(row, column);
  show();
  return 0;
}

extern "C" void con_final_note(const char *text) {
  if (text == nullptr) return;
  if (terminal()) {
    console::term::restore();
    state.mode = Mode::kPlain;
  }
  report_line(text);
}

extern "C" void con_set_stop_note(const char *text) {
  console::signals::set_note(text);
}
