// recover through its fuzzer's replay: the seeds (databases the engine
// wrote) come back whole, and copies damaged at random spots give a sound
// database or none, never touching the damaged files or any other name.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/recover/replay.h"
#include "support/files_in.h"
#include "support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> seeds() {
  return testsupport::files_in(std::string(FUZZ_CORPUS_DIR) + "/recover");
}

std::string describe(const fuzzing::RecoverOutcome &o) {
  return "status " + std::to_string(o.status) + (o.inputs_changed ? ", inputs changed" : "") +
         (o.written_elsewhere.empty() ? "" : ", wrote " + o.written_elsewhere) +
         (o.unsound.empty() ? "" : ", unsound: " + o.unsound) +
         (o.files_left ? ", files left" : "") + (o.made_database ? "" : ", no database");
}

class RecoverReplay : public testsupport::InTempDir {};

TEST_F(RecoverReplay, SeedsComeBackWholeAndDamagedCopiesSoundOrNotAtAll) {
  const std::vector<std::string> all = seeds();
  ASSERT_GE(all.size(), 2u);
  std::mt19937 rng(2024);
  for (const std::string &path : all) {
    SCOPED_TRACE(path);
    const Bytes seed = testsupport::read_file(path);
    const fuzzing::RecoverOutcome clean = fuzzing::replay_recover(seed);
    ASSERT_TRUE(clean.written);
    EXPECT_EQ(clean.status, 0) << describe(clean);
    EXPECT_TRUE(clean.kept_promises()) << describe(clean);
    int statuses[3] = {};
    for (int round = 0; round < 150; ++round) {
      Bytes b = seed;
      const int flips = 1 + static_cast<int>(rng() % 6);
      // Byte 0 picks the kind; the damage goes into the files.
      for (int i = 0; i < flips; ++i) {
        b[1 + rng() % (b.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      const fuzzing::RecoverOutcome o = fuzzing::replay_recover(b);
      ASSERT_TRUE(o.kept_promises()) << "round " << round << ": " << describe(o);
      if (o.status >= 0 && o.status <= 2) ++statuses[o.status];
    }
    // The damage must reach recover's work, not only its refusals.
    EXPECT_GT(statuses[0] + statuses[1], 50)
        << statuses[0] << " " << statuses[1] << " " << statuses[2];
  }
}

}  // namespace
