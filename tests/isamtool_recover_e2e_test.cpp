// The built isamtool recovering and loading a news sample made by mknews: a
// dump piped into a load gives the same dump, and long work shows a
// progress bar on standard error only when that is a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;

class IsamtoolRecoverProgram : public testsupport::InTempDir {};

std::string text_of(const std::string &path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

Outcome sh(const std::string &command) {
  return program({"/bin/sh", "-c", command});
}

const std::string kTool = ISAMTOOL_BIN;

TEST_F(IsamtoolRecoverProgram, ASampleDumpedIntoALoadDumpsTheSame) {
  ASSERT_EQ(program({MKNEWS_BIN, "-n", "300", "."}).status, 0);
  const Outcome piped = sh(kTool + " dump NEWSTEXT -f json | " + kTool + " load copy --from -");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "copy: 300 records loaded from -\n");
  const Outcome first = program({kTool, "dump", "NEWSTEXT", "-f", "json"});
  const Outcome again = program({kTool, "dump", "copy", "-f", "json"});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(program({kTool, "check", "copy"}).status, 0);
}

TEST_F(IsamtoolRecoverProgram, ProgressIsShownOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  ASSERT_EQ(program({MKNEWS_BIN, "-n", "1500", "."}).status, 0);
  ASSERT_EQ(sh(kTool + " dump NEWSTEXT -f json > dump.json").status, 0);

  // Not a terminal: the summary line and nothing else.
  const Outcome plain = program({kTool, "load", "plain", "--from", "dump.json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "plain: 1500 records loaded from dump.json\n");
  EXPECT_EQ(plain.err, "");
  const Outcome recovered = program({kTool, "recover", "plain"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out,
            "plain: 1500 records kept, 0 lost; the old files are kept as plain.mp.bak, "
            "plain.st.bak, plain.nx.bak\n");
  EXPECT_EQ(recovered.err, "");

  // On a terminal (standard output to a file, standard error to the pty):
  // the bar counts up to the total and is cleared before the summary.
  for (const std::string &work :
       {kTool + " load shown --from dump.json", kTool + " recover shown --force"}) {
    SCOPED_TRACE(work);
    ASSERT_EQ(sh("script -qec '" + work + " > out.txt' typescript.txt > /dev/null").status, 0);
    const std::string screen = text_of("typescript.txt");
    const std::string label = work.find(" load ") != std::string::npos ? "load [" : "recover [";
    EXPECT_NE(screen.find(label + std::string(30, '#') + "] 1500/1500"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\r\x1b[K"), std::string::npos);
    // A load checks its whole input first, with a bar of its own.
    if (work.find(" load ") != std::string::npos) {
      EXPECT_NE(screen.find("checking the input [" + std::string(30, '#') + "] "),
                std::string::npos)
          << screen;
    }
    const std::string out = text_of("out.txt");
    EXPECT_EQ(out.find('['), std::string::npos) << out;
    EXPECT_NE(out.find("shown: 1500 records"), std::string::npos) << out;
  }

  // A dump into a file shows its bar on the terminal; a dump onto the
  // terminal itself shows none between its lines.
  ASSERT_EQ(
      sh("script -qec '" + kTool + " dump NEWSTEXT -f json > out.txt' typescript.txt > /dev/null")
          .status,
      0);
  EXPECT_NE(text_of("typescript.txt").find("dump [" + std::string(30, '#') + "] 1500/1500"),
            std::string::npos);
  ASSERT_EQ(sh("script -qec '" + kTool + " dump NEWSTEXT' typescript.txt > /dev/null").status, 0);
  EXPECT_EQ(text_of("typescript.txt").find("dump ["), std::string::npos);
}

// Map entries gone while the store still holds every record's block whole:
// each such record comes back from its block under a new number above every
// number kept, with its serial and user bytes (a news record ends in a
// non-zero byte, so the length read from the block is the record's), named
// in a line of its own, and the run exits 1, never 0.
TEST_F(IsamtoolRecoverProgram, RecordsWhoseMapEntriesAreGoneComeBackFromTheirBlocks) {
  struct Case {
    const char *what;
    void (*damage)(uint32_t map_base);
  };
  const Case cases[] = {
      {"map cut at an entry boundary",
       [](uint32_t base) {
         Bytes map = read_file("NEWSTEXT.mp");
         map.resize(base + 6 * 1000);
         testsupport::write_file("NEWSTEXT.mp", map);
       }},
      {"emptied map",
       [](uint32_t base) {
         Bytes map = read_file("NEWSTEXT.mp");
         std::fill(map.begin() + base, map.end(), 0);
         testsupport::write_file("NEWSTEXT.mp", map);
       }},
      {"a zeroed 4 KiB block of the map",
       [](uint32_t) {
         Bytes map = read_file("NEWSTEXT.mp");
         ASSERT_GE(map.size(), 8192u);
         std::fill(map.begin() + 4096, map.begin() + 8192, 0);
         testsupport::write_file("NEWSTEXT.mp", map);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *f : {"NEWSTEXT.mp", "NEWSTEXT.st", "NEWSTEXT.nx", "saved.mp", "saved.st",
                          "saved.nx", "saved.clash.json"}) {
      std::remove(f);
    }
    ASSERT_EQ(program({MKNEWS_BIN, "-n", "1500", "."}).status, 0);
    const std::map<uint32_t, Stored> before = dumped_records("NEWSTEXT");
    ASSERT_EQ(before.size(), 1500u);
    c.damage(peek("NEWSTEXT.mp", VLEN_H_MAP_BASE, 4));
    const Outcome r = program({kTool, "recover", "NEWSTEXT", "--into", "saved"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(program({kTool, "check", "saved"}).status, 0);
    const std::map<uint32_t, Stored> after = dumped_records("saved");
    // Kept under their numbers, or brought back under their own (which the
    // index gives their keys) or new ones; the numbers kept lie below every
    // new one.
    std::map<std::pair<uint32_t, Bytes>, uint32_t> back;  // serial, bytes -> new number
    uint32_t highest_kept = 0;
    for (const auto &[n, s] : after) {
      const bool named = r.out.find("record " + std::to_string(n) +
                                    ": brought back from a block that no map entry names "
                                    "(store offset ") != std::string::npos;
      auto was = before.find(n);
      if (!named) {
        ASSERT_NE(was, before.end()) << "record " << n << " is new and not named\n" << r.out;
        EXPECT_EQ(s.serial, was->second.serial) << n;
        EXPECT_EQ(s.user, was->second.user) << n;
        highest_kept = std::max(highest_kept, n);
        continue;
      }
      back[{s.serial, s.user}] = n;
    }
    size_t returned = 0;
    for (const auto &[n, s] : before) {
      auto kept = after.find(n);
      if (kept != after.end() && kept->second.serial == s.serial && kept->second.user == s.user &&
          back.count({s.serial, s.user}) == 0) {
        ++returned;
        continue;
      }
      auto found = back.find({s.serial, s.user});
      if (found == back.end()) {
        ADD_FAILURE() << "record " << n << " is whole in the store and did not come back";
        continue;
      }
      if (found->second != n) {
        EXPECT_GT(found->second, highest_kept) << "record " << n;
      }
      ++returned;
    }
    EXPECT_EQ(returned, 1500u);
    EXPECT_EQ(after.size(), 1500u);
    EXPECT_FALSE(back.empty());
    EXPECT_NE(r.out.find(", " + std::to_string(back.size()) +
                         " of the kept brought back from blocks no map entry names"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace isamtool_test
