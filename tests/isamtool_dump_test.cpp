// isamtool dump and info: JSON that parses and gives every record back byte
// for byte, in the order of the key asked for; the info of the headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using Json = nlohmann::json;

class IsamtoolDump : public testsupport::InTempDir {};

// The record lines of a JSON dump; its first line is the definition.
std::vector<Json> lines_of(const std::string &out) {
  // Parsing runs with exceptions off: a bad line comes back as a discarded value and fails an
  // expectation instead of ending the test. Empty output gives an empty vector and no failure
  // here; the size check in expect_records catches it.
  std::vector<Json> objects;
  std::istringstream in(out);
  std::string line;
  if (std::getline(in, line)) {
    const Json definition = Json::parse(line, nullptr, false);
    EXPECT_TRUE(definition.is_object() && definition.contains("definition")) << line;
  }
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    objects.push_back(j);
  }
  return objects;
}

Bytes from_hex(const std::string &hex) {
  Bytes b;
  // Two digits make one byte, so "4150" gives 0x41 0x50. An odd last digit is ignored, and a pair
  // that does not start with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// A string whose code points are bytes back into those bytes.
Bytes from_code_points(const std::string &utf8) {
  Bytes b;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      b.push_back(c);
    } else {
      EXPECT_TRUE((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) << "a code point above 255";
      // A two-byte sequence carries its top bits in the lead byte and six in the next: C3 A9 gives
      // (3 << 6) | 0x29 = 0xE9. The ++i steps over the second byte, so the loop does not read it
      // again.
      b.push_back(static_cast<uint8_t>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F)));
    }
  }
  return b;
}

// The records in the order of a key: what the workload remembered, sorted
// by the comparison the key stands for.
template <typename Less>
std::vector<Stored> sorted(const Made &made, Less less) {
  std::vector<Stored> v;
  for (const auto &[a, s] : made.records) v.push_back(s);
  // The sort is stable: records that compare equal keep the order they have in made.records.
  std::stable_sort(v.begin(), v.end(), less);
  return v;
}

void expect_records(const std::vector<Json> &objects, const std::vector<Stored> &want,
                    bool as_text) {
  // A wrong count ends this function before the loop can index past the end of objects; the
  // calling test itself goes on.
  ASSERT_EQ(objects.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Json &j = objects[i];
    EXPECT_EQ(j["address"].get<uint32_t>(), want[i].address) << "record " << i;
    EXPECT_EQ(j["serial"].get<uint32_t>(), want[i].serial) << "record " << i;
    EXPECT_EQ(j["length"].get<size_t>(), want[i].user.size()) << "record " << i;
    // The two encodings are decoded by different helpers but must give the same bytes, so one list
    // of wanted records serves both.
    const Bytes got = as_text ? from_code_points(j["text"].get<std::string>())
                              : from_hex(j["hex"].get<std::string>());
    EXPECT_EQ(got, want[i].user) << "record " << i << " at " << want[i].address;
  }
}

TEST_F(IsamtoolDump, JsonRoundTripsEveryByteInKeyOrder) {
  const Made made = make_all_bytes("BYTES");
  // No --key is given in this test, and the wanted order is that of the int16 in the first two
  // user bytes.
  const auto by_value = sorted(made, [](const Stored &a, const Stored &b) {
    return isam::get_i16(a.user.data()) < isam::get_i16(b.user.data());
  });
  for (const char *bytes : {"hex", "text"}) {
    const Outcome r = tool({"dump", "bytes", "--format", "json", "--bytes", bytes});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_records(lines_of(r.out), by_value, std::string(bytes) == "text");
  }
  const Outcome reversed = tool({"dump", "bytes", "-f", "json", "--reverse"});
  ASSERT_EQ(reversed.status, 0) << reversed.err;
  // The wanted list is read backwards, so the reversed dump must be the exact mirror of the
  // forward one, ties included.
  expect_records(lines_of(reversed.out), {by_value.rbegin(), by_value.rend()}, false);
}

