// Plain mode's standard output as the kernel sees it, each case in a child
// process with standard output on a file, /dev/null or a pipe: a write-out
// to a file is one write, to a pipe it goes in steps that a stalled reader
// cannot hold up; and a signal at any moment leaves every line produced in
// the file, once and in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include "console/console.h"
#include "console/plainout.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

// The write calls this process has made so far, as the kernel counts them;
// -1 when it does not say.
long writes_so_far() {
  char text[1024];
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *at = std::strstr(text, "syscw: ");
  return at == nullptr ? -1 : std::strtol(at + 7, nullptr, 10);
}

// Well under the 64 KiB plain mode holds, and many times PIPE_BUF.
std::string big_text() {
  std::string text;
  char line[32];
  for (int i = 0; i < 5000; ++i) {
    std::snprintf(line, sizeof line, "record %05d\n", i);
    text += line;
  }
  return text;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

enum class Output { kFile, kNull, kPipe };

struct WriteCase {
  const char *name;
  Output output;
};

void PrintTo(const WriteCase &c, std::ostream *os) {
  *os << c.name;
}

class PlainOutWrites : public testsupport::InTempDir,
                       public ::testing::WithParamInterface<WriteCase> {};

// The first line goes out at once; the big text after it is held and goes
// out in one write-out (at the flush, or at once if 100 ms have passed).
// The child's exit status is the number of writes that write-out took.
TEST_P(PlainOutWrites, AWriteOutToAFileIsOneWriteToAPipeItGoesInSteps) {
  if (writes_so_far() < 0) GTEST_SKIP() << "the kernel does not count write calls here";
  const WriteCase &c = GetParam();
  int pipe_ends[2] = {-1, -1};
  int out = -1;
  if (c.output == Output::kPipe) {
    ASSERT_EQ(::pipe(pipe_ends), 0);
    out = pipe_ends[1];
  } else {
    out = ::open(c.output == Output::kFile ? "out.txt" : "/dev/null",
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ASSERT_GE(out, 0);
  const std::string big = big_text();
  const pid_t child = testsupport::start_child_writing_to(out, [&] {
    con_init();
    con_printf("first line\n");
    const long before = writes_so_far();
    con_printf("%s", big.c_str());
    console::plain::flush();
    const long writes = writes_so_far() - before;
    return static_cast<int>(std::clamp(writes, 0L, 250L));
  });
  ASSERT_GE(child, 0);
  ::close(out);
  std::string piped;
  if (c.output == Output::kPipe) {
    piped = read_all(pipe_ends[0]);
    ::close(pipe_ends[0]);
  }
  const testsupport::Ended ended = testsupport::wait_child(child, 60000);
  ASSERT_GE(ended.exit_status, 0) << ended.describe();
  const int writes = ended.exit_status;

  const std::string want = "first line\n" + big;
  switch (c.output) {
    case Output::kFile: {
      EXPECT_EQ(writes, 1);
      const auto bytes = testsupport::read_file("out.txt");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
      break;
    }
    case Output::kNull:
      EXPECT_EQ(writes, 1);
      break;
    case Output::kPipe:
      EXPECT_GE(writes, static_cast<int>((big.size() + PIPE_BUF - 1) / PIPE_BUF));
      EXPECT_EQ(piped, want);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlainOutWrites,
                         ::testing::Values(WriteCase{"File", Output::kFile},
                                           WriteCase{"DevNull", Output::kNull},
                                           WriteCase{"Pipe", Output::kPipe}),
                         [](const ::testing::TestParamInfo<WriteCase> &p) {
                           return std::string(p.param.name);
                         });

// A child prints numbered lines to a file without end and counts in shared
// memory the lines con_printf has returned from; SIGTERM comes after a
// while once it has begun. The file holds "line 0" on, whole and each once, and as many lines
// as were counted, or one more when the signal came inside a con_printf.
TEST(PlainOutSignal, EveryLineProducedIsInTheFileOnce) {
  testsupport::TempDir dir;
  auto *done = static_cast<std::atomic<long> *>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                       PROT_READ | PROT_WRITE,
                                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  for (const long delay_ms : {3L, 20L, 70L, 160L}) {
    SCOPED_TRACE("signal after " + std::to_string(delay_ms) + " ms");
    new (done) std::atomic<long>(0);
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const pid_t child = testsupport::start_child_writing_to(out, [&] {
      con_init();
      for (long i = 0; i < 100000000L; ++i) {
        con_printf("line %ld\n", i);
        done->store(i + 1);
      }
      return 3;
    });
    ASSERT_GE(child, 0);
    ::close(out);
    const long long deadline = testsupport::now_ms() + 10000;
    while (done->load() == 0 && testsupport::now_ms() < deadline) testsupport::sleep_ms(1);
    testsupport::sleep_ms(delay_ms);
    ::kill(child, SIGTERM);
    const testsupport::Ended ended = testsupport::wait_child(child, 60000);
    ASSERT_NE(ended.signal, 0) << ended.describe();
    EXPECT_EQ(ended.signal, SIGTERM);

    const auto bytes = testsupport::read_file("out.txt");
    const std::string text(bytes.begin(), bytes.end());
    long lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
      const size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a broken last line after " << lines;
      ASSERT_EQ(text.substr(at, end - at), "line " + std::to_string(lines));
      at = end + 1;
    }
    const long counted = done->load();
    EXPECT_GT(counted, 0);
    EXPECT_TRUE(lines == counted || lines == counted + 1)
        << lines << " lines in the file, " << counted << " printed";
  }
  ::munmap(done, sizeof(std::atomic<long>));
}

}  // namespace
