// Fatal error report: a red window for a moment, one line appended to
// database.err, exit status 1.
//
// database.err line: "Error <message> in module <module>, line <line>, error <code>\n"
// where code is the storage engine's last recorded error code (0 if none).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "convfile/convfile.h"
#include "isam/errstat.h"
#include "platform/platform.h"

namespace {

constexpr char kLogName[] = "database.err";
constexpr int16_t kPauseTicks = 15;
constexpr uint8_t kFrameAttr = 0x04;  // red on black
constexpr uint8_t kFillAttr = 0x40;   // black on red
constexpr uint8_t kTextAttr = 0x17;   // light grey on blue
constexpr int16_t kFrameStyle = 3;    // double top and bottom, single sides

const char *or_null(const char *text) {
  return text != nullptr ? text : "(null)";
}

// The line of the log: "Error %s in module %s, line %d, error %d\n", built
// without a fixed buffer so that a message of any length goes in whole.
std::string log_line(int16_t line, const char *module, const char *message) {
  return std::string("Error ") + or_null(message) + " in module " + or_null(module) + ", line " +
         std::to_string(line) + ", error " + std::to_string(error_status.code) + "\n";
}

// The last line on standard error: what stopped the run, and the way back.
std::string final_line(int16_t line, const char *module, const char *message, bool logged) {
  return std::string(or_null(module)) + " stopped: " + or_null(message) + " (line " +
         std::to_string(line) + ", error " + std::to_string(error_status.code) +
         (logged ? ", in database.err" : "") + "); " + CV_NEXT_STEP;
}

// False when the line did not reach the file (it cannot be opened, the disk
// is full); nothing is written through an open that failed.
bool append_log(const std::string &text) {
  FILE *log = plat_stream_open(kLogName, "at");
  if (log == nullptr) return false;
  const bool written = plat_stream_write(text.data(), 1, text.size(), log) == text.size();
  // The stream writes its buffer out at the close: a full disk shows there.
  const bool closed = plat_stream_close(log) == 0;
  return written && closed;
}

}  // namespace

extern "C" void cv_fatal(int16_t line, const char *module, const char *message) {
  // Rows 1-5, columns 1-40, centred: rows 10-14, columns 20-59 on 80 x 25.
  // A window that cannot be opened only means the texts do not show; they
  // must not land in some other window that happens to be open.
  const int16_t window = con_window_open(CON_CENTRE_VERTICAL | CON_CENTRE_HORIZONTAL, 1, 1, 5, 40,
                                         kFrameStyle, kFrameAttr, kFillAttr);
  if (window > 0) {
    con_window_print(0, 1, kTextAttr, "*** Error ***");
    con_window_print(1, 1, kTextAttr, or_null(message));
  }
  con_key_wait(kPauseTicks);
  if (window > 0) con_window_close();
  const std::string text = log_line(line, module, message);
  const bool logged = append_log(text);
  if (!logged) {
    // The failure must not go unrecorded: standard error gets the line.
    con_final_note(
        ("database.err could not be written; its line would be: " + text.substr(0, text.size() - 1))
            .c_str());
  }
  // The window is gone by now: one line below the program's screen says
  // what happened and what to do next.
  con_final_note(final_line(line, module, message, logged).c_str());
  std::exit(CV_EXIT_FATAL);
}
