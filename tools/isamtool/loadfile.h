// The record file that `isamtool dump --format json` writes and `isamtool
// load` reads: JSON lines, the definition first (see shape.h), then one
// object per record:
//
//   {"address": A, "serial": S, "length": L, "key": "...", "hex": "4e57..."}
//
// with "text" (each byte the code point of its value) in place of "hex"
// when the dump was asked for text. "address" and "serial" may be left
// out; "key" is not read (keys are built from the records).
#ifndef TOOLS_ISAMTOOL_LOADFILE_H
#define TOOLS_ISAMTOOL_LOADFILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isam/repair.h"
#include "tools/isamtool/database.h"

namespace isamtool {

// The definition line of a database as the engine writes it
// (repair_definition_line), or, when its make cannot be read, a line
// {"definition": null, "problem": "..."} that a load refuses.
std::string definition_line(const Database &db);

// A record to go into a database: under its number (0: the next) with its
// serial (0: none given).
struct Incoming {
  uint32_t address = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> user;
};

// The input of a load, read a line at a time through the platform layer.
// A regular file below 4 GiB is read where it lies, by positioned reads
// into a window, so that it can be read twice and a line read again from
// its offset; anything else (a pipe, a terminal, standard input "-", a
// larger file) is read to its end as it comes and held in memory.
class LoadInput {
 public:
  LoadInput() = default;
  ~LoadInput();
  LoadInput(const LoadInput &) = delete;
  LoadInput &operator=(const LoadInput &) = delete;

  // False with why ("F cannot be opened", "F cannot be read", or what F is
  // when it is no file).
  bool open(const std::string &path, std::string &why);
  uint64_t size() const { return size_; }
  // The line that starts at `offset`, without its end, and the offset of
  // the next one: true, or false at the end of the input or when a read
  // fails (failed()). A line is cut after kLongestLoadLine + 1 bytes. The
  // text is valid until the next call. `expected`, when known, is the
  // line's length, so that a jump reads no more than the line.
  bool line_at(uint64_t offset, std::string_view &text, uint64_t &next, size_t expected = 0);
  bool failed() const { return failed_; }

 private:
  bool read_on(size_t span);
  int handle_ = -1;
  bool held_ = false;
  std::string text_;          // held_: the whole input
  std::vector<char> window_;  // else the bytes read last, from start_ on
  size_t have_ = 0;           // of them
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

inline constexpr size_t kLongestLoadLine = 1u << 20;  // far above the longest record as hex

// A record line of the input as the first pass leaves it: its number (0
// when it has none), its serial (0: none), where it starts and how long it
// is (kLongestLoadLine at most, so both fit in 8 bytes: the offset below
// 2^43, far above any input read where it lies or held).
inline constexpr uint64_t kLoadOffsetMask = (uint64_t{1} << 43) - 1;
inline constexpr uint64_t kLoadLengthMask = (uint64_t{1} << 21) - 1;
struct LoadLine {
  uint32_t address = 0;
  uint32_t serial = 0;
  uint64_t offset : 43 = 0;
  uint64_t length : 21 = 0;
};
static_assert(sizeof(LoadLine) == 16);

// The first pass: checks every line of the input, the definition first,
// with its progress, and gives the record lines in the file's order. False
// with why ("line N: ...") at the first line that is not what it must be.
// A record line is checked as record_line reads it, without decoding its
// bytes.
bool check_load_file(LoadInput &in, RepairShape &shape, std::vector<LoadLine> &lines,
                     std::string &why);

// One record line, as the first pass checked it.
bool record_line(std::string_view text, Incoming &record, std::string &why);

}  // namespace isamtool

#endif
