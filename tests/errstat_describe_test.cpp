/*
 * Checks the sentences err_describe gives for engine error codes: each code in the list has one of
 * its own, a sample of codes outside the list gets a null pointer, and three sentences are
 * searched for the words that carry their meaning.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "isam/errstat.h"

namespace {

// Every code the engine's modules record.
constexpr int kRecorded[] = {1,   2,   5,   6,   7,   8,   9,   10,  11,  13,  19,  20,  21,  22,
                             23,  101, 105, 115, 117, 126, 127, 128, 129, 131, 135, 137, 138, 139,
                             142, 143, 144, 145, 146, 147, 236, 238, 239, 240, 241, 242, 243, 244,
                             343, 344, 345, 347, 348, 350, 351, 353, 354, 356, 357, 358, 361, 362,
                             363, 364, 432, 433, 434, 435, 437, 439, 440, 441, 442, 443, 444};

TEST(ErrorSentences, EveryRecordedCodeHasItsOwnSentence) {
  std::set<std::string> seen;
  for (int code : kRecorded) {
    const char *text = err_describe(code);
    ASSERT_NE(text, nullptr) << "code " << code;
    EXPECT_GT(std::strlen(text), 8u) << "code " << code;
    // The set holds strings, not pointers, so equal texts at different addresses still count as
    // shared.
    EXPECT_TRUE(seen.insert(text).second) << "code " << code << " shares its sentence";
  }
}

TEST(ErrorSentences, NoSentenceForNoFailureOrAnUnknownCode) {
  // 3 and 100 fall in gaps between recorded codes, so a check of the range alone would not pass.
  for (int code : {0, -1, 3, 100, 999, 32767, -32768}) {
    EXPECT_EQ(err_describe(code), nullptr) << "code " << code;
  }
}

TEST(ErrorSentences, SayWhatTheCodeMeans) {
  EXPECT_NE(std::string(err_describe(139)).find("header area"), std::string::npos);
  EXPECT_NE(std::string(err_describe(356)).find("duplicate"), std::string::npos);
  EXPECT_NE(std::string(err_describe(435)).find("not closed cleanly"), std::string::npos);
}

}  // namespace
