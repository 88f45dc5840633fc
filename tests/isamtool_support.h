// Helpers for the isamtool tests: running the tool (in-process or as a
// program), databases made by several workloads through the engine, and
// readers and patchers for the bytes of their files.
#ifndef TESTS_ISAMTOOL_SUPPORT_H
#define TESTS_ISAMTOOL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace isamtool_test {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// isamtool with these arguments, run in this process.
Outcome tool(const std::vector<std::string> &args);
// A program, with standard input from /dev/null, in the current directory.
Outcome program(const std::vector<std::string> &argv);

// Every file of the current directory and its bytes.
std::map<std::string, Bytes> snapshot();

// A record as the workload left it: its address, serial and user bytes.
struct Stored {
  uint32_t address = 0;
  uint32_t serial = 0;
  Bytes user;
};

// What a workload made: the live records by address.
struct Made {
  std::map<uint32_t, Stored> records;
};

// PARTS: fixed-length, 40-byte records, three keys (a unique text, an int32
// with duplicates, a descending two-segment key without case), `count`
// adds in random order, then every third record deleted and every fifth
// one rewritten with new key values.
Made make_parts(int count, unsigned seed, bool changes = true);
// NOTES: variable-length records of 20..400 bytes, fixed part 24, three
// keys (a unique text, an int32 with duplicates, three bytes without case
// with duplicates); adds, then deletes and rewrites of other lengths.
Made make_notes(int count, unsigned seed, bool changes = true);
// Every byte value 0..255 in records of one variable-length database.
Made make_all_bytes(const char *name);

// The records of database `name` by address, as `dump --by-address -f json`
// gives them (empty, with a test failure, when the dump fails).
std::map<uint32_t, Stored> dumped_records(const std::string &name);

// Little-endian values in a file.
uint32_t peek(const std::string &path, size_t offset, int width);
void poke(const std::string &path, size_t offset, uint32_t value, int width);

// The nodes of index `slot` of an index file, read from its bytes.
struct Node {
  uint32_t address = 0;
  int count = 0;
  uint32_t left = 0;
  std::vector<uint32_t> children;  // per entry
  std::vector<uint32_t> records;   // per entry
};
struct Slot {
  uint32_t root, in_use, free_count, free_head, key_count;
  uint16_t key_length, order, node_size;
};
Slot slot_of(const std::string &index_path, int slot);
Node node_at(const std::string &index_path, int slot, uint32_t address);

// The file of the current directory whose name matches without case.
std::string on_disk(const std::string &name);

}  // namespace isamtool_test

#endif
