// A PAGEWIRE.OPT longer than its record, in-process: each call of the new
// file's way failing in turn keeps the old file byte for byte, leaves no
// new file behind, and is told instead of the success line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "convfile/convfile.h"
#include "support/option_file.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using testsupport::convert_options_here;
using testsupport::file_exists;
using testsupport::kOptionBanner;
using testsupport::OptionOutput;
using testsupport::read_file;
using testsupport::write_file;
using Bytes = std::vector<uint8_t>;

constexpr char kFailed[] = "[ Error ] Writing PAGEWIRE.OPT failed; options not updated\n";

struct Fault {
  const char *name;
  PlatOp op;
  uint32_t nth;
  PlatFaultKind kind;
};

void PrintTo(const Fault &f, std::ostream *os) {
  *os << f.name;
}

class LongOptionFileFault : public testsupport::InTempDir,
                            public ::testing::WithParamInterface<Fault> {};

TEST_P(LongOptionFileFault, KeepsTheOldFileAndSaysSo) {
  const Fault &f = GetParam();
  Bytes old(230);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7);
  write_file("PAGEWIRE.OPT", old);
  plat_fault_on(f.op, f.nth, f.kind);
  const OptionOutput o = convert_options_here();
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_EQ(o.out, kOptionBanner);
  EXPECT_EQ(o.err, kFailed);
  EXPECT_EQ(read_file("PAGEWIRE.OPT"), old);
  EXPECT_FALSE(file_exists(CV_OPTIONS_NEW));
}

// The calls after the read: close of the old file (1st close), create of
// the new one, its write, its close (2nd close), the replacing rename.
INSTANTIATE_TEST_SUITE_P(
    Calls, LongOptionFileFault,
    ::testing::Values(Fault{"CreateNew", PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR},
                      Fault{"WriteNew", PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR},
                      Fault{"ShortWriteNew", PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT},
                      Fault{"CloseNew", PLAT_OP_CLOSE, 2, PLAT_FAULT_ERROR},
                      Fault{"Replace", PLAT_OP_RENAME, 1, PLAT_FAULT_ERROR}),
    [](const ::testing::TestParamInfo<Fault> &p) { return std::string(p.param.name); });

}  // namespace
