// The built programs end to end: convfile itself, and the fatal report and
// date through the console driver. Standard input is /dev/null, so the
// console runs in plain mode unless a test gives it a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "convfile/convfile.h"
#include "support/option_file.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::converted_options;
using testsupport::kOptionBanner;
using testsupport::kOptionSuccess;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::RunResult;
using testsupport::write_file;
using Bytes = std::vector<uint8_t>;

// The two leading newlines come straight after the option step's output, so the tests can join the
// pieces with no separator. It is expected even where there is no news set to convert.
constexpr char kNewsBanner[] = "\n\nNews text database conversion \n";
constexpr char kNoNews[] = "[ Error ] No news text has been created\n";

std::string text_of(const Bytes &b) {
  return std::string(b.begin(), b.end());
}

class Converter : public testsupport::InTempDir {};

TEST_F(Converter, EmptyDirectoryPrintsTheBannersOnlyAndExitsZero) {
  const RunResult r = run_program({CONVFILE_BIN});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string(kOptionBanner) + kNewsBanner);
  EXPECT_EQ(r.err, kNoNews);
  EXPECT_FALSE(testsupport::file_exists("PAGEWIRE.OPT"));
}

TEST_F(Converter, ConvertsTheOptionFileInPlace) {
  std::mt19937 gen(42);
  // 150 bytes is exactly the record's length, so this takes the in-place path; a longer file is
  // replaced instead.
  Bytes old(150);
  for (auto &b : old) b = static_cast<uint8_t>(gen());
  write_file("PAGEWIRE.OPT", old);
  const RunResult r = run_program({CONVFILE_BIN});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string(kOptionBanner) + kOptionSuccess + kNewsBanner);
  EXPECT_EQ(r.err, kNoNews);
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), converted_options(old));
}

