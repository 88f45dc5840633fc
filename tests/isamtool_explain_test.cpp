// What isamtool says when a database cannot be opened or is not whole: which
// file is wrong and how, the next step, the engine's code and routine for a
// bug report (never the module's source path), and the exit status, for
// each reading command, check and recover.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;

// Damages one file of a newly made database, runs one isamtool command on it and checks the status
// and the sentence that explains the trouble. A Case pairs one kind of damage with an Expect for
// each command, and the main test makes the sample again for every such pair. The fixed-length
// test follows the same path with a small database made by load, and the last two tests cover
// wrong arguments and load files that cannot be read. The damage functions use relative names, so
// they must run after the sample is made and before the tool starts.
class IsamtoolExplain : public testsupport::InTempDir {
 protected:
  void SetUp() override { ASSERT_EQ(program({MKNEWS_BIN, "."}).status, 0); }
};

Outcome isamtool(std::vector<std::string> args) {
  args.insert(args.begin(), ISAMTOOL_BIN);
  return program(args);
}

// What one command must do with the damaged database. The text is looked for anywhere in the
// chosen stream, so it may begin in the middle of a sentence, as the pieces starting with a comma
// or semicolon do.
struct Expect {
  std::string command;
  int status;
  bool on_out;       // the sentence on standard output (info's index line)
  std::string said;  // a part of what is said
};

// The damage is kept as a function, not done while the table is built, because it is repeated on a
// new sample for each entry in expect.
struct Case {
  const char *what;
  std::function<void()> damage;
  std::vector<Expect> expect;
  std::string code;  // "(engine error N in routine ", or "" for none
};

// Keeps the first size bytes. A cut to 100 ends inside both the 234-byte map header and the
// 250-byte data file header; a cut to 0 gives the separate "is empty" sentence. A size above the
// file's own would pad it instead.
void cut(const char *file, size_t size) {
  Bytes b = read_file(file);
  b.resize(size);
  write_file(file, b);
}

// The line is 53 bytes with its CR LF, so eight of them make 424 bytes. That is longer than the
// 234-byte and 250-byte headers, so the file is reported for holding text and not for being too
// short.
void text_over(const char *file) {
  std::string text;
  while (text.size() < 400) text += "This is a letter to the sysop, not a database file.\r\n";
  write_file(file, Bytes(text.begin(), text.end()));
}

// Changes a single byte and leaves the length and the rest of the file alone, so the status is the
// only thing wrong. The offset must lie inside the file, as it is not checked here.
void set_status_38(const char *file, size_t at) {
  Bytes b = read_file(file);
  b[at] = 38;
  write_file(file, b);
}

// For damage that stops all five commands with the same sentence on standard error. recover must
// stay last in the list: refused_but_recovered() replaces the last entry.
std::vector<Expect> all_refused(const std::string &said) {
  std::vector<Expect> e;
  for (const char *c : {"info", "check", "dump", "news", "recover"})
    e.push_back({c, 2, false, said});
  return e;
}

// A map file that recover reads all the same (to its real end, its header
// rebuilt from the store): the records whose entries are gone come back
// from their blocks under new numbers, named so, never called whole.
std::vector<Expect> refused_but_recovered(const std::string &said) {
  std::vector<Expect> e = all_refused(said);
  // Takes the place of the refusal that all_refused() put last. Status 1 goes with records that
  // were kept but had to be brought back from blocks.
  e.back() = {"recover", 1, true,
              "7 records kept, 0 lost, 7 of the kept brought back from blocks no map entry names"};
  // A second entry for check, so that command runs twice: once for the sentence on what is wrong,
  // once for the advice that follows it.
  e.push_back({"check", 2, false,
               ", or isamtool recover NEWSTEXT brings back the records the store still holds"});
  return e;
}

