// What isamtool tells a user about a news sample it cannot read whole: the
// engine's codes with their meaning, exit statuses as --help gives them, the
// way around an index that cannot be used, and names that match two files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;

// Each test starts from the database mknews writes when given no count: seven old-layout records
// under one index. A failed SetUp keeps the test body from running.
class IsamtoolWords : public testsupport::InTempDir {
 protected:
  void SetUp() override { ASSERT_EQ(program({MKNEWS_BIN, "."}).status, 0); }
};

// Starts the built program, unlike tool(), so the exit status and the two output streams are those
// a user gets. args is taken by value because the program path is put in front.
Outcome isamtool(std::vector<std::string> args) {
  args.insert(args.begin(), ISAMTOOL_BIN);
  return program(args);
}

// Counts newline characters, so a last line without one would not be counted.
size_t lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Record numbers start at 1 and an entry takes 6 bytes, a 4-byte block number and 2 bytes more:
// record 3 is at the base + 12. The base itself comes from the header of the map file.
uint32_t map_entry(uint32_t record) {
  return peek("NEWSTEXT.mp", VLEN_H_MAP_BASE, 4) + 6 * (record - 1);
}

TEST_F(IsamtoolWords, AnIndexThatCannotBeOpenedIsExplainedAndCanBeDoneWithout) {
  Bytes nx = read_file("NEWSTEXT.nx");
  // Only the index file is cut short. The records can still be reached without it, which is why
  // info goes on to count 7 and --by-address works below.
  nx.resize(300);
  write_file("NEWSTEXT.nx", nx);
  const Outcome info = isamtool({"info", "newstext"});
  EXPECT_EQ(info.status, 1);
  EXPECT_TRUE(has(info.out, "index files: NEWSTEXT.nx cannot be used: the header area"))
      << info.out;
  EXPECT_TRUE(has(info.out, "(engine error 139 in routine ")) << info.out;
  EXPECT_TRUE(has(info.out, "isamtool recover newstext rebuilds the indexes")) << info.out;
  EXPECT_TRUE(has(info.out, "the header area cannot be read")) << info.out;
  EXPECT_TRUE(has(info.out, "records   7")) << info.out;

  for (const char *command : {"dump", "news"}) {
    const Outcome r = isamtool({command, "newstext"});
    // Without --by-address these commands need the index, so they stop with status 2 before
    // printing any record, where info reports the trouble and gives 1.
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_TRUE(has(r.err, "the header area cannot be read")) << r.err;
    EXPECT_TRUE(has(r.err, std::string("isamtool ") + command + " newstext --by-address lists"))
        << r.err;
    const Outcome by_address = isamtool({command, "newstext", "--by-address"});
    EXPECT_EQ(by_address.status, 0) << command << ": " << by_address.err;
    EXPECT_EQ(by_address.err, "") << command;
  }
  const Outcome news = isamtool({"news", "newstext", "--by-address"});
  // rfind with position 0 matches only at the start of the text, so the heading must come first.
  EXPECT_EQ(news.out.rfind("newstext: 7 records, old layout", 0), 0u) << news.out;
  EXPECT_EQ(lines(news.out), 2u + 7u) << news.out;
  EXPECT_EQ(lines(isamtool({"dump", "newstext", "--by-address"}).out), 7u);
}

TEST_F(IsamtoolWords, ADamagedRecordIsSkippedCountedAndGivesStatus1) {
  // Only the map entry is changed. The index still names record 3, so reading by key and by
  // address both run into it, and the other six must still be listed.
  poke("NEWSTEXT.mp", map_entry(3), 999999, 4);  // a block far past the store
  const std::string said = "record 3 map entry cannot be read: a map entry";

  const Outcome table = isamtool({"news", "newstext"});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out.rfind("newstext: 6 records (1 skipped), old layout", 0), 0u) << table.out;
  EXPECT_EQ(lines(table.out), 2u + 6u) << table.out;
  EXPECT_TRUE(has(table.err, said)) << table.err;
  EXPECT_TRUE(has(table.err, "block image is damaged (engine error 440 in routine ")) << table.err;
  EXPECT_TRUE(has(table.err, "1 record skipped")) << table.err;

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"news", "newstext", "-f", "json"},
        {"news", "newstext", "--by-address"},
        {"dump", "newstext"},
        {"dump", "newstext", "--by-address", "-f", "json"}}) {
    const Outcome r = isamtool(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_TRUE(has(r.err, said)) << r.err;
    // A news table has two lines of heading, a JSON dump its definition line.
    const size_t above = args[0] == "news" && args.back() != "json"   ? 2u
                         : args[0] == "dump" && args.back() == "json" ? 1u
                                                                      : 0u;
    EXPECT_EQ(lines(r.out), 6u + above) << r.out;
  }
}

