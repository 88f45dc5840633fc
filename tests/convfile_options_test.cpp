// Option record conversion, in-process, byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "convfile/convfile.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;
using Bytes = std::vector<uint8_t>;

constexpr char kBanner[] = "\n\nOption Record conversion \n";
constexpr char kSuccess[] = "Option Record successuflly updated";

// Named offsets of the settings the conversion gives fixed values.
constexpr size_t kFlag = 119;
constexpr size_t kFlagClear = 120;
constexpr size_t kCountLow = 133;
constexpr size_t kCountHigh = 134;
constexpr size_t kZeros = 135;   // ten bytes
constexpr size_t kBlanks = 145;  // five bytes

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// What the converted file must hold: the old first 150 bytes (zeros where
// the file was shorter) with the new settings in place.
Bytes converted(const Bytes &old) {
  Bytes b(OPTION_RECORD_SIZE, 0);
  for (size_t i = 0; i < old.size() && i < b.size(); ++i) b[i] = old[i];
  b[kFlag] = 0x4E;
  b[kFlagClear] = 0x00;
  b[kCountLow] = 0x1E;
  b[kCountHigh] = 0x00;
  for (size_t i = kZeros; i < kZeros + 10; ++i) b[i] = 0x00;
  for (size_t i = kBlanks; i < kBlanks + 5; ++i) b[i] = 0x20;
  return b;
}

struct Output {
  std::string out;
  std::string err;
};

Output convert() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cv_convert_options();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

struct Case {
  const char *name;
  Bytes before;
  const char *file_name = "PAGEWIRE.OPT";
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class OptionConversion : public testsupport::InTempDir,
                         public ::testing::WithParamInterface<Case> {};

TEST_P(OptionConversion, RewritesTheRecordInPlace) {
  const Case &c = GetParam();
  write_file(c.file_name, c.before);
  const Output o = convert();
  EXPECT_EQ(o.out, std::string(kBanner) + kSuccess);
  EXPECT_EQ(o.err, "");
  const Bytes after = read_file(c.file_name);
  const Bytes want = converted(c.before);
  ASSERT_EQ(after.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(after[i], want[i]) << "byte " << i;
}

Bytes already_converted() {
  return converted(random_bytes(150, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Files, OptionConversion,
    ::testing::Values(Case{"Zeros", Bytes(150, 0)}, Case{"Random", random_bytes(150, 1)},
                      Case{"AllOnes", Bytes(150, 0xFF)}, Case{"Empty", Bytes{}},
                      Case{"Shorter", random_bytes(100, 2)}, Case{"OneByte", Bytes{0x41}},
                      Case{"Longer", random_bytes(400, 3)},
                      Case{"AlreadyConverted", already_converted()},
                      Case{"LowerCaseName", random_bytes(150, 4), "pagewire.opt"}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

class OptionConversionShape : public testsupport::InTempDir {};

// A fixed picture of the result, independent of the helper above: a file of
// zeros, and an empty one (whose missing bytes read as zeros).
TEST_F(OptionConversionShape, ZerosBecomeTheDocumentedRecord) {
  Bytes want(150, 0);
  want[119] = 'N';
  want[133] = 0x1E;
  for (size_t i = 145; i < 150; ++i) want[i] = ' ';
  for (const Bytes &before : {Bytes(150, 0), Bytes{}}) {
    SCOPED_TRACE(before.size());
    write_file("PAGEWIRE.OPT", before);
    const Output o = convert();
    EXPECT_EQ(o.out, std::string(kBanner) + kSuccess);
    EXPECT_EQ(read_file("PAGEWIRE.OPT"), want);
  }
}

class OptionConversionFile : public testsupport::InTempDir {};

TEST_F(OptionConversionFile, MissingFileIsPassedOverSilently) {
  const Output o = convert();
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(file_exists("PAGEWIRE.OPT"));
}

TEST_F(OptionConversionFile, ConvertingTwiceGivesTheSameFile) {
  const Bytes old = random_bytes(150, 9);
  write_file("PAGEWIRE.OPT", old);
  convert();
  const Bytes first = read_file("PAGEWIRE.OPT");
  convert();
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), first);
  EXPECT_EQ(first, converted(old));
}

// Each failing step: the old bytes stay, no success line, and the error box
// (plain mode: a line on standard error) says what happened. A file of 150
// bytes is rewritten in place; a longer one is replaced by a new file
// (PAGEWIRE.OP$), which a failure never leaves behind.
struct Failure {
  const char *name;
  size_t length;  // of the old file
  PlatOp op;
  uint32_t nth;
  PlatFaultKind kind;
  const char *box;
  bool old_kept;  // false: the record was written, only a later step failed
};

void PrintTo(const Failure &c, std::ostream *os) {
  *os << c.name;
}

class OptionConversionFailure : public testsupport::InTempDir,
                                public ::testing::WithParamInterface<Failure> {};

TEST_P(OptionConversionFailure, KeepsOldBytesAndReportsInsteadOfSuccess) {
  const Failure &f = GetParam();
  const Bytes old = random_bytes(f.length, 5);
  write_file("PAGEWIRE.OPT", old);
  plat_fault_on(f.op, f.nth, f.kind);
  const Output o = convert();
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.err, std::string("[ Error ] ") + f.box + "\n");
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), f.old_kept ? old : converted(old));
  EXPECT_FALSE(file_exists("PAGEWIRE.OP$"));
}

constexpr char kNotWritten[] = "Writing PAGEWIRE.OPT failed; options not updated";

INSTANTIATE_TEST_SUITE_P(
    Faults, OptionConversionFailure,
    ::testing::Values(
        Failure{"ReadError", 200, PLAT_OP_READ, 1, PLAT_FAULT_ERROR,
                "PAGEWIRE.OPT cannot be read; options not updated", true},
        Failure{"ReadShort", 200, PLAT_OP_READ, 1, PLAT_FAULT_SHORT,
                "PAGEWIRE.OPT cannot be read; options not updated", true},
        Failure{"OpenForWriting", 200, PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR,
                "PAGEWIRE.OPT cannot be opened for writing; options not updated", true},
        Failure{"InPlaceWriteError", 150, PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR, kNotWritten, true},
        Failure{"InPlaceWriteSeek", 150, PLAT_OP_WRITE, 1, PLAT_FAULT_SEEK, kNotWritten, true},
        Failure{"InPlaceClose", 150, PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR,
                "Closing PAGEWIRE.OPT failed; options may not be updated", false},
        Failure{"NewFileCreate", 200, PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR, kNotWritten, true},
        Failure{"NewFileWriteError", 200, PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR, kNotWritten, true},
        Failure{"NewFileWriteShort", 200, PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT, kNotWritten, true},
        Failure{"NewFileClose", 200, PLAT_OP_CLOSE, 2, PLAT_FAULT_ERROR, kNotWritten, true},
        Failure{"Replace", 200, PLAT_OP_RENAME, 1, PLAT_FAULT_ERROR, kNotWritten, true}),
    [](const ::testing::TestParamInfo<Failure> &p) { return std::string(p.param.name); });

TEST_F(OptionConversionFile, ShortWriteOfTheRecordKeepsTheOldSettings) {
  // Half a record goes through: those are bytes 0-74, which the conversion
  // keeps anyway, so the file still holds its old settings.
  const Bytes old = random_bytes(150, 6);
  write_file("PAGEWIRE.OPT", old);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT);
  const Output o = convert();
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.err, "[ Error ] Writing PAGEWIRE.OPT failed; options not updated\n");
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), old);
}

}  // namespace
