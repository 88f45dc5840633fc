// The definition block read for inspection: the keys before the first
// fault, the fault said and placed at the word that shows it, and keys built
// from stored records that may be shorter than the key's segments.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

// A block of 16-bit words (0xFFFF written as -1), zeros after them.
std::vector<uint8_t> block_of(const std::vector<int> &words, size_t size = ISAM_DEFINITION_SIZE) {
  std::vector<uint8_t> b(size, 0);
  for (size_t i = 0; i < words.size() && 2 * i + 1 < size; ++i) {
    isam::put_u16(b.data() + 2 * i, static_cast<uint16_t>(words[i]));
  }
  return b;
}

TEST(IsamInspect, DefinitionBlockFaultsArePlacedAndSaid) {
  const struct {
    const char *name;
    std::vector<int> words;
    size_t size;
    int16_t keys;  // read in full before the fault
    int32_t at;    // -1: sound
    const char *problem;
  } cases[] = {
      {"sound, two keys", {2, 1, 0, 9, -1, 0x84, 10, 4, 20, 2, -1, -1}, 1024, 2, -1, ""},
      {"nothing to read", {}, 0, 0, 0, "the definition block is missing"},
      {"no keys", {0}, 1024, 0, 0, "the definition block gives 0 keys; a database has 1 to 10"},
      {"eleven keys",
       {11},
       1024,
       0,
       0,
       "the definition block gives 11 keys; a database has 1 to 10"},
      {"a continuation bit in the kind",
       {2, 1, 0, 9, -1, 0x21, 0, 2, -1, -1},
       1024,
       1,
       10,
       "key 1 has the kind word 33, which no key description gives"},
      {"a negative length",
       {1, 1, 3, -2, -1, -1},
       1024,
       0,
       4,
       "key 0 has a segment at offset 3 of length -2"},
      {"cut inside a key", {1, 1, 0, 9, -1, -1}, 6, 0, 4, "the definition block ends inside key 0"},
      {"a key without segments",
       {1, 0x80, -1, -1},
       1024,
       0,
       2,
       "key 0 has segments of 0 bytes in all; 1 to 96 are allowed"},
      {"duplicates leave 96 bytes",
       {2, 1, 0, 4, -1, 0x81, 0, 90, 90, 7, -1, -1},
       1024,
       1,
       10,
       "key 1 has segments of 97 bytes in all; 1 to 96 are allowed"},
      {"no end word",
       {1, 1, 0, 9, -1, 0, 1},
       1024,
       1,
       10,
       "the definition block does not end with 0xFFFF after its last key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> block = block_of(c.words, c.size);
    IsamDefinitionView view;
    const int16_t got =
        isam_inspect_definition(block.data(), static_cast<uint32_t>(block.size()), &view);
    EXPECT_EQ(got, c.at < 0 ? c.keys : -1);
    EXPECT_EQ(view.key_count, c.keys);
    EXPECT_EQ(view.problem_at, c.at);
    EXPECT_EQ(std::string(view.problem), c.problem);
  }
}

// Bytes as the sentences show them, whole, and cut to a buffer too short:
// the length of the whole text comes back either way, and the text cut is
// always ended.
TEST(IsamInspect, AStoredRecordsSerialIsItsFirstFourBytes) {
  const uint8_t stored[] = {0x78, 0x56, 0x34, 0x12, 'a', 'b'};
  EXPECT_EQ(isam_stored_serial(stored, sizeof stored), 0x12345678u);
  EXPECT_EQ(isam_stored_serial(stored, ISAM_SERIAL_SIZE), 0x12345678u);
  EXPECT_EQ(isam_stored_serial(stored, ISAM_SERIAL_SIZE - 1), 0u);
  EXPECT_EQ(isam_stored_serial(nullptr, 8), 0u);
}

TEST(IsamInspect, BytesAreEscapedAndCutToTheBuffer) {
  const std::string bytes = std::string("a\\\"\n\r\t~") + '\x7f' + '\0' + '\xe9';
  const std::string whole = "a\\\\\\\"\\n\\r\\t~\\x7f\\x00\\xe9";
  EXPECT_EQ(isam_escape_bytes(bytes.data(), bytes.size(), nullptr, 0), whole.size());
  for (const size_t room : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, whole.size(),
                            whole.size() + 1, 4 * bytes.size() + 1}) {
    SCOPED_TRACE(room);
    std::vector<char> out(room + 1, '#');
    EXPECT_EQ(isam_escape_bytes(bytes.data(), bytes.size(), out.data(), room), whole.size());
    if (room == 0) {
      EXPECT_EQ(out[0], '#');
    } else {
      EXPECT_EQ(std::string(out.data()), whole.substr(0, room - 1));
    }
    EXPECT_EQ(out[room], '#');  // nothing written past the room given
  }
}

