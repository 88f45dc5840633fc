// Option record conversion, in-process, byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "convfile/convfile.h"
#include "support/option_file.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;
using Bytes = std::vector<uint8_t>;
using testsupport::convert_options_here;
using testsupport::converted_options;
using testsupport::kOptionBanner;
using testsupport::kOptionSuccess;
using testsupport::OptionOutput;

// A fixed seed gives the same bytes on each run, since the standard defines the output of mt19937,
// so a failing byte can be reproduced. The cast keeps the low 8 bits of each value.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

struct Case {
  const char *name;
  Bytes before;
  const char *file_name = "PAGEWIRE.OPT";
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Without it a parameter would be shown as a dump of the object's raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// InTempDir already brings in the ::testing::Test base, so only WithParamInterface is added;
// TestWithParam would bring in Test a second time.
class OptionConversion : public testsupport::InTempDir,
                         public ::testing::WithParamInterface<Case> {};

TEST_P(OptionConversion, RewritesTheRecordInPlace) {
  const Case &c = GetParam();
  write_file(c.file_name, c.before);
  const OptionOutput o = convert_options_here();
  EXPECT_EQ(o.out, std::string(kOptionBanner) + kOptionSuccess);
  EXPECT_EQ(o.err, "");
  const Bytes after = read_file(c.file_name);
  // Computed from the bytes before the run; for AlreadyConverted this applies the helper to its
  // own result.
  const Bytes want = converted_options(c.before);
  // Fatal on a mismatch, because the loop below indexes after by the length of want.
  ASSERT_EQ(after.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(after[i], want[i]) << "byte " << i;
}

Bytes already_converted() {
  return converted_options(random_bytes(150, 7));
}

// The lambda makes each name part of a test's name, so the names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, OptionConversion,
    ::testing::Values(Case{"Zeros", Bytes(150, 0)}, Case{"Random", random_bytes(150, 1)},
                      Case{"AllOnes", Bytes(150, 0xFF)}, Case{"Empty", Bytes{}},
                      Case{"Shorter", random_bytes(100, 2)}, Case{"OneByte", Bytes{0x41}},
                      Case{"Longer", random_bytes(400, 3)},
                      // The boundary either side of the record's length.
                      Case{"OneByteLonger", random_bytes(151, 5)},
                      Case{"OneByteShorter", random_bytes(149, 6)},
                      Case{"AlreadyConverted", already_converted()},
                      Case{"LowerCaseName", random_bytes(150, 4), "pagewire.opt"}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

class OptionConversionShape : public testsupport::InTempDir {};

// A fixed picture of the result, independent of the helper above: a file of
// zeros, and an empty one (whose missing bytes read as zeros).
TEST_F(OptionConversionShape, ZerosBecomeTheDocumentedRecord) {
  // Seven of the 150 bytes end up other than zero: 119, 133 and the five from 145 to 149. The
  // remaining 143 must come out as zeros.
  Bytes want(150, 0);
  want[119] = 'N';
  want[133] = 0x1E;
  for (size_t i = 145; i < 150; ++i) want[i] = ' ';
  for (const Bytes &before : {Bytes(150, 0), Bytes{}}) {
    SCOPED_TRACE(before.size());
    write_file("PAGEWIRE.OPT", before);
    const OptionOutput o = convert_options_here();
    EXPECT_EQ(o.out, std::string(kOptionBanner) + kOptionSuccess);
    // Whole vectors are compared, so the length counts too: the empty file has to grow to 150
    // bytes.
    EXPECT_EQ(read_file("PAGEWIRE.OPT"), want);
  }
}

class OptionConversionFile : public testsupport::InTempDir {};

// An absent file does not count as a failure: the output ends after the banner, with neither a
// success line nor an error, and the run must not create the file.
TEST_F(OptionConversionFile, MissingFileIsPassedOverSilently) {
  const OptionOutput o = convert_options_here();
  EXPECT_EQ(o.out, kOptionBanner);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(file_exists("PAGEWIRE.OPT"));
}

TEST_F(OptionConversionFile, ConvertingTwiceGivesTheSameFile) {
  const Bytes old = random_bytes(150, 9);
  write_file("PAGEWIRE.OPT", old);
  convert_options_here();
  const Bytes first = read_file("PAGEWIRE.OPT");
  convert_options_here();
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), first);
  // Without this check a converter that changed nothing would pass the comparison above.
  EXPECT_EQ(first, converted_options(old));
}

// Each failing step: the old bytes stay, no success line, and the error box
// (plain mode: a line on standard error) says what happened. A file of 150
// bytes is rewritten in place; a longer one is replaced by a new file
// (PAGEWIRE.OP$), which a failure never leaves behind.
struct Failure {
  const char *name;
  size_t length;  // of the old file
  PlatOp op;
  // Which call of op fails, counted from 1; NewFileClose uses 2, so the first close of the run
  // succeeds.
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
  const OptionOutput o = convert_options_here();
  // Tells a step that was never reached apart from one whose failure was handled wrongly.
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_EQ(o.out, kOptionBanner);
  EXPECT_EQ(o.err, std::string("[ Error ] ") + f.box + "\n");
  // For the 200-byte files this covers the bytes past the record as well. Only InPlaceClose
  // expects the converted bytes, since its write has gone through by the time the close fails.
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), f.old_kept ? old : converted_options(old));
  EXPECT_FALSE(file_exists("PAGEWIRE.OP$"));
}

// The firm "not updated" goes with old_kept being true. InPlaceClose has a text of its own, "may
// not be updated", because there the new bytes are already in the file.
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
  const OptionOutput o = convert_options_here();
  EXPECT_EQ(o.out, kOptionBanner);
  EXPECT_EQ(o.err, "[ Error ] Writing PAGEWIRE.OPT failed; options not updated\n");
  // All 150 bytes are compared: 0-74 were written again with the values they had, and 75-149 must
  // be untouched. The bytes the conversion sets at 119, 133 and 145-149 all lie in that second
  // half.
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), old);
}

}  // namespace
