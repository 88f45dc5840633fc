/*
 * Exercises the one process-wide error record: err_set fills it, and err_text, err_print,
 * err_report and err_reference turn it into text. No fixture resets error_status between tests, so
 * each test after the first begins by recording a failure of its own.
 */
#include "isam/errstat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string printed() {
  testing::internal::CaptureStdout();
  err_print();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ErrorStatus, BeforeAnyFailureShowsZerosAndNull) {
  EXPECT_EQ(err_set(ERR_PATH_FLEN3, 100, 0, 12), -1);
  EXPECT_EQ(error_status.routine, 0);
  EXPECT_EQ(error_status.line, 0);
  EXPECT_EQ(error_status.code, 0);
  EXPECT_EQ(error_status.source_file, nullptr);
  EXPECT_STREQ(err_text(), "Error    0 (line    0, (null))");
  EXPECT_EQ(printed(), "Error 0: line 0 of (null)\n");
  char text[64] = "x";
  EXPECT_EQ(err_report(text, sizeof text), std::strlen("no error is recorded"));
  EXPECT_STREQ(text, "no error is recorded");
  EXPECT_EQ(err_reference(text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
}

TEST(ErrorStatus, PassingUpWithCodeZeroKeepsTheInnermostFailure) {
  EXPECT_EQ(err_set(ERR_PATH_BTREE, 201, 13, 450), -1);
  EXPECT_EQ(err_set(ERR_PATH_ISAM, 302, 0, 999), -1);
  EXPECT_EQ(error_status.routine, 201);
  EXPECT_EQ(error_status.line, 450);
  EXPECT_EQ(error_status.code, 13);
  EXPECT_STREQ(error_status.source_file, "d:\\isam\\btreev33");
  EXPECT_STREQ(err_text(), "Error   13 (line  450, d:\\isam\\btreev33)");
  EXPECT_EQ(printed(), "Error 13: line 450 of d:\\isam\\btreev33\n");
}

TEST(ErrorStatus, ALaterFailureReplacesTheWholeRecord) {
  err_set(ERR_PATH_BTREE, 201, 13, 450);
  err_set(ERR_PATH_VLEN3, 403, 437, 77);
  EXPECT_EQ(error_status.routine, 403);
  EXPECT_EQ(error_status.line, 77);
  EXPECT_EQ(error_status.code, 437);
  EXPECT_STREQ(error_status.source_file, "d:\\isam\\vlen3");
}

TEST(ErrorStatus, TheReportGivesTheSentenceThenTheCodeAndRoutineWithoutThePath) {
  err_set(ERR_PATH_FLEN3, 103, 139, 321);
  const std::string reference = "(engine error 139 in routine 103)";
  const std::string whole = std::string(err_describe(139)) + " " + reference;
  char text[256];
  EXPECT_EQ(err_report(text, sizeof text), whole.size());
  EXPECT_EQ(text, whole);
  EXPECT_EQ(err_reference(text, sizeof text), reference.size());
  EXPECT_EQ(text, reference);
  // Cut to the room given, always ended; nothing written without room.
  char small[8] = "abcdefg";
  // As with snprintf, the result is the full length whatever the room: 5 bytes take four
  // characters and the ending zero.
  EXPECT_EQ(err_report(small, 5), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, 4));
  EXPECT_EQ(err_report(small, 0), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, 4));
  // A code the engine does not describe still gives its number.
  err_set(ERR_PATH_VLEN3, 401, 4999, 1);
  err_report(text, sizeof text);
  EXPECT_NE(std::string(text).find("(engine error 4999 in routine 401)"), std::string::npos)
      << text;
}

TEST(ErrorStatus, WidestNumbersFitTheTextBuffer) {
  // -32768 takes six characters, more than the four columns that shorter numbers are padded to,
  // and must not be cut.
  err_set(ERR_PATH_ISAM, 300, -32768, -32768);
  EXPECT_STREQ(err_text(), "Error -32768 (line -32768, d:\\isam\\isamv3)");
}

}  // namespace
