// The built isamtool as a program: its conventions, and the news records
// of a sample made by mknews, before and after the converter ran on it.
#include <gtest/gtest.h>
#include <ctime>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using Json = nlohmann::json;

// Runs the built isamtool with argument lists and checks the status, output and error text it
// gives back. Each test works in a directory from InTempDir, so names on the command line are
// relative to it. The news test reads a sample through news_of(), runs the converter, then reads
// the result the same way and compares the two lists item by item. The first list has to be read
// before the converter runs, because NEWSTEXT holds the new layout afterwards and the old records
// are found under oldnews.
class IsamtoolProgram : public testsupport::InTempDir {};

// The list is taken by value, so putting the program's path in front leaves the caller's arguments
// unchanged.
Outcome isamtool(std::vector<std::string> args) {
  args.insert(args.begin(), ISAMTOOL_BIN);
  return program(args);
}

TEST_F(IsamtoolProgram, FollowsCommandLineConventions) {
  const Outcome help = isamtool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"info", "check", "dump", "news", "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << help.out;
  }
  const Outcome version = isamtool({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the very start, so this tests a prefix; the same form
  // is used for the table headings below.
  EXPECT_EQ(version.out.rfind("isamtool ", 0), 0u) << version.out;

  // Four kinds of misuse: no arguments at all, an unknown subcommand, a subcommand without its
  // database, and an option value that is not accepted.
  for (const std::vector<std::string> &wrong :
       {std::vector<std::string>{}, {"frobnicate"}, {"check"}, {"news", "x", "--layout", "odd"}}) {
    const Outcome r = isamtool(wrong);
    // The first list is empty, so wrong[0] may be read only after this test.
    EXPECT_EQ(r.status, 2) << (wrong.empty() ? "" : wrong[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  const Outcome unknown = isamtool({"frobnicate", "NEWSTEXT"});
  EXPECT_NE(unknown.err.find("unknown subcommand \"frobnicate\""), std::string::npos)
      << unknown.err;
  EXPECT_NE(help.out.find("records skipped"), std::string::npos) << help.out;
  const Outcome missing = isamtool({"info", "NEWSTEXT"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("no database NEWSTEXT"), std::string::npos) << missing.err;
}

// The JSON output is one object per line, so each line is parsed alone. Empty output gives an
// empty vector, which is why the test asserts the sizes of its lists before indexing them.
std::vector<Json> news_of(const std::string &name, const std::string &layout = "auto",
                          const std::string &encoding = "cp437") {
  const Outcome r =
      isamtool({"news", name, "--format", "json", "--layout", layout, "--encoding", encoding});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> items;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) items.push_back(Json::parse(line));
  return items;
}

TEST_F(IsamtoolProgram, NewsOfASampleBeforeAndAfterTheConversion) {
  ASSERT_EQ(program({MKNEWS_BIN, "."}).status, 0);
  // Compared again after the table and JSON reads: reading must not change a file in the
  // directory.
  const auto before = snapshot();
  const Outcome table = isamtool({"news", "newstext"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.rfind("newstext: 7 records, old layout (96-byte fixed part)\n", 0), 0u)
      << table.out;
  EXPECT_NE(table.out.find("NW0003         7  Jane Miller          Programmers' conference moves"),
            std::string::npos)
      << table.out;
  const std::vector<Json> old_items = news_of("newstext");
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(old_items.size(), 7u);
  EXPECT_EQ(old_items[0]["key"], "NW0001");
  EXPECT_EQ(old_items[0]["conference"], 1);
  EXPECT_EQ(old_items[0]["text1"], "Sysop");
  EXPECT_EQ(old_items[0]["title"], "Welcome to the new message base");
  EXPECT_EQ(old_items[0]["text2"], "11/02/92");
  // The flag is a number in the JSON, not a string; the char 'Y' compares as 89.
  EXPECT_EQ(old_items[0]["flag"], 'Y');
  // The memo's CR LF line ends read as LF; raw keeps the bytes.
  EXPECT_EQ(old_items[0]["memo"],
            "The board now carries forty conferences.\nPlease read the rules before posting.\n");
  EXPECT_EQ(
      news_of("newstext", "auto", "raw")[0]["memo"],
      "The board now carries forty conferences.\r\nPlease read the rules before posting.\r\n");
  EXPECT_EQ(old_items[4]["conference"], -3);
  EXPECT_EQ(old_items[5]["key"], "nw0006");
  EXPECT_EQ(old_items[5]["memo"], "");
  // The old layout has no day number, and the field is then absent rather than null.
  EXPECT_FALSE(old_items[0].contains("day_number"));

  ASSERT_EQ(program({CONVFILE_BIN}).status, 0);
  const std::vector<Json> new_items = news_of("NEWSTEXT");
  ASSERT_EQ(new_items.size(), 7u);
  const Json day = new_items[0]["day_number"];
  ASSERT_TRUE(day.is_number_integer());
  // The date it stands for is today's, its year read as the add-on read
  // two digits: 19xx.
  const std::time_t now = std::time(nullptr);
  char today[16];
  // The century is fixed text: a run in 2031 expects a date beginning 1931.
  std::strftime(today, sizeof today, "19%y-%m-%d", std::localtime(&now));
  EXPECT_EQ(new_items[0]["day_date"], today);
  for (size_t i = 0; i < new_items.size(); ++i) {
    for (const char *field : {"key", "conference", "text1", "title", "text2", "flag", "memo"}) {
      EXPECT_EQ(new_items[i][field], old_items[i][field]) << field << " of item " << i;
    }
    EXPECT_EQ(new_items[i]["day_number"], day) << "item " << i;
    EXPECT_EQ(new_items[i]["field100"], 0) << "item " << i;
    EXPECT_TRUE(new_items[i]["memo_ends"].get<bool>());
    // The new user length is the old one plus 14.
    EXPECT_EQ(new_items[i]["length"].get<int>(), old_items[i]["length"].get<int>() + 14);
  }
  const Outcome new_table = isamtool({"news", "newstext"});
  EXPECT_EQ(new_table.out.rfind("newstext: 7 records, new layout (102-byte fixed part)\n", 0), 0u)
      << new_table.out;
  // The old database stays as it was, and a forced layout is taken as given.
  EXPECT_EQ(news_of("oldnews"), old_items);
  // The old layout takes 96 bytes as the fixed part where these records have 102, so the memo
  // comes out different. news_of() still expects status 0.
  const std::vector<Json> forced = news_of("NEWSTEXT", "old");
  ASSERT_EQ(forced.size(), 7u);
  EXPECT_NE(forced[0]["memo"], new_items[0]["memo"]);
  EXPECT_EQ(isamtool({"check", "newstext"}).status, 0);
  EXPECT_EQ(isamtool({"check", "oldnews"}).status, 0);
}

}  // namespace
}  // namespace isamtool_test
