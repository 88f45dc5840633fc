/*
 * Builds databases through the engine, runs the tool on them and reads their files back, so that a
 * test can set several views of the same records side by side. A workload creates and opens a
 * database, adds records through one engine buffer, may then delete and rewrite some, and returns
 * a Made kept in step with what the engine accepted. dumped_records yields the same kind of map
 * from the tool's output, while peek, slot_of and node_at take values straight from the bytes
 * without opening the database. File names are relative, so the current directory is shared state.
 */
#include "isamtool_support.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "support/process.h"
#include "tools/isamtool/commands.h"

namespace isamtool_test {

using testsupport::read_file;
using testsupport::write_file;

// The argument pointers lead into args, which outlives the call; the program name goes first, as
// on a real command line.
Outcome tool(const std::vector<std::string> &args) {
  std::vector<const char *> argv{"isamtool"};
  for (const std::string &a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Outcome r;
  r.status = isamtool::isamtool_main(static_cast<int>(argv.size()), argv.data(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

Outcome program(const std::vector<std::string> &argv) {
  const testsupport::RunResult run = testsupport::run_program(argv, 300);
  Outcome r;
  r.status = run.exit_status;
  r.out = run.out;
  r.err = run.err;
  return r;
}

std::map<uint32_t, Stored> dumped_records(const std::string &name) {
  const Outcome r = tool({"dump", name, "--by-address", "-f", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint32_t, Stored> out;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the definition
  while (std::getline(in, line)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    Stored s;
    s.address = j["address"];
    s.serial = j["serial"];
    const std::string hex = j["hex"];
    // Two hex digits make one byte, so "4e31" gives 0x4E and 0x31; the bound i + 1 leaves out a
    // lone last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      s.user.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out[s.address] = s;
  }
  return out;
}

// A directory that cannot be opened gives an empty map. The map sorts by name, so comparing two
// snapshots does not depend on the order readdir gives.
std::map<std::string, Bytes> snapshot() {
  std::map<std::string, Bytes> files;
  DIR *d = ::opendir(".");
  if (d == nullptr) return files;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    files[name] = read_file(name);
  }
  ::closedir(d);
  return files;
}

// Capitals sort first in the snapshot, so of A.nx and a.nx the first is returned. Without a match
// the name comes back as given.
std::string on_disk(const std::string &name) {
  for (const auto &[file, bytes] : snapshot()) {
    if (::strcasecmp(file.c_str(), name.c_str()) == 0) return file;
  }
  return name;
}

// Works from the highest byte down: bytes 34 12 with width 2 give 0x12, then 0x1234. The width may
// be at most 4, and at() throws past the end of the file.
uint32_t peek(const std::string &path, size_t offset, int width) {
  const Bytes b = read_file(path);
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(offset + static_cast<size_t>(i));
  return v;
}

// The reverse of peek. The file never grows: an offset past its end throws before write_file,
// which leaves the file as it was.
void poke(const std::string &path, size_t offset, uint32_t value, int width) {
  Bytes b = read_file(path);
  for (int i = 0; i < width; ++i) {
    b.at(offset + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
  }
  write_file(path, b);
}

// Slot headers stand one after another, 250 bytes each, counted from 0; the root of slot 1 is thus
// read at 250 + 40 = 290.
Slot slot_of(const std::string &index_path, int slot) {
  const size_t at = 250u * static_cast<size_t>(slot);
  Slot s{};
  s.in_use = peek(index_path, at + 24, 4);
  s.free_count = peek(index_path, at + 28, 4);
  s.free_head = peek(index_path, at + 32, 4);
  s.key_count = peek(index_path, at + 36, 4);
  s.root = peek(index_path, at + 40, 4);
  s.key_length = static_cast<uint16_t>(peek(index_path, at + 52, 2));
  s.order = static_cast<uint16_t>(peek(index_path, at + 56, 2));
  s.node_size = static_cast<uint16_t>(peek(index_path, at + 58, 2));
  return s;
}

// A node is a count byte, the left child and then the entries, each a key followed by its child
// and its record. The key length is not in the node, so the slot has to be read first.
Node node_at(const std::string &index_path, int slot, uint32_t address) {
  const Slot s = slot_of(index_path, slot);
  const Bytes b = read_file(index_path);
  Node n;
  n.address = address;
  n.count = b.at(address);
  n.left = isam::get_u32(&b.at(address + 1));
  for (int i = 0; i < n.count; ++i) {
    // With a key length of 10 an entry takes 18 bytes: entry 1 starts at address + 23, its child
    // at + 33 and its record at + 37.
    const size_t e = address + 5 + static_cast<size_t>(i) * (s.key_length + 8u);
    n.children.push_back(isam::get_u32(&b.at(e + s.key_length)));
    n.records.push_back(isam::get_u32(&b.at(e + s.key_length + 4)));
  }
  return n;
}

namespace {

// Adds a record and remembers it under the address the layer gave it.
void add(IsamDb *db, uint8_t *buffer, const Bytes &user, bool fixed, Made &made) {
  std::memcpy(buffer, user.data(), user.size());
  const int32_t got = fixed ? isam_add_fixed(db, buffer)
                            : isam_add_var(db, buffer, static_cast<int16_t>(user.size()));
  // A failed ASSERT returns from a void function only, which is why add and change fill made by
  // reference.
  ASSERT_GE(got, 0) << isam_error_text();
  if (got == 0) return;  // a duplicate value of a unique key: refused
  Stored s;
  s.address = static_cast<uint32_t>(isam_position(db));
  // The serial stands in the 4 bytes ahead of the user bytes, so buffer must be the pointer
  // isam_alloc_record gave.
  s.serial = isam::get_u32(buffer - 4);
  s.user = user;
  made.records[s.address] = s;
}

// Deletes every third and rewrites every fifth record, found by key 0.
void change(IsamDb *db, uint8_t *buffer, bool fixed, Made &made,
            const std::function<Bytes(const Bytes &)> &rewrite) {
  // The addresses are copied first because the loop erases from the map it would otherwise walk.
  std::vector<uint32_t> addresses;
  for (const auto &[a, s] : made.records) addresses.push_back(a);
  for (size_t i = 0; i < addresses.size(); ++i) {
    Stored &s = made.records[addresses[i]];
    // Deleting wins where both rules apply: of positions 0 to 10, 0, 3, 6 and 9 are deleted, 5 and
    // 10 rewritten.
    if (i % 3 != 0 && i % 5 != 0) continue;
    ASSERT_EQ(isam_select_key(db, 0), 0);
    std::memcpy(buffer, s.user.data(), s.user.size());
    ASSERT_GT(isam_find(db, buffer), 0) << isam_error_text();
    // Delete and update act on the current record, so the find must have landed on the one meant.
    ASSERT_EQ(static_cast<uint32_t>(isam_position(db)), s.address);
    if (i % 3 == 0) {
      ASSERT_EQ(isam_delete(db), 0) << isam_error_text();
      made.records.erase(addresses[i]);
      continue;
    }
    const Bytes next = rewrite(s.user);
    std::memcpy(buffer, next.data(), next.size());
    const int32_t got = fixed ? isam_update_fixed(db, buffer)
                              : isam_update_var(db, buffer, static_cast<int16_t>(next.size()));
    if (got > 0) s.user = next;  // a clash on a unique key leaves the record
  }
}

// Writes exactly width bytes: shorter text is padded with zeros, longer text is cut and gets no
// zero byte.
void put_text(Bytes &r, size_t at, const std::string &text, size_t width) {
  for (size_t i = 0; i < width; ++i)
    r[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{0};
}

}  // namespace

Made make_parts(int count, unsigned seed, bool changes) {
  // Offset, length and flags for each segment, ended by -1. The last two triples are the segments
  // of one key.
  static const int16_t kKeys[] = {0, 10, 1, 10, 4, 0x84, 20, 6, 0x45, 30, 4, 0x20, -1};
  Made made;
  EXPECT_EQ(isam_create_fixed("PARTS", 40, kKeys), 0) << isam_error_text();
  IsamDb *db = isam_open("PARTS", 0x4001);
  EXPECT_NE(db, nullptr) << isam_error_text();
  if (db == nullptr) return made;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  // One generator drives the order, the contents and the rewrites, so an extra draw anywhere
  // changes everything after it.
  std::mt19937 rng(seed);
  auto record = [&](int n) {
    Bytes r(40, 0);
    put_text(r, 0, "P" + std::to_string(100000 + n), 10);
    isam::put_i32(r.data() + 10, static_cast<int32_t>(rng() % 7) - 3);
    for (size_t i = 14; i < 40; ++i) r[i] = static_cast<uint8_t>('a' + rng() % 26);
    return r;
  };
  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int n : order) add(db, buffer, record(n), true, made);
  if (changes) {
    // Bytes 10 to 13 and 20 to 25 change, which moves the record in the second and third key; key
    // 0 stays.
    change(db, buffer, true, made, [&](const Bytes &old) {
      Bytes r = old;
      isam::put_i32(r.data() + 10, static_cast<int32_t>(rng() % 5));
      for (size_t i = 20; i < 26; ++i) r[i] = static_cast<uint8_t>('A' + rng() % 26);
      return r;
    });
  }
  isam_free_record(buffer);
  EXPECT_EQ(isam_close(db), 0) << isam_error_text();
  return made;
}

Made make_notes(int count, unsigned seed, bool changes) {
  // The last key ends at byte 15, so even the shortest record, 20 bytes, holds all three.
  static const int16_t kKeys[] = {0, 8, 1, 8, 4, 0x84, 12, 3, 0x85, -1};
  Made made;
  EXPECT_EQ(isam_create_var("NOTES", kKeys, 24, 400, 20), 0) << isam_error_text();
  IsamDb *db = isam_open("NOTES", 0x4001);
  EXPECT_NE(db, nullptr) << isam_error_text();
  if (db == nullptr) return made;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  std::mt19937 rng(seed);
  auto record = [&](int n, size_t length) {
    Bytes r(length, 0);
    put_text(r, 0, "N" + std::to_string(1000000 + n), 8);
    isam::put_i32(r.data() + 8, static_cast<int32_t>(rng() % 9));
    for (size_t i = 12; i < length; ++i) r[i] = static_cast<uint8_t>('a' + rng() % 26);
    return r;
  };
  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int n : order) add(db, buffer, record(n, 20 + rng() % 380), false, made);
  if (changes) {
    change(db, buffer, false, made, [&](const Bytes &old) {
      Bytes r = old;
      // The new length is 20 to 399. Growth is filled with 'z', and a cut never reaches the key
      // bytes.
      r.resize(20 + rng() % 380, 'z');
      isam::put_i32(r.data() + 8, static_cast<int32_t>(rng() % 4));
      return r;
    });
  }
  isam_free_record(buffer);
  EXPECT_EQ(isam_close(db), 0) << isam_error_text();
  return made;
}

Made make_all_bytes(const char *name) {
  static const int16_t kKeys[] = {0, 2, 3, -1};
  Made made;
  EXPECT_EQ(isam_create_var(name, kKeys, 2, 300, 1), 0) << isam_error_text();
  IsamDb *db = isam_open(name, 0x4001);
  EXPECT_NE(db, nullptr) << isam_error_text();
  if (db == nullptr) return made;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  for (int n = 0; n < 40; ++n) {
    // Lengths run from 2, the key alone, to 268 at n = 38; at n = 39 the remainder wraps and gives
    // 5.
    Bytes r(2 + static_cast<size_t>(n * 7 % 270));
    // 37 and 101 share no factor, so the 40 keys all differ: -50, -13, 24, -40 and so on.
    isam::put_i16(r.data(), static_cast<int16_t>((n * 37) % 101 - 50));
    // 31 is odd, so 256 bytes in a row take every value once; records 37 and 38, with 259 and 266
    // such bytes, each hold them all.
    for (size_t i = 2; i < r.size(); ++i)
      r[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(n)) & 0xFF);
    add(db, buffer, r, false, made);
  }
  isam_free_record(buffer);
  EXPECT_EQ(isam_close(db), 0) << isam_error_text();
  return made;
}

}  // namespace isamtool_test