TEST_F(IsamtoolExplain, EachCommandSaysWhatIsWrongWithWhichFileAndWhatToDo) {
  // Ends at "without", so the rest of the sentence is left open here.
  const std::string unopened = ", so NEWSTEXT cannot be opened: its records cannot be read without";
  const std::string rebuilds = "isamtool recover NEWSTEXT rebuilds the indexes from the records";
  const std::vector<Case> cases = {
      {"empty map file", [] { cut("NEWSTEXT.mp", 0); },
       refused_but_recovered("isamtool: NEWSTEXT.mp is empty (0 bytes)" + unopened),
       "(engine error 2 in"},
      {"short map file", [] { cut("NEWSTEXT.mp", 100); },
       refused_but_recovered("isamtool: NEWSTEXT.mp is shorter than its header (100 of 234 bytes)" +
                             unopened),
       "(engine error 2 in"},
      {"directory",
       [] {
         // The file has to go first, since a directory cannot be made under a name that is taken.
         std::filesystem::remove("NEWSTEXT.mp");
         std::filesystem::create_directory("NEWSTEXT.mp");
       },
       all_refused("isamtool: NEWSTEXT.mp is a directory, not a file" + unopened),
       "(engine error 432 in"},
      {"text file", [] { text_over("NEWSTEXT.mp"); },
       refused_but_recovered(
           "isamtool: NEWSTEXT.mp holds text, not a database file (no magic number)" + unopened),
       "(engine error 441 in"},
      {"missing store", [] { std::filesystem::remove("NEWSTEXT.st"); },
       all_refused("isamtool: NEWSTEXT.st is missing" + unopened), ""},
      {"empty store", [] { cut("NEWSTEXT.st", 0); },
       all_refused("isamtool: NEWSTEXT.st is empty (0 bytes)" + unopened), "(engine error 442 in"},
      // The store's block sizes and key description zeroed, its records
      // whole: recover rebuilds both from the map header and the index.
      {"zeroed store header",
       [] {
         Bytes b = read_file("NEWSTEXT.st");
         // Clears bytes 0 to 1029 and leaves the length as it was. The store must hold at least
         // 1030 bytes for this range to be valid.
         std::fill(b.begin(), b.begin() + 6 + 1024, 0);
         write_file("NEWSTEXT.st", b);
       },
       {{"check", 2, false,
         "; isamtool recover NEWSTEXT rebuilds what the files still prove (it names each header "
         "field or key it rebuilds)"},
        {"dump", 2, false, "isamtool recover NEWSTEXT rebuilds what the files still prove"},
        {"recover", 1, true, "7 records kept, 0 lost"}},
       "(engine error 442 in"},
      {"missing index",
       [] { std::filesystem::remove("NEWSTEXT.nx"); },
       {{"info", 1, true, "index files: NEWSTEXT.nx is missing; " + rebuilds},
        {"dump", 2, false, "isamtool: NEWSTEXT.nx is missing; " + rebuilds + "; isamtool dump"},
        {"news", 2, false, "isamtool: NEWSTEXT.nx is missing; " + rebuilds + "; isamtool news"},
        {"check", 1, false, "isamtool: to repair it, isamtool recover NEWSTEXT rebuilds"},
        {"recover", 0, true, "7 records kept, 0 lost"}},
       ""},
      {"index text file",
       [] { text_over("NEWSTEXT.nx"); },
       {{"info", 1, true,
         "index files: NEWSTEXT.nx holds text, not a database file (no magic number)"},
        {"dump", 2, false, "isamtool: NEWSTEXT.nx holds text, not a database file"},
        {"check", 1, false, "isamtool: to repair it, isamtool recover NEWSTEXT"},
        {"recover", 0, true, "7 records kept, 0 lost"}},
       "(engine error 144 in"},
      {"damaged index",
       [] { cut("NEWSTEXT.nx", 300); },
       {{"info", 1, true, "index files: NEWSTEXT.nx cannot be used: the header area"},
        {"news", 2, false, "isamtool: NEWSTEXT.nx cannot be used: the header area"},
        {"check", 1, false, "isamtool: to repair it, isamtool recover NEWSTEXT"},
        {"recover", 0, true, "7 records kept, 0 lost"}},
       "(engine error 139 in"},
      {"status 38",
       [] { set_status_38("NEWSTEXT.mp", 24); },
       {{"check", 1, false,
         "isamtool: NEWSTEXT was not closed cleanly (a program stopped without closing it), and "
         "nothing else is wrong; isamtool recover NEWSTEXT rebuilds it and marks it clean"},
        {"info", 0, true, "38 changed (not closed cleanly)"},
        {"recover", 0, true, "7 records kept, 0 lost"}},
       ""},
  };
  for (const Case &c : cases) {
    for (const Expect &e : c.expect) {
      // A fresh sample for each command: recover changes it.
      for (const auto &entry : std::filesystem::directory_iterator(".")) {
        // Also clears away the sample from SetUp and the directory that one of the cases puts in a
        // file's place.
        std::filesystem::remove_all(entry.path());
      }
      ASSERT_EQ(program({MKNEWS_BIN, "."}).status, 0);
      c.damage();
      const Outcome r = isamtool({e.command, "NEWSTEXT"});
      // Just one stream is searched, so a sentence that moved to the other one fails the test.
      const std::string &text = e.on_out ? r.out : r.err;
      EXPECT_EQ(r.status, e.status) << c.what << ", " << e.command << ": " << r.err;
      EXPECT_NE(text.find(e.said), std::string::npos)
          << c.what << ", " << e.command << ": " << text;
      // recover is never the advice where it brings nothing back.
      const bool refuses = std::any_of(c.expect.begin(), c.expect.end(), [](const Expect &x) {
        return x.command == "recover" && x.status == 2;
      });
      // With the store missing, for instance, recover itself ends in 2, so info, check, dump and
      // news must not suggest it. With the store header zeroed it ends in 1, and the advice is
      // allowed.
      if (refuses && e.command != "recover") {
        EXPECT_EQ(text.find("isamtool recover NEWSTEXT"), std::string::npos)
            << c.what << ", " << e.command << ": " << text;
      }
      // The code is expected only where a command reports the failure itself. For the empty map
      // file that means info, dump and news; check is left out, and so is a recover that ends in 1
      // because it did bring records back.
      if (!c.code.empty() && e.status != 0 && e.command != "check" &&
          !(e.command == "recover" && e.status == 1)) {
        EXPECT_NE(text.find(c.code), std::string::npos)
            << c.what << ", " << e.command << ": " << text;
      }
      EXPECT_EQ(r.err.find("d:\\isam"), std::string::npos) << c.what << ", " << e.command;
      // Every line the tool writes to standard error is its own.
      for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
        // The prefix is exactly 10 characters, counting the space after the colon.
        EXPECT_EQ(r.err.compare(at, 10, "isamtool: "), 0)
            << c.what << ", " << e.command << ": " << r.err;
        // Without this, a last line with no line end would make find return npos; adding 1 wraps
        // to 0 and the loop would start again from the beginning for ever.
        if (r.err.find('\n', at) == std::string::npos) break;
      }
    }
  }
}