// Keys as the index stores them: serial first in an index of kind 0x10,
// segments in order, zeros where the record ends, the index's key length.
class IsamInspectKeys : public testsupport::InTempDir {};

TEST_F(IsamInspectKeys, AreBuiltFromStoredRecordsOfAnyLength) {
  static const int16_t kKeys[] = {6, 2, 5, 0, 3, 0x20, 2, 2, 0x85, -1};
  ASSERT_EQ(isam_create_fixed("DB", 12, kKeys), 0) << isam_error_text();
  IsamDb *db = isam_open("DB", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  std::vector<uint8_t> block(ISAM_DEFINITION_SIZE);
  ASSERT_EQ(flen_read_user_header(db->fixed_file, block.data()), ISAM_DEFINITION_SIZE);
  IsamDefinitionView view;
  ASSERT_EQ(isam_inspect_definition(block.data(), ISAM_DEFINITION_SIZE, &view), 2);
  EXPECT_EQ(view.keys[0].index_key_length, 5);
  EXPECT_EQ(view.keys[1].index_key_length, 6);
  int16_t offset = 0, length = 0;
  ASSERT_EQ(
      isam_inspect_segment(block.data(), ISAM_DEFINITION_SIZE, &view.keys[0], 1, &offset, &length),
      0);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(
      isam_inspect_segment(block.data(), ISAM_DEFINITION_SIZE, &view.keys[0], 2, &offset, &length),
      -1);

  // Serial 0x04030201, then the user record "abcdefgh" (cut after 8 bytes).
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const struct {
    int16_t key;
    uint32_t stored_size;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, 12, {'g', 'h', 'a', 'b', 'c'}},
      {0, 10, {0, 0, 'a', 'b', 'c'}},  // the record ends before offset 6
      {1, 12, {1, 2, 3, 4, 'c', 'd'}},
      {1, 2, {1, 2, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key << ", " << c.stored_size << " bytes");
    uint8_t out[BT_MAX_KEY] = {};
    const int32_t n = isam_inspect_build_key(block.data(), ISAM_DEFINITION_SIZE, &view.keys[c.key],
                                             db->index_slots[c.key], stored.data(), c.stored_size,
                                             out, sizeof out);
    ASSERT_EQ(n, static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want);
  }
  uint8_t small[3];
  EXPECT_EQ(isam_inspect_build_key(block.data(), ISAM_DEFINITION_SIZE, &view.keys[0],
                                   db->index_slots[0], stored.data(), 12, small, sizeof small),
            -1);
  EXPECT_EQ(isam_close(db), 0);
}

// Every live record once in its index under its own key: a second entry, a
// key the record no longer gives, a lost entry and a stray one are each
// found, at the node or record they concern.
TEST_F(IsamInspectKeys, EntriesAreCheckedAgainstTheRecords) {
  static const int16_t kKey[] = {0, 9, 1, -1};
  ASSERT_EQ(isam_create_fixed("DB", 12, kKey), 0) << isam_error_text();
  IsamDb *db = isam_open("DB", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  auto *buffer = static_cast<char *>(isam_alloc_record(db, 0));
  for (const char *text : {"ALPHA", "BRAVO", "CHARLIE"}) {
    std::memset(buffer, 0, 12);
    std::memcpy(buffer, text, std::strlen(text));
    ASSERT_GT(isam_add_fixed(db, buffer), 0) << isam_error_text();
  }
  isam_free_record(buffer);
  ASSERT_EQ(isam_close(db), 0);

  // Record 1 gains a second entry, record 3 loses its own, record 9 (there
  // is none) gets one; record 2's key bytes change under its entry.
  FlenFile *index = flen_open("DB.nx", ISAM_MODE_STANDARD);
  ASSERT_NE(index, nullptr);
  uint8_t key[9] = {};
  std::memcpy(key, "ZULU", 4);
  ASSERT_EQ(bt_insert(index, key, 1), 1);
  std::memcpy(key, "YANKEE", 6);
  ASSERT_EQ(bt_insert(index, key, 9), 9);
  uint8_t charlie[9] = {'C', 'H', 'A', 'R', 'L', 'I', 'E'};
  ASSERT_GE(bt_delete(index, charlie), 0);
  ASSERT_EQ(flen_close(index), 0);
  std::vector<uint8_t> dt = testsupport::read_file("DB.dt");
  const size_t record2 = FLEN_SLOT_SIZE + ISAM_DEFINITION_SIZE + 16;
  dt.at(record2 + 4) = 'X';
  testsupport::write_file("DB.dt", dt);

  FlenFile *data = flen_open("DB.dt", FLEN_MODE_READ_ONLY);
  index = flen_open("DB.nx", FLEN_MODE_READ_ONLY);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(index, nullptr);
  std::vector<uint8_t> block(ISAM_DEFINITION_SIZE);
  ASSERT_EQ(flen_read_user_header(data, block.data()), ISAM_DEFINITION_SIZE);
  IsamDefinitionView view;
  ASSERT_EQ(isam_inspect_definition(block.data(), ISAM_DEFINITION_SIZE, &view), 1);
  const IsamCheckIndex checked[] = {{index, "DB.nx", &view.keys[0]}};
  std::vector<std::string> found;
  const auto collect = [](void *context, const char *file, int64_t, int16_t code,
                          const char *text) {
    static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(code) + " " + file +
                                                                ": " + text);
  };
  EXPECT_EQ(isam_check_entries(data, nullptr, "DB.dt", block.data(), ISAM_DEFINITION_SIZE, checked,
                               1, collect, &found),
            4);
  EXPECT_EQ(found, (std::vector<std::string>{
                       "2 DB.nx: index 0 holds 2 entries for record 1",
                       "3 DB.nx: index 0: the entry for record 2 holds the key "
                       "\"BRAVO\\x00\\x00\\x00\\x00\", but the record gives "
                       "\"XRAVO\\x00\\x00\\x00\\x00\"",
                       "1 DB.dt: record 3 has no entry in index 0 (DB.nx)",
                       "4 DB.nx: index 0 has an entry (key \"YANKEE\\x00\\x00\\x00\") for "
                       "record 9, which is not a live record of DB.dt",
                   }));
  EXPECT_EQ(flen_close(index), 0);
  EXPECT_EQ(flen_close(data), 0);
}

// What isam_open refuses is still opened for looking, and nothing is
// written: a data file not closed cleanly; a missing index file; no
// database at all.
TEST_F(IsamInspectKeys, OpenLooksIntoWhatTheLayerRefuses) {
  static const int16_t kKey[] = {0, 9, 1, -1};
  ASSERT_EQ(isam_create_fixed("DB", 12, kKey), 0) << isam_error_text();
  std::vector<uint8_t> dt = testsupport::read_file("DB.dt");
  dt.at(FLEN_H_STATUS) = FLEN_STATUS_CHANGED;
  testsupport::write_file("DB.dt", dt);
  ASSERT_EQ(isam_open("DB", FLEN_MODE_READ_ONLY), nullptr);
  const std::vector<uint8_t> nx = testsupport::read_file("DB.nx");

  IsamInspect *db = isam_inspect_open("db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->data_kind, ISAM_INSPECT_FIXED);
  EXPECT_EQ(db->data_state, ISAM_INSPECT_OPEN);
  EXPECT_EQ(db->index_state, ISAM_INSPECT_OPEN);
  ASSERT_NE(db->fixed_file, nullptr);
  ASSERT_NE(db->index_file, nullptr);
  EXPECT_EQ(db->pending_file, nullptr);
  EXPECT_EQ(db->user_header_size, static_cast<uint32_t>(ISAM_DEFINITION_SIZE));
  EXPECT_EQ(db->user_header_at, static_cast<uint32_t>(FLEN_SLOT_SIZE));
  EXPECT_EQ(db->definition.key_count, 1);
  EXPECT_EQ(db->definition.problem_at, -1);
  EXPECT_EQ(isam_inspect_close(db), 0);
  EXPECT_EQ(testsupport::read_file("DB.dt"), dt);
  EXPECT_EQ(testsupport::read_file("DB.nx"), nx);

  ASSERT_EQ(plat_delete("DB.nx"), 0);
  db = isam_inspect_open("DB");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->data_state, ISAM_INSPECT_OPEN);
  EXPECT_EQ(db->index_state, ISAM_INSPECT_MISSING);
  EXPECT_EQ(db->index_file, nullptr);
  EXPECT_EQ(isam_inspect_close(db), 0);

  db = isam_inspect_open("NONE");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->data_kind, 0);
  EXPECT_EQ(db->data_state, ISAM_INSPECT_MISSING);
  EXPECT_EQ(isam_inspect_close(db), 0);
}

}  // namespace