// A file longer than the record gets a new one put in its place: under its
// own name on disk, with its permission bits, nothing left beside it (a
// PAGEWIRE.OP$ of a stopped run is overwritten and used).
TEST_F(Converter, LongerOptionFileIsReplacedByTheRecord) {
  // The lower-case case checks that the file is found whatever its case and keeps that spelling,
  // rather than turning into PAGEWIRE.OPT.
  const struct {
    const char *name;
    bool stale_new_file;
  } cases[] = {{"PAGEWIRE.OPT", false}, {"pagewire.opt", false}, {"PAGEWIRE.OPT", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.stale_new_file ? " with a stale new file" : ""));
    // Each case needs a directory of its own, because the entry count at the end allows for this
    // case's option file alone.
    testsupport::TempDir dir;
    std::mt19937 gen(7);
    Bytes old(260);
    for (auto &b : old) b = static_cast<uint8_t>(gen());
    write_file(c.name, old);
    // Under the usual umask of 022 a newly created file would get 0644, so 0640 shows that the
    // bits were carried over.
    ASSERT_EQ(::chmod(c.name, 0640), 0);
    // 300 bytes is longer than the 150-byte record, so an overwrite without truncation would leave
    // a tail of x bytes in the option file.
    if (c.stale_new_file) write_file("PAGEWIRE.OP$", Bytes(300, 'x'));
    const RunResult r = run_program({CONVFILE_BIN});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(kOptionBanner) + kOptionSuccess + kNewsBanner);
    EXPECT_EQ(r.err, kNoNews);
    EXPECT_EQ(read_file(c.name), converted_options(old));
    struct stat st;
    ASSERT_EQ(::stat(c.name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(testsupport::file_exists("PAGEWIRE.OP$"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

// A name of the run that matches two files without regard to case: the run
// is refused with a box naming both, before anything changes.
TEST_F(Converter, NameMatchingTwoFilesRefusesTheRun) {
  // The pairs cover names the run reads, the log, and names it only makes on the way (those ending
  // in $), since a clash on one of these also refuses the run.
  const struct {
    const char *first, *second;
  } cases[] = {{"NEWSTEXT.mp", "newstext.mp"},   {"OLDNEWS.ST", "oldnews.st"},
               {"PAGEWIRE.OPT", "pagewire.opt"}, {"DATABASE.ERR", "database.err"},
               {"NEWSTEXT.NX$", "newstext.nx$"}, {"PAGEWIRE.OP$", "pagewire.op$"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    testsupport::TempDir dir;
    // A directory the run would otherwise change: options and a news set.
    std::vector<std::pair<std::string, Bytes>> files = {{c.first, Bytes(10, '1')},
                                                        {c.second, Bytes(20, '2')}};
    for (const char *other : {"PAGEWIRE.OPT", "newstext.st", "newstext.nx"}) {
      // Leaves out the name already in the pair, which would otherwise be listed twice with
      // different contents. The PAGEWIRE.OPT case thus has four files, the other cases five.
      if (::strcasecmp(other, c.first) != 0) files.emplace_back(other, Bytes(150, 'o'));
    }
    for (const auto &f : files) write_file(f.first, f.second);
    const RunResult r = run_program({CONVFILE_BIN});
    EXPECT_EQ(r.exit_status, 3);
    // Not even the option banner is out, so the name check has to come before the option step.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("[ Error ] Two files for one name: ") + c.first + " and " +
                         c.second + "; nothing changed\n");
    for (const auto &f : files) EXPECT_EQ(read_file(f.first), f.second) << f.first;
    // Comparing contents cannot show an extra file, so the entries are counted too.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, files.size()) << "a file was made or renamed";
  }
}

// ---- fatal report ----

class FatalReport : public testsupport::InTempDir {};

// Runs the console driver's fatal command in a process of its own, as the report ends the process.
// A null `code` leaves the argument off, and the log then shows error 0.
RunResult fatal(const std::string &line, const std::string &message, const char *code) {
  std::vector<std::string> args = {CONSOLE_DRIVER_BIN, "fatal", line, "convfile", message};
  if (code != nullptr) args.push_back(code);
  return run_program(args);
}

// The last line on standard error, after the window's texts.
std::string stopped(const std::string &what, bool logged = true) {
  return "convfile stopped: " + what + (logged ? ", in database.err" : "") + "); " + CV_NEXT_STEP +
         "\n";
}

TEST_F(FatalReport, ShowsTheWindowAppendsOneLineAndExitsOne) {
  const RunResult r = fatal("177", "Creating News Text V-File", "10");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "before the failure\n");
  EXPECT_EQ(r.err, "*** Error ***\nCreating News Text V-File\n" +
                       stopped("Creating News Text V-File (line 177, error 10"));
  EXPECT_EQ(text_of(read_file("database.err")),
            "Error Creating News Text V-File in module convfile, line 177, error 10\n");
}

TEST_F(FatalReport, TwoFailuresLeaveTwoLinesOldestFirst) {
  // A line already in the log shows that the report appends and does not truncate.
  write_file("database.err", Bytes{'o', 'l', 'd', '\n'});
  EXPECT_EQ(fatal("219", "Error writing News memo", "23").exit_status, 1);
  EXPECT_EQ(fatal("221", "File out of Sync", nullptr).exit_status, 1);
  EXPECT_EQ(text_of(read_file("database.err")),
            "old\n"
            "Error Error writing News memo in module convfile, line 219, error 23\n"
            "Error File out of Sync in module convfile, line 221, error 0\n");
}

TEST_F(FatalReport, LongMessageIsCutInTheWindowButWholeInTheLog) {
  // The message has 53 characters, so the window's 37 end at "thirty-seven c", while the closing
  // line and the log keep it all.
  const std::string message = "A message of more than thirty-seven characters, whole";
  const RunResult r = fatal("177", message, "7");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "*** Error ***\n" + message.substr(0, 37) + "\n" +
                       stopped(message + " (line 177, error 7"));
  EXPECT_EQ(text_of(read_file("database.err")),
            "Error " + message + " in module convfile, line 177, error 7\n");
}

// A log that cannot be opened (a directory in its place) or written (a full
// disk): standard error says so and gives the line; nothing else changes.
TEST_F(FatalReport, LogThatCannotBeWrittenIsToldOnStandardError) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "cannot be opened");
    testsupport::TempDir dir;
    if (full) {
      // /dev/full opens normally and fails each write with ENOSPC, which reaches the write error
      // and not the open error.
      ASSERT_EQ(::symlink("/dev/full", "database.err"), 0);
    } else {
      ASSERT_EQ(::mkdir("database.err", 0755), 0);
    }
    const RunResult r = fatal("177", "Creating News Text V-File", "10");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "before the failure\n");
    EXPECT_EQ(r.err,
              "*** Error ***\nCreating News Text V-File\n"
              "database.err could not be written; its line would be: Error Creating News Text "
              "V-File in module convfile, line 177, error 10\n" +
                  stopped("Creating News Text V-File (line 177, error 10", false));
    // lstat, since stat would follow the link to the device; the link or directory must still be
    // there, not swapped for a new log.
    struct stat st;
    ASSERT_EQ(::lstat("database.err", &st), 0);
    EXPECT_TRUE(full ? S_ISLNK(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

// ---- date from the local clock ----

TEST(ConsoleDate, FollowsTheLocalClock) {
  if (run_program({"faketime", "2000-01-01 00:00:00", "true"}, 10).exit_status != 0)
    GTEST_SKIP() << "faketime is not installed";
  const struct {
    const char *now, *text;
  } cases[] = {{"1992-03-01 10:00:00", "03/01/92\n"},
               {"1999-12-31 23:59:00", "12/31/99\n"},
               {"2005-07-04 08:00:00", "07/04/05\n"}};
  // faketime preloads its library; a sanitizer build must let it go first.
  const char *asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and ours goes last: "a=1" gives
  // "ASAN_OPTIONS=a=1:verify_asan_link_order=0". It is handed to env, so the test's own
  // environment stays as it was.
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (asan != nullptr ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0";
  for (const auto &c : cases) {
    const RunResult r =
        run_program({"env", asan_options, "faketime", c.now, CONSOLE_DRIVER_BIN, "date"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.text) << c.now;
  }
}

// ---- a terminal too narrow ----

TEST_F(Converter, NarrowTerminalIsRefusedWithOneLineAndStatusTwo) {
  // A record of valid length, so a run that went on to convert would change it; the last check
  // relies on that.
  const Bytes old(150, 0x33);
  write_file("PAGEWIRE.OPT", old);
  // The terminal would mix both outputs, so standard error gets a pipe and each can be checked
  // alone.
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  // 25 rows by 60 columns; the pixel sizes are unused.
  struct winsize ws = {25, 60, 0, 0};
  int master = -1;
  // The child gets the terminal as all three standard streams, then puts the pipe over standard
  // error. The parent must close its copy of the write end, or the pipe would never report its
  // end.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execl(CONVFILE_BIN, CONVFILE_BIN, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  std::string screen;
  std::string err;
  struct pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&screen, &err};
  int open_count = 2;
  // Both ends are drained together so that the child cannot block on a full one. The 10 seconds
  // start again with each event.
  while (open_count > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[512];
      // On Linux, reading the master once the child's side is closed fails with EIO rather than
      // returning 0, so both results count as the end.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and the final loop skips them, so nothing is closed
        // twice.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  ASSERT_FALSE(err.empty());
  // The first newline is also the last byte, so the message is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("60 columns"), std::string::npos) << err;
  EXPECT_NE(err.find("redirected"), std::string::npos) << err;
  // Empty means that not even a control sequence reached the terminal before the refusal.
  EXPECT_EQ(screen, "");
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), old);
}

}  // namespace
