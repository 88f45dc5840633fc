// mknews, run as the program: where its options may stand, what a refused
// command line leaves behind, and the records it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "news/record.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::RunResult;

class Mknews : public testsupport::InTempDir {};

TEST_F(Mknews, RefusedCommandLinesWriteNothing) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"-n", "3"},               // no directory
      {"out", "-n"},             // -n without its count
      {"out", "-n", "many"},     // not a number
      {"out", "-n", "-1"},       // below the range
      {"out", "-n", "5000001"},  // above it
      {"out", "other"},          // two directories
      {"out", "-x"},             // no such option
      {"out", "-s", "seven"},
  };
  for (const auto &args : refused) {
    std::vector<std::string> argv = {MKNEWS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("usage: mknews DIR [-n COUNT] [-s SEED]\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(file_exists("out"));
  }
  // A count that is no number is not called out of range.
  const RunResult r = run_program({MKNEWS_BIN, "out", "-n", "abc"});
  EXPECT_EQ(r.err,
            "mknews: -n: COUNT must be a whole number from 0 to 5000000, not \"abc\"\n"
            "usage: mknews DIR [-n COUNT] [-s SEED]\n");
}

// The number of records in DIR's NEWSTEXT, each checked to be an old news
// record that ends at its 0x1A.
int old_records(const std::string &dir) {
  IsamDb *db = isam_open((dir + "/NEWSTEXT").c_str(), VLEN_MODE_READ_ONLY);
  if (db == nullptr) return -1;
  auto *record = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  int n = 0;
  // A step past the last record ends with the status ISAM_AT_END.
  for (int32_t got = isam_first(db, record); got > 0 && isam_status(db) != ISAM_AT_END;
       got = isam_next(db, record)) {
    NewsFields f{};
    if (news_decode(record, static_cast<size_t>(got), 0, &f) != 0 || f.memo_ends != 1 ||
        f.memo_offset + f.memo_length + 1 != static_cast<size_t>(got)) {
      n = -1;
      break;
    }
    ++n;
  }
  isam_free_record(record);
  isam_close(db);
  return n;
}

TEST_F(Mknews, OptionsStandBeforeOrAfterTheDirectory) {
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{MKNEWS_BIN, "a", "-n", "40", "-s", "9"},
        std::vector<std::string>{MKNEWS_BIN, "-s", "9", "-n", "40", "b"},
        std::vector<std::string>{MKNEWS_BIN, "-n", "40", "c"},
        std::vector<std::string>{MKNEWS_BIN, "d"}}) {
    const RunResult r = run_program(argv);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  for (const char *ext : {".mp", ".st", ".nx"})
    EXPECT_EQ(read_file(std::string("a/NEWSTEXT") + ext),
              read_file(std::string("b/NEWSTEXT") + ext))
        << ext;
  EXPECT_NE(read_file("a/NEWSTEXT.st"), read_file("c/NEWSTEXT.st"));  // the seed counts
  EXPECT_EQ(old_records("a"), 40);
  EXPECT_EQ(old_records("d"), 7);  // the handful of written-out items
  EXPECT_EQ(read_file("d/PAGEWIRE.OPT").size(), 150u);
}

}  // namespace
