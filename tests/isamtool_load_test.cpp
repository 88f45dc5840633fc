// isamtool load: the inverse of `dump --format json`. A dump loaded and
// dumped again gives the same lines; a bad line stops the load with its
// number and leaves no database behind; an existing database is replaced
// only when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isamtool_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::file_exists;
using testsupport::write_file;

// Drives the load command inside a working directory of its own, since the tests use bare names
// such as dump.json. Expected text comes from dumping databases with known contents, and
// snapshot() taken before and after a refused load shows whether it left anything behind.
class IsamtoolLoad : public testsupport::InTempDir {};

void write_text(const std::string &path, const std::string &text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

// A failing dump is recorded with EXPECT, not ASSERT, because a function that returns a value
// cannot use ASSERT. The caller therefore goes on with whatever output there was.
std::string dump(const std::vector<std::string> &args) {
  const Outcome r = tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(IsamtoolLoad, DumpLoadDumpGivesTheSameRecordsKeysAndOrder) {
  make_parts(80, 20);  // fixed, three keys: duplicates, a descending two-segment key
  make_notes(80, 21);  // variable, with deletes and rewrites behind it
  make_all_bytes("BYTES");
  struct Case {
    const char *name;
    std::vector<std::string> dump_options;  // beyond -f json
  };
  const Case cases[] = {
      {"parts", {}},
      {"notes", {"--bytes", "text"}},
      {"bytes", {}},
      // Every byte value as text: from 0x80 up as two UTF-8 bytes.
      {"bytes", {"--bytes", "text"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"dump", c.name, "-f", "json"};
    args.insert(args.end(), c.dump_options.begin(), c.dump_options.end());
    const std::string first = dump(args);
    write_text("dump.json", first);
    const std::string copy =
        std::string("copy_") + c.name + (c.dump_options.empty() ? "" : "_options");
    const Outcome load = tool({"load", copy, "--from", "dump.json"});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_NE(load.out.find("records loaded"), std::string::npos) << load.out;
    args[1] = copy;
    EXPECT_EQ(dump(args), first);
    // Every key's order, both ways, and the address order.
    for (const std::vector<std::string> &order :
         {std::vector<std::string>{"--key", "1"}, {"--key", "2", "--reverse"}, {"--by-address"}}) {
      std::vector<std::string> a{"dump", c.name, "-f", "json"};
      if (std::string(c.name) == "bytes" && order[0] == "--key") continue;  // one key
      a.insert(a.end(), order.begin(), order.end());
      std::vector<std::string> b = a;
      b[1] = copy;
      EXPECT_EQ(dump(b), dump(a)) << order[0];
    }
    const Outcome check = tool({"check", copy});
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

TEST_F(IsamtoolLoad, ADumpWithoutNumbersOrSerialsIsLoadedInItsOrder) {
  // The key is the first two bytes, and two records share the value ab. The hex line spells ab02,
  // so text and hex records are mixed in one file.
  write_text("plain.json",
             "{\"definition\":{\"data\":\"fixed\",\"record_length\":4,\"keys\":[{\"type\":129,"
             "\"segments\":[[0,2]]}]}}\n"
             "{\"text\":\"ab01\"}\n{\"hex\":\"61623032\"}\n{\"text\":\"aa03\"}\n");
  ASSERT_EQ(tool({"load", "plain", "--from", "plain.json"}).status, 0);
  const std::string out = dump({"dump", "plain"});
  // Numbers and serials follow the order of the lines while the dump follows the key, so the third
  // line, aa03, comes out first as record 3. The two ab records stay in the order they were
  // loaded.
  EXPECT_EQ(out,
            "record 3 serial 3 length 4 key \"\\x03\\x00\\x00\\x00aa\": \"aa03\"\n"
            "record 1 serial 1 length 4 key \"\\x01\\x00\\x00\\x00ab\": \"ab01\"\n"
            "record 2 serial 2 length 4 key \"\\x02\\x00\\x00\\x00ab\": \"ab02\"\n");
}

TEST_F(IsamtoolLoad, ABadLineStopsTheLoadWithItsNumberAndLeavesNothing) {
  make_parts(6, 22, false);
  const std::string good = dump({"dump", "parts", "-f", "json"});
  const std::string definition = good.substr(0, good.find('\n') + 1);
  const std::string records = good.substr(definition.size());
  const std::string first_record = records.substr(0, records.find('\n') + 1);
  struct Case {
    std::string file;
    const char *said;
  };
  const Case cases[] = {
      {"", "line 1: missing"},
      {first_record, "line 1: the first line must be the definition"},
      {"{\"definition\":{\"data\":\"round\"}}\n", "line 1: \"data\" must be"},
      {definition + records + "{\"hex\":\"zz\"}\n", "line 8: \"hex\" holds a character"},
      {definition + "not json\n" + records, "line 2: not JSON"},
      {definition + records + "\n", "line 8: empty"},
      {definition + "{\"hex\":\"6162\"}\n", "line 2: a record of 2 bytes in a database of 40"},
      {definition + "{\"hex\":\"61\",\"length\":3}\n", "line 2: \"length\" is not"},
      {definition + "{\"text\":\"\\u0100\"}\n", "line 2: \"text\" holds a character above"},
      {definition + "{\"address\":0,\"serial\":1,\"hex\":\"" + std::string(80, '6') + "\"}\n",
       "line 2: \"address\" must be a number from 1"},
      {definition + "{\"address\":1,\"serial\":0,\"hex\":\"" + std::string(80, '6') + "\"}\n",
       "line 2: \"serial\" must be a number from 1"},
      // A number far past the others would grow the files by gigabytes.
      {definition + "{\"address\":2000000000,\"serial\":1,\"hex\":\"" + std::string(80, '6') +
           "\"}\n",
       "line 2: record number 2000000000 lies 1999999999 numbers past the next one free"},
  };
  for (const Case &c : cases) {
    write_text("bad.json", c.file);
    const auto before = snapshot();
    const Outcome r = tool({"load", "loaded", "--from", "bad.json"});
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
    EXPECT_EQ(snapshot(), before) << c.said;
  }
  // A key value twice in a unique index: the line of the second one.
  std::string twice = first_record;
  twice.replace(twice.find("\"address\":"), std::string("\"address\":").size(), "\"was\":");
  write_text("twice.json", definition + first_record + twice);
  const Outcome clash = tool({"load", "loaded", "--from", "twice.json"});
  EXPECT_EQ(clash.status, 2);
  EXPECT_NE(clash.err.find("line 3: a key value is already held"), std::string::npos) << clash.err;
  EXPECT_FALSE(file_exists("loaded.dt"));
  EXPECT_FALSE(file_exists("loaded~.dt"));
}

// Records in no order of their numbers go in by number (read again by
// their lines' offsets), and a clash names its line in the file.
TEST_F(IsamtoolLoad, RecordsInAnyOrderGoInByNumberAndAClashNamesItsLine) {
  make_parts(60, 25);
  const std::string good = dump({"dump", "parts", "-f", "json", "--by-address"});
  const std::string definition = good.substr(0, good.find('\n') + 1);
  std::vector<std::string> lines;
  for (size_t at = definition.size(); at < good.size();) {
    const size_t end = good.find('\n', at);
    lines.push_back(good.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_GT(lines.size(), 3u);
  std::string reversed = definition;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it;
  write_text("reversed.json", reversed);
  const Outcome r = tool({"load", "loaded", "--from", "reversed.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string again = dump({"dump", "loaded", "-f", "json", "--by-address"});
  EXPECT_EQ(again, good);

  // The last line's record (the lowest number) given the first line's key:
  // the first line's record goes in last and is the one refused.
  const auto text_of = [](const std::string &line) {
    const size_t at = line.find("\"hex\":\"") + 7;
    return line.substr(at, line.find('"', at) - at);
  };
  std::string clashing = reversed;
  const std::string low = lines.front(), high = lines.back();
  std::string low_clash = low;
  low_clash.replace(low_clash.find(text_of(low)), 20, text_of(high).substr(0, 20));
  clashing.replace(clashing.find(low), low.size(), low_clash);
  write_text("clashing.json", clashing);
  const Outcome clash = tool({"load", "clashed", "--from", "clashing.json"});
  EXPECT_EQ(clash.status, 2);
  EXPECT_NE(clash.err.find("clashing.json: line 2: a key value is already held"), std::string::npos)
      << clash.err;
  EXPECT_FALSE(file_exists("clashed.dt"));
  EXPECT_FALSE(file_exists("clashed~.dt"));
}

// The dump's own lines are read without the JSON parser; lines near that
// form read as the parser reads them, and bad ones are told as it tells
// them.
TEST_F(IsamtoolLoad, LinesNearTheDumpsFormReadAsTheParserReadsThem) {
  const std::string definition =
      "{\"definition\":{\"data\":\"fixed\",\"record_length\":4,\"keys\":[{\"type\":129,"
      "\"segments\":[[0,2]]}]}}\n";
  write_text("near.json", definition +
                              "{\"address\":1,\"serial\":5,\"length\":4,\"key\":\"a\\\"b\","
                              "\"hex\":\"61620001\"}\n"
                              "{\"address\":2,\"serial\":6,\"length\":4,\"hex\":\"61620002\"}\n"
                              "{\"address\":3,\"serial\":7,\"length\":4,\"key\":\"x y\","
                              "\"hex\":\"6162000A\"}\n"
                              "{\"address\": 4, \"serial\":8,\"length\":4,\"hex\":\"61620003\"}\n");
  const Outcome r = tool({"load", "near", "--from", "near.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dump({"dump", "near", "-f", "json", "--by-address"});
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "{\"address\":1,\"serial\":5,\"length\":4,\"hex\":\"61620001\"}\n"
            "{\"address\":2,\"serial\":6,\"length\":4,\"hex\":\"61620002\"}\n"
            "{\"address\":3,\"serial\":7,\"length\":4,\"hex\":\"6162000a\"}\n"
            "{\"address\":4,\"serial\":8,\"length\":4,\"hex\":\"61620003\"}\n");
  const std::pair<const char *, const char *> bad[] = {
      {"{\"address\":01,\"serial\":1,\"length\":4,\"hex\":\"61620001\"}", "line 2: not JSON"},
      {"{\"address\":4294967296,\"serial\":1,\"length\":4,\"hex\":\"61620001\"}",
       "line 2: \"address\" must be a number from 1"},
      {"{\"address\":1,\"serial\":1,\"length\":3,\"hex\":\"61620001\"}",
       "line 2: \"length\" is not"},
      {"{\"address\":1,\"serial\":1,\"length\":4,\"hex\":\"616200g1\"}",
       "line 2: \"hex\" holds a character that is not a hex digit"},
      {"{\"address\":1,\"serial\":1,\"length\":4,\"key\":\"\x01\",\"hex\":\"61620001\"}",
       "line 2: not JSON"},
  };
  for (const auto &[line, said] : bad) {
    write_text("bad.json", definition + line + "\n");
    const Outcome refused = tool({"load", "refused", "--from", "bad.json"});
    EXPECT_EQ(refused.status, 2) << line;
    EXPECT_NE(refused.err.find(said), std::string::npos) << line << "\n" << refused.err;
  }
}

TEST_F(IsamtoolLoad, AnExistingDatabaseIsReplacedOnlyWhenAsked) {
  make_parts(10, 23, false);
  write_text("parts.json", dump({"dump", "parts", "-f", "json"}));
  make_notes(5, 24, false);
  const auto before = snapshot();
  const Outcome refused = tool({"load", "notes", "--from", "parts.json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("notes exists already; give --replace"), std::string::npos)
      << refused.err;
  EXPECT_EQ(snapshot(), before);
  const Outcome replaced = tool({"load", "notes", "--from", "parts.json", "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // The old database was variable and the new one is fixed, so the map and store files have no
  // successor of the same name and must be removed, not just overwritten.
  EXPECT_FALSE(file_exists("NOTES.mp"));
  EXPECT_FALSE(file_exists("NOTES.st"));
  EXPECT_EQ(dump({"dump", "notes", "-f", "json"}), dump({"dump", "parts", "-f", "json"}));
}

TEST_F(IsamtoolLoad, AFileThatCannotBeReadWholeLoadsNothing) {
  // Two chunks of the file's reading at least, so a failure can fall
  // between them on a line's end or inside a line.
  std::string text =
      "{\"definition\":{\"data\":\"fixed\",\"record_length\":100,\"keys\":[{\"type\":129,"
      "\"segments\":[[0,4]]}]}}\n";
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(1000 + i);
    text += "{\"text\":\"" + n + std::string(96, 'x') + "\"}\n";
  }
  ASSERT_GT(text.size(), 2u * 65536u);
  write_text("in.json", text);
  // The size and the first bytes, then one read per chunk.
  for (uint32_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth) + " fails");
    plat_fault_on(PLAT_OP_READ, nth, PLAT_FAULT_ERROR);
    const Outcome r = tool({"load", "fresh", "--from", "in.json"});
    plat_fault_clear();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "isamtool: in.json cannot be read; nothing was loaded\n");
    EXPECT_FALSE(file_exists("fresh.dt"));
  }
  // A read that comes back short is only read on.
  plat_fault_on(PLAT_OP_READ, 2, PLAT_FAULT_SHORT);
  const Outcome r = tool({"load", "fresh", "--from", "in.json"});
  plat_fault_clear();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fresh: 1500 records loaded from in.json\n");
}

// The second pass reads each record line again: a line whose serial is no
// longer the one the first pass found (the file changed in between) loads
// nothing.
const PlatIo *below_changing = nullptr;
int sightings = 0;

int32_t read_changing(int handle, uint32_t offset, void *buffer, uint32_t count) {
  const int32_t got = below_changing->read_at(handle, offset, buffer, count);
  if (got <= 0) return got;
  auto *bytes = static_cast<char *>(buffer);
  const std::string seen(bytes, static_cast<size_t>(got));
  const size_t at = seen.find("\"serial\":1006,");
  if (at != std::string::npos && sightings++ > 0) bytes[at + 12] = '9';
  return got;
}

TEST_F(IsamtoolLoad, ASerialChangedBetweenTheTwoPassesLoadsNothing) {
  // Past a window of the first pass, so that the second reads the file again.
  std::string text =
      "{\"definition\":{\"data\":\"fixed\",\"record_length\":500,\"keys\":[{\"type\":129,"
      "\"segments\":[[0,4]]}]}}\n";
  for (int n = 1; n <= 200; ++n) {
    const std::string key = std::to_string(1000 + n);
    std::string hex;
    for (char c : key) hex += "3" + std::string(1, c);
    text += "{\"address\":" + std::to_string(n) + ",\"serial\":" + std::to_string(1000 + n) +
            ",\"length\":500,\"hex\":\"" + hex + std::string(992, '0') + "\"}\n";
  }
  ASSERT_GT(text.size(), 2u * 65536u);
  write_text("changing.json", text);
  PlatIo changing = *plat_io_current();
  below_changing = plat_io_current();
  changing.read_at = read_changing;
  sightings = 0;
  ASSERT_EQ(plat_io_install(&changing), 0);
  const Outcome r = tool({"load", "changed", "--from", "changing.json"});
  ASSERT_EQ(plat_io_install(below_changing), 0);
  EXPECT_GE(sightings, 2);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "isamtool: changing.json changed while it was loaded; nothing was loaded\n");
  EXPECT_FALSE(file_exists("changed.dt"));
  EXPECT_FALSE(file_exists("changed~.dt"));
  // Read as it is, the same file loads.
  const Outcome loaded = tool({"load", "changed", "--from", "changing.json"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
}

}  // namespace
}  // namespace isamtool_test
