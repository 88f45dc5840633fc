// The converter in plain mode ended by a signal part way through: standard
// output still holds every progress line the run produced (plain mode holds
// its lines up to 100 ms), and the process dies of the signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "convfile/convfile.h"
#include "reliability_db.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

constexpr char kOpened[] = "Existing files opened. New files created sucessfully\n";
constexpr char kConverting[] = "Converting news for conference ";
constexpr int kRecords = 20000;

// Reads what is there within timeout_ms; false at the end of the pipe.
bool read_some(int fd, std::string &into, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

class PlainInterrupt : public testsupport::InTempDir, public ::testing::WithParamInterface<int> {};

TEST_P(PlainInterrupt, EveryLineProducedIsWritten) {
  const int sig = GetParam();
  ASSERT_EQ(testsupport::run_program({MKNEWS_BIN, "-n", std::to_string(kRecords), "data"}, 120)
                .exit_status,
            0);
  ASSERT_EQ(::chdir("data"), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(out[1], 1);
    ::dup2(::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::close(out[0]);
    ::execl(CONVFILE_BIN, CONVFILE_BIN, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Once the first converted lines are out, the next ones are held: stop
  // the run while some are.
  std::string text;
  for (int i = 0; i < 1000 && text.find(kConverting) == std::string::npos; ++i)
    if (!read_some(out[0], text, 20)) break;
  testsupport::sleep_ms(30);
  ::kill(pid, sig);
  while (read_some(out[0], text, 10000)) {
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal; status " << status;
  EXPECT_EQ(WTERMSIG(status), sig);

  // Whole lines only, the converted ones after the opening lines.
  const size_t opened = text.find(kOpened);
  ASSERT_NE(opened, std::string::npos) << text.substr(0, 300);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  size_t lines = 0;
  for (size_t at = opened + sizeof kOpened - 1; at < text.size(); ++lines) {
    ASSERT_EQ(text.compare(at, sizeof kConverting - 1, kConverting), 0) << "line " << lines;
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    at = end + 1;
  }
  // Each record is flushed after its line: the records on disk are the
  // lines written, or one fewer when the signal came between line and add.
  std::vector<rel::StoredRecord> records;
  ASSERT_EQ(rel::read_data_file("NEWSTEXT", records), "");
  EXPECT_GT(records.size(), 0u);
  EXPECT_LT(records.size(), static_cast<size_t>(kRecords)) << "the run was not stopped part way";
  EXPECT_TRUE(records.size() == lines || records.size() + 1 == lines)
      << lines << " lines for " << records.size() << " records";

  // Standard error ends with the line that says what stopped the run and
  // the way back.
  const char *what = sig == SIGINT    ? "Interrupted: "
                     : sig == SIGTERM ? "Terminated: "
                                      : "Hung up: ";
  const std::vector<uint8_t> err = testsupport::read_file("err.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()),
            std::string(what) + "convfile stopped part way; " CV_NEXT_STEP "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, PlainInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == SIGINT    ? "Interrupt"
                                              : p.param == SIGTERM ? "Terminate"
                                                                   : "HangUp");
                         });

}  // namespace
