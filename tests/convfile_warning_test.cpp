// The store's heap count warning handed to a sink: whole and exactly once,
// stdout again once the default is back; and, with the console's text
// function as the sink (as the converter sets it), after the progress lines
// plain mode still holds, in one file with them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"
#include "isam/vlen3.h"
#include "isam/vlen3_warning.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

constexpr char kWarning[] = "Weirdness has occurred in delete heap count\n\n\a";

std::string *received = nullptr;

void keep(const char *text) {
  *received += text;
}

// A pair whose header counts fewer heap bytes (100) than the first of the
// two 150-byte blocks on its heap, open: each of the next two records of
// 124 to 148 bytes takes a block off the heap and warns.
VlenFile *open_with_short_heap_count() {
  if (vlen_create("news", 102, 3335, 25, 1024) != 0) return nullptr;
  VlenFile *f = vlen_open("news", 1);
  if (f == nullptr) return nullptr;
  const std::vector<uint8_t> data(130, 0x41);
  for (int i = 0; i < 3; ++i) vlen_write(f, vlen_new_record(f), data.data(), 130);
  vlen_delete(f, 1);
  vlen_delete(f, 2);
  vlen_close(f);
  std::vector<uint8_t> map = testsupport::read_file("news.mp");
  map.at(VLEN_H_HEAP_BYTES) = 100;
  map.at(VLEN_H_HEAP_BYTES + 1) = 0;
  testsupport::write_file("news.mp", map);
  return vlen_open("news", 1);
}

int32_t add_record(VlenFile *f, uint16_t length) {
  const std::vector<uint8_t> data(length, 0x42);
  return vlen_write(f, vlen_new_record(f), data.data(), length);
}

class EngineWarning : public testsupport::InTempDir {};

TEST_F(EngineWarning, GoesToTheSinkInPlaceOfStdoutUntilTheDefaultIsBack) {
  VlenFile *f = open_with_short_heap_count();
  ASSERT_NE(f, nullptr);
  std::string got;
  received = &got;
  vlen_set_warning_sink(keep);
  testing::internal::CaptureStdout();
  EXPECT_EQ(add_record(f, 140), 140);
  vlen_set_warning_sink(nullptr);
  EXPECT_EQ(add_record(f, 140), 140) << "the count is below zero now: it warns again";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kWarning);
  EXPECT_EQ(got, kWarning);
  received = nullptr;
  EXPECT_EQ(vlen_close(f), 0);
}

TEST_F(EngineWarning, ThroughTheConsoleItComesAfterTheHeldProgressLines) {
  VlenFile *f = open_with_short_heap_count();
  ASSERT_NE(f, nullptr);
  const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const pid_t child = testsupport::start_child_writing_to(out, [&]() -> int {
    con_init();
    vlen_set_warning_sink(con_print_text);
    con_printf("first line\n");   // written out at once
    con_printf("second line\n");  // held
    const int32_t added = add_record(f, 140);
    con_printf("third line\n");
    std::exit(added == 140 ? 0 : 1);  // at exit plain mode writes out what it holds
  });
  ASSERT_GE(child, 0);
  ::close(out);
  const testsupport::Ended ended = testsupport::wait_child(child, 60000);
  ASSERT_EQ(ended.exit_status, 0) << ended.describe();
  const auto bytes = testsupport::read_file("out.txt");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            std::string("first line\nsecond line\n") + kWarning + "third line\n");
  vlen_close(f);
}

}  // namespace
