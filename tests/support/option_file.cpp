/*
 * Computes the bytes a converted option record must hold, and separately runs the converter with
 * its output captured, so that a test can compare the two.
 */
#include "support/option_file.h"

#include <gtest/gtest.h>

#include "convfile/convfile.h"

namespace testsupport {

namespace {

// Offsets of the settings the conversion gives fixed values.
constexpr size_t kRecordSize = 150;
constexpr size_t kFlag = 119;
constexpr size_t kFlagClear = 120;
constexpr size_t kCountLow = 133;
constexpr size_t kCountHigh = 134;
constexpr size_t kZeros = 135;   // ten bytes
constexpr size_t kBlanks = 145;  // five bytes

}  // namespace

std::vector<uint8_t> converted_options(const std::vector<uint8_t> &old) {
  std::vector<uint8_t> b(kRecordSize, 0);
  // A 200-byte input gives only its first 150 bytes; an 80-byte one leaves 80 to 149 zero. The
  // fixed settings come after the copy to override it.
  for (size_t i = 0; i < old.size() && i < b.size(); ++i) b[i] = old[i];
  b[kFlag] = 0x4E;
  b[kFlagClear] = 0x00;
  b[kCountLow] = 0x1E;
  b[kCountHigh] = 0x00;
  for (size_t i = kZeros; i < kZeros + 10; ++i) b[i] = 0x00;
  for (size_t i = kBlanks; i < kBlanks + 5; ++i) b[i] = 0x20;
  return b;
}

OptionOutput convert_options_here() {
  // gtest allows one capture per stream at a time, so a caller must not be capturing already.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cv_convert_options();
  OptionOutput o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace testsupport