TEST_F(IsamtoolWords, InAddressOrderADeletedRecordIsAGapANumberNeverWrittenIsSkipped) {
  IsamDb *db = isam_open("NEWSTEXT", 0x4001);
  ASSERT_NE(db, nullptr) << isam_error_text();
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  ASSERT_GT(isam_first(db, buffer), 0) << isam_error_text();
  // The position is the record number, which is needed below to pick a different record.
  const auto deleted = static_cast<uint32_t>(isam_position(db));
  ASSERT_EQ(isam_delete(db), 0) << isam_error_text();
  isam_free_record(buffer);
  // The database is closed before the tool reads the files and before poke rewrites the map.
  ASSERT_EQ(isam_close(db), 0) << isam_error_text();

  const Outcome gap = isamtool({"dump", "newstext", "--by-address"});
  EXPECT_EQ(gap.status, 0) << gap.err;
  EXPECT_EQ(gap.err, "");
  EXPECT_EQ(lines(gap.out), 6u);

  // Another number now holds no data but was never freed.
  const uint32_t lost = deleted == 5 ? 6 : 5;
  // Both parts of the entry are cleared, while the freed chain and the index are left as they
  // were. Address order therefore finds a number that is neither live nor freed, and key order an
  // index entry that leads to no data.
  poke("NEWSTEXT.mp", map_entry(lost), 0, 4);
  poke("NEWSTEXT.mp", map_entry(lost) + 4, 0, 2);
  for (const char *command : {"dump", "news"}) {
    const Outcome r = isamtool({command, "newstext", "--by-address"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(has(r.err, "record " + std::to_string(lost) +
                               " holds no data and is not on the freed-number chain"))
        << r.err;
  }
  const Outcome by_key = isamtool({"dump", "newstext"});
  EXPECT_EQ(by_key.status, 1);
  EXPECT_TRUE(has(by_key.err, "the index names record " + std::to_string(lost))) << by_key.err;
}

TEST_F(IsamtoolWords, ANameThatMatchesTwoFilesIsRefusedNamingBoth) {
  // The twins differ from the originals in case only, so the test needs a file system that tells
  // case apart. The second pair differs in the extension too.
  for (const auto &[file, twin] :
       {std::pair<std::string, std::string>{"NEWSTEXT.nx", "newstext.nx"},
        {"NEWSTEXT.mp", "newstext.MP"}}) {
    write_file(twin, read_file(file));
    // Taken after the twin is written, so the comparison below shows that none of the four
    // commands changed, added or removed a file.
    const auto before = snapshot();
    for (const char *command : {"info", "check", "dump", "news"}) {
      const Outcome r = isamtool({command, "newstext"});
      EXPECT_EQ(r.status, 2) << command << " with " << twin;
      EXPECT_EQ(r.out, "") << command << " with " << twin;
      EXPECT_TRUE(has(r.err, file + " and " + twin)) << r.err;
    }
    EXPECT_EQ(snapshot(), before);
    // The twin must go before the next round, or the .nx pair would still be there when the .mp
    // pair is tried.
    ASSERT_EQ(std::remove(twin.c_str()), 0);
  }
  // With both twins gone the same name works again, so the refusals came from the twins alone.
  EXPECT_EQ(isamtool({"check", "newstext"}).status, 0);
}

TEST_F(IsamtoolWords, CountsAreSpelledForOne) {
  // Key 1 is within the 0 to 9 the option takes, but this database has key 0 only, so the refusal
  // comes from the database. The newline in the expected text rules out a plural.
  const Outcome r = isamtool({"dump", "newstext", "--key", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "the database has 1 index\n")) << r.err;
}

// A command line the tool cannot take says so in its own name, with the
// word it could not use, and the way to its help.
TEST_F(IsamtoolWords, WrongArgumentsAreToldUnderTheToolsName) {
  // The key number 12 gets the same message as "abc": the range is checked with the option itself,
  // whatever number of indexes the database has.
  const struct {
    std::vector<std::string> args;
    const char *said;
  } cases[] = {
      {{"dump"}, "isamtool: name is required\n"},
      {{"dump", "newstext", "--key", "abc"},
       "isamtool: --key: KEY must be a key number from 0 to 9, not \"abc\"\n"},
      {{"dump", "newstext", "--key", "12"},
       "isamtool: --key: KEY must be a key number from 0 to 9, not \"12\"\n"},
      {{"dump", "newstext", "--format", "x"}, "isamtool: --format: x not in {text,json,hex}\n"},
      {{"check", "newstext", "--frob"},
       "isamtool: The following argument was not expected: --frob\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = isamtool(c.args);
    EXPECT_EQ(r.status, 2);
    // The whole text is compared, so nothing else may appear on standard error.
    EXPECT_EQ(r.err, std::string(c.said) + "Run with --help for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  // Help that was asked for is no error: it goes to standard output with status 0.
  const Outcome help = isamtool({"dump", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Usage: isamtool dump")) << help.out;
}

}  // namespace
}  // namespace isamtool_test
