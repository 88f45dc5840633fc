// The reading side of load, in-process: hex digits checked and decoded
// sixteen at a time (every byte value, inside a block and in the tail); the
// first pass, which checks a record line's digits without decoding them,
// refuses exactly the lines the decoding read refuses, with the same why;
// and the input's window gives each line whole whatever its length and
// wherever the window ends, reading on or jumping back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "tools/isamtool/hexdigits.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/shape.h"

namespace isamtool {
namespace {

using testsupport::write_text;

bool is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 40 digits in both cases: two blocks of sixteen and a tail of eight.
std::string digits40() {
  std::string s;
  const char *d = "0123456789abcdefABCDEF";
  for (int i = 0; i < 40; ++i) s += d[(i * 7 + 3) % 22];
  return s;
}

std::vector<uint8_t> decoded_one_by_one(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(HexDigits, EveryByteValueAnywhereIsTakenOrRefusedAsOneDigitAtATime) {
  const std::string good = digits40();
  for (size_t length :
       {size_t{0}, size_t{2}, size_t{14}, size_t{16}, size_t{18}, size_t{32}, size_t{40}}) {
    const std::string s = good.substr(0, length);
    std::vector<uint8_t> out(length / 2 + 1, 0xEE);
    EXPECT_TRUE(hex_digits_only(s)) << s;
    ASSERT_TRUE(decode_hex_digits(s, out.data())) << s;
    out.resize(length / 2);
    EXPECT_EQ(out, decoded_one_by_one(s)) << s;
  }
  for (size_t at :
       {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{39}}) {
    for (int c = 0; c < 256; ++c) {
      std::string s = good;
      s[at] = static_cast<char>(c);
      std::vector<uint8_t> out(20);
      SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(at));
      EXPECT_EQ(hex_digits_only(s), is_hex(c));
      EXPECT_EQ(decode_hex_digits(s, out.data()), is_hex(c));
      if (is_hex(c)) {
        EXPECT_EQ(out, decoded_one_by_one(s));
      }
    }
  }
}

// What the first pass says of a file of the definition and one record line,
// and what the decoding read says of that line.
struct Verdicts {
  bool checked = false;
  std::string checked_why;
  bool read = false;
  std::string read_why;
};

Verdicts verdicts(const std::string &line) {
  write_text("in.json",
             "{\"definition\":{\"data\":\"fixed\",\"record_length\":24,\"keys\":[{\"type\":129,"
             "\"segments\":[[0,2]]}]}}\n" +
                 line + "\n");
  Verdicts v;
  LoadInput in;
  std::string why;
  EXPECT_TRUE(in.open("in.json", why)) << why;
  RepairShape shape = empty_shape();
  std::vector<LoadLine> lines;
  v.checked = check_load_file(in, shape, lines, v.checked_why);
  Incoming record;
  v.read = record_line(line, record, v.read_why);
  return v;
}

class LoadFileLines : public testsupport::InTempDir {};

TEST_F(LoadFileLines, TheFirstPassRefusesWhatTheReadRefusesWithTheSameWhy) {
  const std::string head = "{\"address\":1,\"serial\":1,\"length\":20,\"hex\":\"";
  const std::string good = digits40();
  const Verdicts sound = verdicts(head + good + "\"}");
  EXPECT_TRUE(sound.checked) << sound.checked_why;
  EXPECT_TRUE(sound.read) << sound.read_why;
  size_t refused = 0;
  for (size_t at : {size_t{0}, size_t{17}, size_t{39}}) {
    for (int c = 1; c < 256; ++c) {
      if (c == '\n') continue;
      std::string digits = good;
      digits[at] = static_cast<char>(c);
      SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(at));
      const Verdicts v = verdicts(head + digits + "\"}");
      EXPECT_EQ(v.checked, v.read);
      if (!v.read) {
        ++refused;
        EXPECT_EQ(v.checked_why, "line 2: " + v.read_why);
      }
    }
  }
  // A quote ends the string early and a backslash starts an escape: the
  // parser reads those lines, and refuses them too.
  EXPECT_EQ(refused, 3u * (255 - 1 - 22));
}

TEST_F(LoadFileLines, EachLineComesWholeWhereverTheWindowEnds) {
  // Lines about the length of a window's read and past it, an empty one,
  // one longer than any line may be (cut after the longest + 1), and a last
  // one without its end.
  const size_t window = 64u << 10;
  std::vector<std::string> lines;
  for (size_t length : {size_t{5}, window - 7, size_t{0}, window, window + 1, size_t{3} * window,
                        size_t{1}, kLongestLoadLine + 10, size_t{880}, size_t{12}}) {
    std::string l(length, 'x');
    for (size_t i = 0; i < length; i += 97) l[i] = static_cast<char>('a' + lines.size());
    lines.push_back(l);
  }
  std::string text;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < lines.size(); ++i) {
    offsets.push_back(text.size());
    text += lines[i];
    if (i + 1 < lines.size()) text += '\n';
  }
  write_text("lines.txt", text);
  const auto expected = [&](size_t i) { return lines[i].substr(0, kLongestLoadLine + 1); };

  LoadInput in;
  std::string why;
  ASSERT_TRUE(in.open("lines.txt", why)) << why;
  std::string_view got;
  uint64_t offset = 0, next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > kLongestLoadLine) {
      // A line too long is not read on from: the first pass stops there.
      ASSERT_TRUE(in.line_at(offset, got, next));
      EXPECT_EQ(std::string(got), expected(i));
      offset = offsets[i + 1];
      continue;
    }
    ASSERT_TRUE(in.line_at(offset, got, next)) << i;
    EXPECT_EQ(std::string(got), expected(i)) << i;
    EXPECT_EQ(next, i + 1 < lines.size() ? offsets[i + 1] : text.size()) << i;
    offset = next;
  }
  EXPECT_FALSE(in.line_at(text.size(), got, next));
  EXPECT_FALSE(in.failed());

  // Jumping back, line by line from the last, with and without the length
  // the first pass measured.
  for (bool with_length : {true, false}) {
    for (size_t i = lines.size(); i-- > 0;) {
      ASSERT_TRUE(in.line_at(offsets[i], got, next, with_length ? expected(i).size() : 0)) << i;
      EXPECT_EQ(std::string(got), expected(i)) << i << (with_length ? " with length" : "");
    }
  }
}

}  // namespace
}  // namespace isamtool