TEST_F(IsamtoolExplain, AFixedLengthDataFileIsToldTheSameWay) {
  // The input for load: a definition line, then one line per record. Each text has six characters
  // to match record_length.
  const std::string dump =
      "{\"definition\":{\"data\":\"fixed\",\"record_length\":6,\"keys\":[{\"type\":1,"
      "\"segments\":[[0,4]]}]}}\n{\"text\":\"ab0001\"}\n{\"text\":\"cd0002\"}\n";
  const std::string unopened = ", so parts cannot be opened: its records cannot be read without";
  // No status or stream is needed here, because every command in the loop must refuse with status
  // 2 and print nothing on standard output.
  struct Damage {
    const char *what;
    std::function<void()> damage;
    std::string said, code;
  };
  const Damage cases[] = {
      {"empty", [] { cut("PARTS.dt", 0); }, "isamtool: PARTS.dt is empty (0 bytes)" + unopened,
       "(engine error 137 in routine "},
      {"short", [] { cut("PARTS.dt", 100); },
       "isamtool: PARTS.dt is shorter than its header (100 of 250 bytes)" + unopened,
       "(engine error 137 in routine "},
      {"text", [] { text_over("PARTS.dt"); },
       "isamtool: PARTS.dt holds text, not a database file (no magic number)" + unopened,
       "(engine error 144 in routine "},
      {"directory",
       [] {
         std::filesystem::remove("PARTS.dt");
         std::filesystem::create_directory("PARTS.dt");
       },
       "isamtool: PARTS.dt is a directory, not a file" + unopened, "(engine error 8 in routine "},
  };
  for (const Damage &c : cases) {
    for (const char *command : {"info", "check", "dump", "recover"}) {
      for (const auto &entry : std::filesystem::directory_iterator(".")) {
        std::filesystem::remove_all(entry.path());
      }
      // Written after the directory is cleared, which removes the copy from the round before.
      write_file("parts.json", Bytes(dump.begin(), dump.end()));
      ASSERT_EQ(isamtool({"load", "PARTS", "--from", "parts.json"}).status, 0);
      c.damage();
      // Loaded as PARTS but asked for as parts: the message must name the file as it is on disk,
      // PARTS.dt, and the database as it was typed.
      const Outcome r = isamtool({command, "parts"});
      EXPECT_EQ(r.status, 2) << c.what << ", " << command;
      EXPECT_EQ(r.out, "") << c.what << ", " << command;
      // The sentence has to come first on standard error, not merely appear somewhere in it.
      EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << c.what << ", " << command << ": " << r.err;
      EXPECT_NE(r.err.find(c.code), std::string::npos)
          << c.what << ", " << command << ": " << r.err;
    }
  }
  // A directory in an index file's place: info names it so in the file list.
  for (const auto &entry : std::filesystem::directory_iterator(".")) {
    std::filesystem::remove_all(entry.path());
  }
  write_file("parts.json", Bytes(dump.begin(), dump.end()));
  ASSERT_EQ(isamtool({"load", "PARTS2", "--from", "parts.json"}).status, 0);
  std::filesystem::remove("PARTS2.nx");
  std::filesystem::create_directory("PARTS2.nx");
  const Outcome info = isamtool({"info", "parts2"});
  // The data file is whole and only the index is unusable, so info still prints its report and
  // ends in 1, where a bad data file gave 2.
  EXPECT_EQ(info.status, 1);
  // The leading spaces and the line end are part of the match, so the entry must stand alone on
  // its line of the file list.
  EXPECT_NE(info.out.find("          PARTS2.nx (a directory)\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("index files: PARTS2.nx is a directory, not a file (engine error "),
            std::string::npos)
      << info.out;
}

TEST_F(IsamtoolExplain, WrongArgumentsAreAUsageError) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"check"},
                                               {"info", "a", "b"},
                                               {"recover"},
                                               {"dump", "--nokey", "x"}}) {
    // None of these lists is empty, so args[0] can be used in the messages without a test.
    const Outcome r = isamtool(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
}

TEST_F(IsamtoolExplain, ALoadFileThatIsADirectoryOrMissingIsSaidSo) {
  std::filesystem::create_directory("in.json");
  Outcome r = isamtool({"load", "fresh", "--from", "in.json"});
  EXPECT_EQ(r.status, 2);
  // The whole text is compared, so nothing may be added to this one line, an engine code included.
  EXPECT_EQ(r.err, "isamtool: in.json is a directory, not a file; nothing was loaded\n");
  r = isamtool({"load", "fresh", "--from", "none.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "isamtool: none.json is missing; nothing was loaded\n");
}

}  // namespace
}  // namespace isamtool_test