TEST_F(IsamtoolDump, FollowsTheKeyAskedForAndTheAddressOrder) {
  const Made made = make_notes(120, 40);
  // Key 1: int32 at 8 with duplicates, equal values in serial order.
  const auto by_key1 = sorted(made, [](const Stored &a, const Stored &b) {
    const int32_t x = isam::get_i32(a.user.data() + 8), y = isam::get_i32(b.user.data() + 8);
    return x != y ? x < y : a.serial < b.serial;
  });
  const Outcome r = tool({"dump", "notes", "--key", "1", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Json> objects = lines_of(r.out);
  expect_records(objects, by_key1, false);
  // The key a caller of the index sees: the serial in front of the value.
  ASSERT_FALSE(objects.empty());
  const Bytes key = from_hex(objects[0]["key"].get<std::string>());
  // Four bytes of serial and four of the int32 value.
  ASSERT_EQ(key.size(), 8u);
  EXPECT_EQ(isam::get_u32(key.data()), by_key1[0].serial);

  const Outcome addresses = tool({"dump", "notes", "--by-address", "--format", "json"});
  ASSERT_EQ(addresses.status, 0) << addresses.err;
  expect_records(
      lines_of(addresses.out),
      sorted(made, [](const Stored &a, const Stored &b) { return a.address < b.address; }), false);
}

TEST_F(IsamtoolDump, TextAndHexShowAddressSerialAndBytes) {
  const Made made = make_parts(3, 41, false);
  // The lowest record by plain comparison of all user bytes; the dump, run without --key, must
  // begin with it.
  const Stored first =
      sorted(made, [](const Stored &a, const Stored &b) { return a.user < b.user; })[0];
  const Outcome text = tool({"dump", "parts"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The key is ten bytes long: the seven characters of P100000 and three zero bytes. The doubled
  // backslashes stand for one in the output, where a zero byte is printed as \x00.
  const std::string head = "record " + std::to_string(first.address) + " serial " +
                           std::to_string(first.serial) +
                           " length 40 key \"P100000\\x00\\x00\\x00\": \"P100000\\x00";
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // output begins with head.
  EXPECT_EQ(text.out.rfind(head, 0), 0u) << head << "\n" << text.out;
  const Outcome hex = tool({"dump", "parts", "-f", "hex"});
  ASSERT_EQ(hex.status, 0);
  // The same first bytes as in the text dump: P, 1, five zeros as digits, then a zero byte.
  EXPECT_NE(hex.out.find("  0000  50 31 30 30 30 30 30 00"), std::string::npos) << hex.out;
}

TEST_F(IsamtoolDump, UsageErrors) {
  make_notes(5, 42, false);
  // A refused key number, an unknown format, a missing name and a database that is not there all
  // end with the same status, 2.
  EXPECT_EQ(tool({"dump", "notes", "--key", "3"}).status, 2);
  EXPECT_EQ(tool({"dump", "notes", "--format", "xml"}).status, 2);
  EXPECT_EQ(tool({"dump"}).status, 2);
  EXPECT_EQ(tool({"dump", "nothere"}).status, 2);
}

TEST_F(IsamtoolDump, InfoShowsHeadersKeysAndCounts) {
  const Made made = make_parts(200, 43);
  const Outcome r = tool({"info", "parts"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Segments read as offset+length, so 10+4 is the int32 at user byte 10. Its slot shows key
  // length 8 because the key allows duplicates and has the four-byte serial in front. The free
  // chain count is read from the file's header and not fixed here, so it follows whatever the
  // deletes left.
  for (const std::string &want :
       {std::string("kind      fixed-length records"), std::string("PARTS.dt ("),
        std::string("status            42 clean"),
        std::string("record length     44 (serial and 40 user bytes)"),
        std::string("free chain        " + std::to_string(peek("PARTS.dt", 28, 4)) + " records"),
        std::string("slots             3 of 10 defined"),
        std::string("key 0   text without case (type 1), ascending, unique; segments 0+10"),
        std::string("key 1   int32 (type 4), ascending, duplicates allowed; segments 10+4"),
        std::string("key 2   bytes without case (type 5), descending, unique; segments 20+6 30+4"),
        std::string("PARTS.nx slot 1: kind 20, duplicates, ascending, key length 8, order 12"),
        std::string("records   " + std::to_string(made.records.size()))}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << "no \"" << want << "\" in:\n" << r.out;
  }
}

// What follows "delete heap" in info's output.
std::string heap_line(const std::string &out) {
  // The leading newline ties the label to the start of a line, so the same words elsewhere in the
  // output do not match.
  const std::string label = "\n  delete heap       ";
  const size_t at = out.find(label);
  if (at == std::string::npos) return "(no delete heap line)";
  const size_t from = at + label.size();
  // If no newline follows, find gives npos and substr stops at the end of the string.
  return out.substr(from, out.find('\n', from) - from);
}

TEST_F(IsamtoolDump, InfoCountsEachDeleteHeapListUpToWhereItBreaks) {
  make_notes(300, 14);
  const uint32_t min = peek("NOTES.mp", VLEN_H_MIN_BLOCK, 2);
  const uint32_t max = peek("NOTES.mp", VLEN_H_MAX_BLOCK, 2);
  const uint32_t unit = peek("NOTES.mp", VLEN_H_UNIT, 2);
  const uint32_t end = peek("NOTES.mp", VLEN_H_STORE_END, 4);
  // Each list walked from the bytes: its size, head and blocks; the longest
  // one is damaged below.
  struct List {
    uint32_t size, head, blocks;
  };
  std::vector<List> lists;
  size_t longest = 0;
  for (uint32_t s = min; s <= max; s += unit) {
    // The list heads are four-byte entries from offset 234 on, one for each block size. With min
    // 32 and unit 16, size 64 is entry 2: 234 + 4 * 32 / 16 = 242.
    List l{s, peek("NOTES.mp", 234 + 4 * (s - min) / unit, 4), 0};
    // A block holds the address of the next one at its byte 7, and 0 ends the list. The limit of
    // 1000 keeps a looped list from hanging the test.
    for (uint32_t o = l.head; o != 0 && l.blocks < 1000; o = peek("NOTES.st", o + 7, 4)) {
      ++l.blocks;
    }
    // Empty lists are left out, as the wanted line names only sizes that have blocks.
    if (l.blocks == 0) continue;
    lists.push_back(l);
    // On a tie the first list stays the longest.
    if (l.blocks > lists[longest].blocks) longest = lists.size() - 1;
  }
  // With a second list in the line, the checks below also show that damage to one list leaves the
  // count of the other as it was.
  ASSERT_GE(lists.size(), 2u);
  ASSERT_GE(lists[longest].blocks, 3u) << "the deletes left no list of three blocks";
  // The line with the longest list's count given as `count`.
  auto line_with = [&](const std::string &count) {
    std::string text;
    for (size_t i = 0; i < lists.size(); ++i) {
      // Gives text such as "size 32: 1 block, size 48: 5 blocks". The count passed in brings its
      // own word "blocks", so that it can also carry a plus sign.
      text += (i == 0 ? "size " : ", size ") + std::to_string(lists[i].size) + ": " +
              (i == longest ? count
                            : std::to_string(lists[i].blocks) +
                                  (lists[i].blocks == 1 ? " block" : " blocks"));
    }
    return text;
  };
  const List &l = lists[longest];
  EXPECT_EQ(heap_line(tool({"info", "notes"}).out),
            line_with(std::to_string(l.blocks) + " blocks"));

  // Its first block linked back to itself: counted to one past the most
  // blocks the store has room for.
  const uint32_t second = peek("NOTES.st", l.head + 7, 4);
  poke("NOTES.st", l.head + 7, l.head, 4);
  // With a store end of 1000 and a smallest block of 30 this is 33 + 2, shown as "35+ blocks"; the
  // plus marks a count that was broken off.
  EXPECT_EQ(heap_line(tool({"info", "notes"}).out),
            line_with(std::to_string(end / min + 2) + "+ blocks"));

  // Its second block's image past the store's end: the list ends there.
  poke("NOTES.st", l.head + 7, second, 4);
  poke("NOTES.st", second + 7, end - 3, 4);
  // The three are the head, the second block and the one at end - 3. That last one is still
  // counted, but its link, at byte 7, would lie past the store's end, so the walk cannot go on.
  EXPECT_EQ(heap_line(tool({"info", "notes"}).out), line_with("3 blocks"));
}

}  // namespace
}  // namespace isamtool_test
