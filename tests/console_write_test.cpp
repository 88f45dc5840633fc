// A progress text handed over with its length: the same way out as a
// formatted one, before the console starts and in plain mode.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

// Zero bytes, a bell and bytes above 0x7F go out as they are.
const std::string kOdd("a\0b\a\xe9\xff\n", 7);

TEST(ConsoleWriteText, BeforeTheConsoleGoesToStdoutAsItIs) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(con_write_text(kOdd.data(), kOdd.size()), static_cast<int>(kOdd.size()));
  EXPECT_EQ(con_write_text("cut here", 3), 3);
  EXPECT_EQ(con_write_text("", 0), 0);
  EXPECT_EQ(con_write_text(nullptr, 4), -1);
  EXPECT_EQ(con_write_text("x", static_cast<size_t>(INT_MAX) + 1), -1);
  EXPECT_EQ(con_printf("%d %s\n", -7, "done"), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kOdd + "cut-7 done\n");
}

// Held with the formatted texts in order, written out before a box's text
// on standard error, and at exit.
TEST(ConsoleWriteText, PlainModeHoldsItAmongTheFormattedTexts) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out.txt";
  const std::string err = dir.path() + "/err.txt";
  const testsupport::Ended ended = testsupport::run_child(
      [&] {
        testsupport::redirect_stdio(out, err);
        con_init();
        con_printf("first %d\n", 1);
        if (con_write_text(kOdd.data(), kOdd.size()) != static_cast<int>(kOdd.size())) return 10;
        if (con_write_text(nullptr, 1) != -1) return 11;
        con_error_box("No news text has been created");
        con_write_text("last\n", 5);
        std::exit(0);  // not _exit: what is still held goes out at exit
      },
      10000);
  ASSERT_EQ(ended.exit_status, 0) << ended.describe();
  EXPECT_EQ(testsupport::read_text(out), "first 1\n" + kOdd + "last\n");
  EXPECT_EQ(testsupport::read_text(err), "[ Error ] No news text has been created\n");
}

}  // namespace
