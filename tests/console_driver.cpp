// Test-only program that drives the console and the fatal report the way
// the converter does, for the end-to-end and terminal tests.
//
//   console_driver date                      prints con_date_text(5)
//   console_driver errorbox TEXT [LINES [INDENT]]
//                                            prints LINES lines (24) and INDENT
//                                            blanks, shows the error box, then
//                                            prints "closed <result>" and waits
//                                            for a key
//   console_driver fatal LINE MODULE MESSAGE [CODE]
//                                            records CODE as the storage
//                                            engine's error (when given), then
//                                            calls cv_fatal
//   console_driver wait                      writes its pid to driver.pid and
//                                            waits for a key without limit
//   console_driver timed TICKS [DELAY_MS]    prints "ready", sleeps DELAY_MS,
//                                            then waits TICKS ticks for a key
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "convfile/convfile.h"
#include "isam/errstat.h"
#include "support/process.h"

namespace {

// Lines of known text, so a test can see what a box covered: row N reads
// "rowN-....." repeated to 79 columns.
void fill_screen(int lines) {
  for (int row = 0; row < lines; ++row) {
    std::string line;
    while (line.size() < 79) line += "row" + std::to_string(row) + "-.....";
    con_printf("%.79s\n", line.c_str());
  }
}

int error_box(int argc, char **argv) {
  if (argc < 3) return 64;
  const int lines = argc >= 4 ? std::atoi(argv[3]) : 24;
  const int indent = argc >= 5 ? std::atoi(argv[4]) : 0;
  con_init();
  fill_screen(lines);
  con_printf("%*s", indent, "");
  const int16_t result = con_error_box(argv[2]);
  con_printf("closed %d", result);
  con_key_wait(CON_WAIT_FOREVER);
  return 0;
}

int fatal(int argc, char **argv) {
  if (argc < 5) return 64;
  con_init();
  con_printf("before the failure\n");
  if (argc >= 6) err_set(ERR_PATH_ISAM, 300, static_cast<int16_t>(std::atoi(argv[5])), 1);
  cv_fatal(static_cast<int16_t>(std::atoi(argv[2])), argv[3], argv[4]);
}

int wait_forever() {
  con_init();
  if (FILE *f = std::fopen("driver.pid", "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  con_printf("waiting\n");
  for (;;) con_key_wait(CON_WAIT_FOREVER);
}

int timed(int argc, char **argv) {
  if (argc < 3) return 64;
  con_init();
  con_printf("ready\n");
  if (argc >= 4) {
    const long ms = std::atol(argv[3]);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  const long long start = testsupport::now_ms();
  const int16_t key = con_key_wait(static_cast<int16_t>(std::atoi(argv[2])));
  const long long elapsed = testsupport::now_ms() - start;
  con_printf("got %d after %lld ms\n", key, elapsed);
  // Stay until the test has read the result.
  con_key_wait(CON_WAIT_FOREVER);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "date") {
    std::printf("%s\n", con_date_text(5));
    return 0;
  }
  if (command == "errorbox") return error_box(argc, argv);
  if (command == "fatal") return fatal(argc, argv);
  if (command == "wait") return wait_forever();
  if (command == "timed") return timed(argc, argv);
  return 64;
}
