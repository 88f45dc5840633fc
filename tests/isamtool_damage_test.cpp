// isamtool on files damaged at random: every command ends with a status of
// 0, 1 or 2, changes no file, and reads nothing it should not (the sanitizer
// build watches every read).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;

class IsamtoolDamage : public testsupport::InTempDir {};

// Each round puts the good bytes back, damages one file and runs five commands on the result. The
// fixed seed makes mt19937 give the same numbers on every run, so a failing round can be repeated.
void sweep(const std::string &name, const std::vector<std::string> &files, unsigned seed) {
  std::map<std::string, Bytes> pristine;
  for (const std::string &f : files) pristine[f] = read_file(f);
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    for (const auto &[f, bytes] : pristine) write_file(f, bytes);
    const std::string &victim = files[rng() % files.size()];
    Bytes b = pristine[victim];
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The mask is 1 to 255, never 0, so each flip changes its byte; a second flip on the same byte
    // may undo the first. The file must not be empty, or the modulo divides by zero.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // The new size is 0 to size - 1, so a cut file is shorter and may be empty.
    if (rng() % 8 == 0) b.resize(rng() % b.size());  // now and then a cut file
    write_file(victim, b);
    // Taken after the damage is written, so that only changes made by the commands count.
    const auto before = snapshot();
    for (const std::vector<std::string> &args : {std::vector<std::string>{"check", name},
                                                 {"info", name},
                                                 {"dump", name, "-f", "json"},
                                                 {"dump", name, "--by-address"},
                                                 {"news", name}}) {
      const Outcome r = tool(args);
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
          << args[0] << " in round " << round << " gave " << r.status;
    }
    EXPECT_EQ(snapshot(), before) << "round " << round << " changed a file";
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(IsamtoolDamage, VariableDatabase) {
  make_notes(150, 50);
  sweep("notes", {"NOTES.mp", "NOTES.st", "NOTES.nx"}, 51);
}

TEST_F(IsamtoolDamage, FixedDatabase) {
  make_parts(150, 52);
  sweep("parts", {"PARTS.dt", "PARTS.nx"}, 53);
}

}  // namespace
}  // namespace isamtool_test
