// Opening, closing and flushing databases; the checks an open makes of what
// it reads; record buffers, modes and buffer pools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "isam/isamv3/internal.h"
#include "isam_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using isamtest::add_three_keys;
using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;
using isamtest::recorded;

// Opens nothing that stays open: every platform open was closed again.
::testing::AssertionResult no_file_left_open() {
  // The counts run from the last plat_calls_reset, so a test must reset before the open it checks
  // and ask only after the close or the refusal. Equal totals are the whole test: one open and no
  // close fails, and so does a file closed twice.
  if (plat_calls(PLAT_OP_OPEN) == plat_calls(PLAT_OP_CLOSE)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << plat_calls(PLAT_OP_OPEN) << " opens, " << plat_calls(PLAT_OP_CLOSE) << " closes";
}

// Builds and closes a database whose record i is {"R<i>", i, i}, so two records give R0/0/0 and
// R1/1/1. It returns void because the ASSERT macros need that. A failed ASSERT leaves this helper
// only, and the calling test runs on.
void make_three_key_database(const char *name, int records) {
  ASSERT_EQ(isam_create_fixed(name, kThreeKeysRecord, kThreeKeys), 0);
  IsamDb *db = isam_open(name, 0x4001);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < records; ++i) {
    ASSERT_GT(add_three_keys(db, {"R" + std::to_string(i), static_cast<int16_t>(i), i}), 0);
  }
  ASSERT_EQ(isam_close(db), 0);
}

// A definition block from 16-bit words.
std::vector<uint8_t> block_of(const std::vector<uint16_t> &words) {
  // The block starts as zeros, so words not given read as 0. Each word goes low byte first: 0x0083
  // becomes 83 00. Words that would run past the block are dropped, which keeps a long list from
  // writing outside the vector.
  std::vector<uint8_t> block(ISAM_DEFINITION_SIZE, 0);
  for (size_t i = 0; i < words.size() && 2 * i + 1 < block.size(); ++i) {
    block[2 * i] = static_cast<uint8_t>(words[i]);
    block[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return block;
}

// Works on the data file one layer below the isam calls, so nothing checks the definition against
// the indexes. The database must be closed at this point. flen_write_user_header gets no length,
// so the block has to hold ISAM_DEFINITION_SIZE bytes, as those from block_of do. Closing the file
// normally leaves the definition as the one thing that changed.
void write_definition(const char *data_file, const std::vector<uint8_t> &block) {
  FlenFile *f = flen_open(data_file, 0x4001);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(flen_write_user_header(f, block.data()), ISAM_DEFINITION_SIZE);
  ASSERT_EQ(flen_close(f), 0);
}

using IsamOpen = testsupport::InTempDir;

TEST_F(IsamOpen, MissingDatabaseOpensNothing) {
  plat_calls_reset();
  EXPECT_EQ(isam_open("NONE", 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 11));
  // No open was even tried: the missing database is noticed before a file is touched.
  EXPECT_EQ(plat_calls(PLAT_OP_OPEN), 0u);
  // Only the index file left behind is no database either.
  ASSERT_EQ(isam_create_fixed("DB", 20, isamtest::kNewsKey), 0);
  ASSERT_EQ(plat_delete("DB.dt"), 0);
  EXPECT_EQ(isam_open("DB", 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 11));
  // A name of 62 characters is refused as an argument, with code 20, instead of being looked up
  // and reported as not found with code 11.
  EXPECT_EQ(isam_open(std::string(62, 'x').c_str(), 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 20));
}

TEST_F(IsamOpen, OpensWithTheKeysOfTheDefinition) {
  make_three_key_database("DB", 2);
  // The lower-case name finds the files created as DB, and db_name keeps the spelling the caller
  // gave.
  IsamDb *db = isam_open("db", 0x4001);
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(db->db_name, "db");
  EXPECT_NE(db->fixed_file, nullptr);
  EXPECT_EQ(db->var_file, nullptr);
  EXPECT_EQ(db->pending_file, nullptr);
  EXPECT_EQ(db->key_total, 3);
  // 16 record bytes plus the 4-byte serial in front of them.
  EXPECT_EQ(db->image_length, 20);
  EXPECT_EQ(db->active_key, 0);
  EXPECT_EQ(db->current_address, 0);
  EXPECT_EQ(db->record_state, 0);
  EXPECT_EQ(db->position_status, -3);
  // The handles of one index file lie side by side, so slot k is slot 0 plus k. The slot after the
  // last key is null.
  EXPECT_EQ(db->index_slots[1], db->index_slots[0] + 1);
  EXPECT_EQ(db->index_slots[2], db->index_slots[0] + 2);
  EXPECT_EQ(db->index_slots[3], nullptr);
  // A key_table entry points at the segments, without the kind word: offset 8, length 2, then -1
  // as the end.
  const int16_t key1[] = {8, 2, -1};
  const int16_t key2[] = {10, 4, -1};
  EXPECT_EQ(std::vector<int16_t>(db->key_table[1], db->key_table[1] + 3),
            std::vector<int16_t>(key1, key1 + 3));
  EXPECT_EQ(std::vector<int16_t>(db->key_table[2], db->key_table[2] + 3),
            std::vector<int16_t>(key2, key2 + 3));
  EXPECT_EQ(isam_record_count(db), 2);
  EXPECT_EQ(isam_close(db), 0);
}

// The room one stored record needs: the data file's stored length (serial
// included), or the store's largest block.
TEST_F(IsamOpen, RecordRoomIsTheStoredLengthOrTheLargestBlock) {
  ASSERT_EQ(isam_create_fixed("FIX", 20, isamtest::kNewsKey), 0);
  ASSERT_EQ(isam_create_var("VAR", isamtest::kNewsKey, 20, 3331, 25), 0);
  IsamDb *fixed = isam_open("FIX", ISAM_MODE_STANDARD);
  IsamDb *var = isam_open("VAR", ISAM_MODE_STANDARD);
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(var, nullptr);
  // 20 record bytes plus the 4-byte serial.
  EXPECT_EQ(isam_record_room(fixed), 24);
  VlenInfo info;
  ASSERT_NE(vlen_info(var->var_file, &info), nullptr);
  // Makes sure the two candidate lengths differ, so the next check really shows that the largest
  // block is used and not the image length.
  EXPECT_GT(info.max_block, var->image_length);
  EXPECT_EQ(isam_record_room(var), info.max_block);
  EXPECT_EQ(isam_record_room(nullptr), 0);
  EXPECT_EQ(isam_close(fixed), 0);
  EXPECT_EQ(isam_close(var), 0);
}

TEST_F(IsamOpen, IndexLackingAnEntryIsRefusedWith361) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const char *name = fixed ? "FIX" : "VAR";
    if (fixed) {
      make_three_key_database(name, 2);
      // A record the indexes never saw.
      FlenFile *f = flen_open("FIX.dt", 0x4001);
      ASSERT_NE(f, nullptr);
      // Stored form: the serial 9, low byte first, then the record starting with X. Writing
      // through the flen layer bypasses the indexes, so the data file holds three records while
      // the indexes hold two entries.
      uint8_t stored[20] = {9, 0, 0, 0, 'X'};
      int32_t n = flen_allocate(f);
      ASSERT_EQ(n, 3);
      ASSERT_EQ(flen_write(f, n, stored), 20);
      ASSERT_EQ(flen_close(f), 0);
    } else {
      ASSERT_EQ(isam_create_var(name, isamtest::kNewsKey, 20, 200, 10), 0);
      VlenFile *v = vlen_open(name, 0x4001);
      ASSERT_NE(v, nullptr);
      // The same for a store: serial 1 in the first 4 bytes, then the record. The database was
      // empty, so here the index has no entry at all.
      uint8_t stored[30] = {1, 0, 0, 0, 'X'};
      int32_t n = vlen_new_record(v);
      ASSERT_EQ(n, 1);
      ASSERT_EQ(vlen_write(v, n, stored, sizeof stored), 30);
      ASSERT_EQ(vlen_close(v), 0);
    }
    plat_calls_reset();
    EXPECT_EQ(isam_open(name, 0x4001), nullptr);
    EXPECT_TRUE(recorded(302, 361));
    EXPECT_TRUE(no_file_left_open());
  }
}

TEST_F(IsamOpen, KeysBeyondTheIndexFileOpenThePendingFile) {
  // Three keys, two of them in DB.nx and the third in DB.nx$.
  std::vector<uint8_t> block =
      block_of({3, 1, 0, 8, 0xFFFF, 0x83, 8, 2, 0xFFFF, 0x44, 10, 4, 0xFFFF, 0xFFFF});
  // 20 is the 16-byte record plus its serial. The files are put together by hand because the third
  // key has to live in a file of its own.
  ASSERT_EQ(flen_create("DB.dt", 20, FLEN_KIND_DATA, 1024, 1), 0);
  write_definition("DB.dt", block);
  ASSERT_EQ(flen_create("DB.nx", 8, 1, 0, 10), 0);
  FlenFile *nx = flen_open("DB.nx", 0x4001);
  ASSERT_NE(nx, nullptr);
  // The second index is 6 bytes wide for a 2-byte key with duplicates, 4 more than the key itself.
  // The first, without duplicates, is just the 8 bytes of its key.
  ASSERT_EQ(flen_add_index(nx, 6, 0x93), 1);
  ASSERT_EQ(flen_close(nx), 0);
  ASSERT_EQ(flen_create("DB.nx$", 4, 0x44, 0, 10), 0);

  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(db->pending_file, nullptr);
  // The third slot leaves the side-by-side run of DB.nx and refers to the pending file's own
  // handle.
  EXPECT_EQ(db->index_slots[2], db->pending_file);
  EXPECT_EQ(db->index_slots[1], db->index_slots[0] + 1);
  EXPECT_EQ(db->key_total, 3);
  // Both records hold 5 in the int16 key, which allows duplicates, and differ in the two unique
  // keys.
  ASSERT_GT(add_three_keys(db, {"ALPHA", 5, 77}), 0);
  ASSERT_GT(add_three_keys(db, {"BETA", 5, 99}), 0);
  EXPECT_EQ(flen_record_count(db->pending_file), 2u);
  // The third key finds its records; descending, so 99 comes first.
  ASSERT_EQ(isam_select_key(db, 2), 0);
  Record rec(db, 0);
  // The result is the record's length without the serial, 16 and not 20.
  ASSERT_EQ(isam_first(db, rec), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.get())), "BETA");
  ASSERT_EQ(isam_close(db), 0);
  // Closed cleanly, so it opens again with every index in step.
  EXPECT_EQ(isamtest::slot_u16("DB.nx$", 0, FLEN_H_STATUS), FLEN_STATUS_CLEAN);
  plat_calls_reset();
  db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  isamtest::expect_indexes_in_step(db);
  EXPECT_EQ(isam_close(db), 0);
  EXPECT_TRUE(no_file_left_open());
}

TEST_F(IsamOpen, CloseReleasesTheHandleWhenAFileFailsToClose) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const char *name = fixed ? "FIX" : "VAR";
    ASSERT_EQ(isamtest::create_news(name, fixed), 0);
    IsamDb *db = isam_open(name, 0x4001);
    ASSERT_NE(db, nullptr);
    // Armed after the open, so the first close that isam_close makes is the one that fails.
    plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
    EXPECT_EQ(isam_close(db), -1);  // the sanitizers see whether anything was kept
    EXPECT_TRUE(plat_fault_fired());
    plat_fault_clear();
    // The failed close must leave nothing behind that blocks a second open of the same files.
    db = isam_open(name, 0x4001);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isam_close(db), 0);
  }
}

TEST_F(IsamOpen, CloseReleasesTheFilesWhenTheirWriteBackFails) {
  // A paged file's close that cannot write back keeps the file open; the
  // database's close gives it up all the same, since its handle is gone.
  for (const uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    // A name of its own gives each round new files, untouched by the failed write of the round
    // before.
    const std::string name = "FIX" + std::to_string(nth);
    make_three_key_database(name.c_str(), 0);
    // Reset ahead of the open, so that the opens and closes of this one handle are counted against
    // each other.
    plat_calls_reset();
    IsamDb *db = isam_open(name.c_str(), 0x4001);
    ASSERT_NE(db, nullptr);
    ASSERT_GT(add_three_keys(db, {"ONE", 1, 1}), 0);
    plat_fault_on(PLAT_OP_WRITE, nth, PLAT_FAULT_ERROR);
    EXPECT_EQ(isam_close(db), -1);
    EXPECT_TRUE(plat_fault_fired());
    plat_fault_clear();
    EXPECT_TRUE(no_file_left_open());
  }
}

TEST_F(IsamOpen, DataFileNotClosedCleanly) {
  make_three_key_database("FIX", 1);
  // The closed file gets the status of one that was changed and never closed, as an interrupted
  // program would leave it.
  isamtest::patch("FIX.dt", FLEN_H_STATUS, FLEN_STATUS_CHANGED, 2);
  plat_calls_reset();
  EXPECT_EQ(isam_open("FIX", 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 142));
  EXPECT_TRUE(no_file_left_open());

  // A store in that state opens read-only and refuses changes.
  ASSERT_EQ(isam_create_var("VAR", isamtest::kNewsKey, 20, 200, 10), 0);
  isamtest::patch("VAR.mp", VLEN_H_STATUS, VLEN_STATUS_CHANGED, 2);
  IsamDb *db = isam_open("VAR", 0x4001);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);
  std::memcpy(rec.get(), "NEWSITEM1", 9);
  EXPECT_EQ(isam_add_var(db, rec, 40), -1);
  EXPECT_TRUE(recorded(329, 21));
  // The refused add must not have counted a record.
  EXPECT_EQ(isam_record_count(db), 0);
  EXPECT_EQ(isam_close(db), 0);
}

// One damaged definition and the error it must give. The routine tells where it was noticed: 304
// for a block that is wrong in itself, 302 for one that reads well but does not fit the record
// length or the index slots.
struct DamagedCase {
  const char *what;
  std::vector<uint16_t> words;
  int16_t routine;
  int16_t code;
};

// One key of kind 1 followed by segments {0, 1} up to word 512: 2 + 2 * 255 = 512. The block is
// full and no end word ever comes, so a reader without a bound would run on past it.
std::vector<uint16_t> runs_past_the_block() {
  std::vector<uint16_t> words = {1, 1};
  while (words.size() < 512) words.insert(words.end(), {0, 1});
  return words;
}

class IsamOpenDamaged : public testsupport::InTempDir,
                        public ::testing::WithParamInterface<DamagedCase> {};

// DB is kThreeKeys over 16-byte records, with its block replaced.
TEST_P(IsamOpenDamaged, IsRefusedWithACode) {
  const DamagedCase &c = GetParam();
  make_three_key_database("DB", 2);
  // Only the definition changes. Data and index files stay clean and in step, so the refusal can
  // come from nothing else.
  write_definition("DB.dt", block_of(c.words));
  plat_calls_reset();
  EXPECT_EQ(isam_open("DB", 0x4001), nullptr);
  EXPECT_TRUE(recorded(c.routine, c.code));
  EXPECT_TRUE(no_file_left_open());
}

// As an int16 this is -1, the end word. One closes a key's segments and a second closes the
// definition. In the count or a length it serves as a negative number.
constexpr uint16_t E = 0xFFFF;

// The words are the key count, then for each key its kind, its offset and length pairs and an end
// word, and at last one more end word. {3, 1, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E} would fit
// DB, and most cases change one thing in it. In a kind, 0x80 allows duplicates and 0x40 means
// descending. The eleven-key case also lists too few keys, yet gives 344 and not 362, so the count
// is checked before the segments.
INSTANTIATE_TEST_SUITE_P(
    Definitions, IsamOpenDamaged,
    ::testing::Values(
        DamagedCase{"no keys", {0, 1, 0, 8, E, E}, 304, 344},
        DamagedCase{"eleven keys", {11, 1, 0, 8, E, E}, 304, 344},
        DamagedCase{"a negative key count", {E, 1, 0, 8, E, E}, 304, 344},
        DamagedCase{
            "no final end word", {3, 1, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, 0}, 304, 362},
        DamagedCase{"fewer keys than counted", {3, 1, 0, 8, E, E}, 304, 362},
        DamagedCase{"segments running past the block", runs_past_the_block(), 304, 362},
        DamagedCase{"a segment of 101 bytes",
                    {3, 1, 0, 101, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    304,
                    362},
        DamagedCase{"a negative segment length",
                    {3, 1, 0, 8, 8, E, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    304,
                    362},
        DamagedCase{
            "a key without segments", {3, 1, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E}, 304, 362},
        DamagedCase{"a continuation bit in a kind",
                    {3, 0x21, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    304,
                    362},
        DamagedCase{"a segment outside the record",
                    {3, 1, 200, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    302,
                    362},
        DamagedCase{"a length the slot does not have",
                    {3, 1, 0, 7, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    302,
                    362},
        DamagedCase{"duplicates the slot does not allow",
                    {3, 0x81, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E},
                    302,
                    362},
        DamagedCase{"no duplicates where the slot has them",
                    {3, 1, 0, 8, E, 3, 8, 2, E, 0x44, 10, 4, E, E},
                    302,
                    362},
        DamagedCase{"another direction", {3, 1, 0, 8, E, 0x83, 8, 2, E, 4, 10, 4, E, E}, 302, 362},
        DamagedCase{
            "another comparison", {3, 5, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, E}, 302, 362}),
    [](const ::testing::TestParamInfo<DamagedCase> &p) {
      // Test names may hold only letters, digits and underscores, so "no keys" becomes no_keys.
      // They must also be unique, so two texts may not differ in punctuation alone.
      std::string name = p.param.what;
      for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// An int16 index stores 2 bytes: a definition whose key gives it only one
// would build entries whose second byte nothing defines.
TEST_F(IsamOpen, IntegerKeyShorterThanItsIntegerIsRefused) {
  const int16_t key[] = {8, 2, 3, -1};
  ASSERT_EQ(isam_create_fixed("DB", kThreeKeysRecord, key), 0);
  // One key of kind 3 at offset 8, cut from 2 bytes to 1. The error comes from 304, so the length
  // is refused for its kind, before any comparison with the index slot.
  write_definition("DB.dt", block_of({1, 3, 8, 1, E, E}));
  plat_calls_reset();
  EXPECT_EQ(isam_open("DB", 0x4001), nullptr);
  EXPECT_TRUE(recorded(304, 362));
  EXPECT_TRUE(no_file_left_open());
}

TEST_F(IsamOpen, MoreKeysThanSlotsWithoutAPendingFile) {
  make_three_key_database("DB", 0);
  // The fourth key covers bytes 14 and 15, the last two of the 16-byte record, so the definition
  // is valid in itself. What lacks is an index for it: DB.nx has three, and there is no DB.nx$.
  write_definition("DB.dt",
                   block_of({4, 1, 0, 8, E, 0x83, 8, 2, E, 0x44, 10, 4, E, 1, 14, 2, E, E}));
  plat_calls_reset();
  EXPECT_EQ(isam_open("DB", 0x4001), nullptr);
  EXPECT_NE(error_status.code, 0);
  EXPECT_TRUE(no_file_left_open());
}

TEST_F(IsamOpen, UserHeaderOfAnotherSizeIsRefused) {
  // A data file whose user header is not the 1024-byte block.
  ASSERT_EQ(isam_create_fixed("FIX", 20, isamtest::kNewsKey), 0);
  ASSERT_EQ(plat_delete("FIX.dt"), 0);
  // The record length 24 is what the database expects, 20 plus the serial, so the user header's
  // size is the one mismatch.
  ASSERT_EQ(flen_create("FIX.dt", 24, FLEN_KIND_DATA, 2000, 1), 0);
  plat_calls_reset();
  EXPECT_EQ(isam_open("FIX", 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 362));
  EXPECT_TRUE(no_file_left_open());

  ASSERT_EQ(isam_create_var("VAR", isamtest::kNewsKey, 20, 200, 10), 0);
  // Both files of the store have to go before one can be made directly in their place.
  ASSERT_EQ(plat_delete("VAR.mp"), 0);
  ASSERT_EQ(plat_delete("VAR.st"), 0);
  ASSERT_EQ(vlen_create("VAR", 20, 204, 10, 100), 0);
  plat_calls_reset();
  EXPECT_EQ(isam_open("VAR", 0x4001), nullptr);
  EXPECT_TRUE(recorded(302, 362));
  EXPECT_TRUE(no_file_left_open());
}

TEST_F(IsamOpen, FlushMarksEveryFileClean) {
  make_three_key_database("DB", 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  ASSERT_GT(add_three_keys(db, {"ONE", 1, 1}), 0);
  // Read from the file while the database is open: the changed status is on disk as soon as a
  // record is added, so an interruption before the flush can be noticed by the next open.
  EXPECT_EQ(isamtest::slot_u16("DB.dt", 0, FLEN_H_STATUS), FLEN_STATUS_CHANGED);
  ASSERT_EQ(isam_flush(db), 0);
  EXPECT_EQ(isamtest::slot_u16("DB.dt", 0, FLEN_H_STATUS), FLEN_STATUS_CLEAN);
  EXPECT_EQ(isamtest::slot_u16("DB.nx", 0, FLEN_H_STATUS), FLEN_STATUS_CLEAN);
  EXPECT_EQ(isamtest::slot_u32("DB.dt", 0, FLEN_H_SERIAL), 1u);
  EXPECT_EQ(isamtest::slot_u32("DB.nx", 0, FLEN_H_KEY_COUNT), 1u);
  // A flush that cannot write reports it.
  ASSERT_GT(add_three_keys(db, {"TWO", 2, 2}), 0);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(isam_flush(db), -1);
  plat_fault_clear();
  // The failed flush leaves the handle usable and its changes pending, so a repeat can still write
  // them.
  EXPECT_EQ(isam_flush(db), 0);
  EXPECT_EQ(isam_close(db), 0);
}

TEST_F(IsamOpen, RecordBuffers) {
  make_three_key_database("FIX", 0);
  ASSERT_EQ(isamtest::create_news("VAR", false), 0);
  IsamDb *fixed = isam_open("FIX", 0x4001);
  IsamDb *var = isam_open("VAR", 0x4001);
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(var, nullptr);
  struct Case {
    IsamDb *db;
    uint16_t size;
    uint32_t user_bytes;
  };
  // Without a database the size is taken as given. A fixed database ignores it and gives its image
  // length, 20. A variable one takes 0 as a request for its largest record, raises 10 to 125, and
  // leaves 500 and 5000 as they are.
  const Case cases[] = {{nullptr, 3331, 3331}, {fixed, 5, 20},  {fixed, 0, 20},   {var, 0, 3350},
                        {var, 10, 125},        {var, 500, 500}, {var, 5000, 5000}};
  for (const Case &c : cases) {
    void *buffer = isam_alloc_record(c.db, c.size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(isam::buffer_capacity(buffer), c.user_bytes) << "size " << c.size;
    // The pointer handed out lies 4 bytes inside the allocation, with room for the serial in
    // front. That is why a buffer goes back through isam_free_record and not through free.
    std::memset(static_cast<uint8_t *>(buffer) - 4, 0xAB, c.user_bytes + 4);  // all of it usable
    EXPECT_EQ(isam_free_record(buffer), 0);
  }
  isamtest::clear_error();
  // With neither a database nor a size there is no length to allocate.
  EXPECT_EQ(isam_alloc_record(nullptr, 0), nullptr);
  EXPECT_TRUE(recorded(333, 6));
  EXPECT_EQ(isam_close(fixed), 0);
  EXPECT_EQ(isam_close(var), 0);
}

TEST_F(IsamOpen, SetModeAppliesToTheFilesTheModeConcerns) {
  make_three_key_database("DB", 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  const uint16_t data_mode = db->fixed_file->mode;
  const uint16_t index_mode = db->index_slots[0]->mode;
  EXPECT_EQ(isam_set_mode(db, 0), 0);
  EXPECT_EQ(db->fixed_file->mode, data_mode);
  EXPECT_EQ(db->index_slots[0]->mode, index_mode);
  // 0x0004: the index files only, with 0x0001 set.
  EXPECT_EQ(isam_set_mode(db, 0x0004), 0x0004);
  EXPECT_EQ(db->fixed_file->mode, data_mode);
  EXPECT_EQ(db->index_slots[0]->mode, 0x4005);
  // 0x0010: the data file only.
  EXPECT_EQ(isam_set_mode(db, 0x0011), 0x0011);
  EXPECT_EQ(db->fixed_file->mode, 0x4011);
  EXPECT_EQ(db->index_slots[0]->mode, 0x4005);
  // 0x4000 reaches both; the index files never get 0x0010.
  EXPECT_EQ(isam_set_mode(db, 0x4010), 0x4010);
  EXPECT_EQ(db->fixed_file->mode, 0x4010);
  EXPECT_EQ(db->index_slots[0]->mode, 0x4001);
  EXPECT_EQ(isam_close(db), 0);

  ASSERT_EQ(isam_create_var("VAR", isamtest::kNewsKey, 20, 200, 10), 0);
  db = isam_open("VAR", 0x4001);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(isam_set_mode(db, 0x0002), 0x0002);
  EXPECT_EQ(db->var_file->mode, 0x4002);
  EXPECT_EQ(isam_close(db), 0);
}

TEST_F(IsamOpen, SetBuffers) {
  make_three_key_database("DB", 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(isam_set_buffers(db, 1, 1, 3), 0);
  EXPECT_EQ(*db->index_slots[1]->pool_count, 3);
  // Key -1 stands for all keys, so the 3 just set for key 1 is replaced as well.
  EXPECT_EQ(isam_set_buffers(db, -1, 1, 4), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(*db->index_slots[k]->pool_count, 4) << k;
  // The keys are 0 to 2, so 3 is the first number out of range.
  EXPECT_EQ(isam_set_buffers(db, 3, 1, 4), -1);
  EXPECT_TRUE(recorded(332, 350));
  EXPECT_EQ(isam_set_buffers(nullptr, -1, 1, 6), 0);
  // A data file in recovery mode takes no pool settings.
  db->fixed_file->mode |= FLEN_MODE_RECOVERY;
  EXPECT_EQ(isam_set_buffers(db, -1, 1, 4), -1);
  EXPECT_TRUE(recorded(332, 21));
  // The flag was set on the open handle by hand and is taken off before the close, so that the
  // close works in the mode the open gave.
  db->fixed_file->mode &= static_cast<uint16_t>(~FLEN_MODE_RECOVERY);
  EXPECT_EQ(isam_close(db), 0);
}

// Negating memcmp turns the byte order round, so the highest value sorts first.
int16_t reversed_bytes(int16_t length, int16_t, const void *a, const void *b) {
  return static_cast<int16_t>(-std::memcmp(a, b, static_cast<size_t>(length)));
}

TEST_F(IsamOpen, CallersComparisonOrdersItsKeys) {
  EXPECT_EQ(isam_set_key_compare(reversed_bytes), reversed_bytes);
  // Null asks for the comparison in force without replacing it. The setter takes no database, so
  // it can be called before one exists.
  EXPECT_EQ(isam_set_key_compare(nullptr), reversed_bytes);
  const int16_t description[] = {0, 4, 8, -1};  // type 8: the caller's comparison
  ASSERT_EQ(isam_create_fixed("DB", 8, description), 0);
  IsamDb *db = isam_open("DB", 0x4001);
  ASSERT_NE(db, nullptr);
  Record rec(db, 0);
  // Added neither ascending nor descending. Plain byte order would put AAAA first and order of
  // arrival BBBB, so CCCC in front shows that the caller's function decided.
  for (const char *v : {"BBBB", "AAAA", "CCCC"}) {
    std::memcpy(rec.get(), v, 4);
    ASSERT_EQ(isam_add_fixed(db, rec), 8);
  }
  ASSERT_EQ(isam_first(db, rec), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.get()), 4), "CCCC");
  EXPECT_EQ(isam_close(db), 0);
}

TEST_F(IsamOpen, ErrorTextShowsTheLastFailureAndWhatItMeans) {
  EXPECT_STREQ(isam_error_text(), "no error is recorded");
  EXPECT_EQ(isam_open("NONE", 0x4001), nullptr);
  std::string text = isam_error_text();
  EXPECT_EQ(text, std::string(err_text()) + ": " + err_describe(11));
  // rfind with position 0 tests for a prefix. The line number inside the text changes with the
  // source, so only the parts around it are compared.
  EXPECT_EQ(text.rfind("Error   11 (line ", 0), 0u) << text;
  EXPECT_NE(text.find(", d:\\isam\\isamv3): the database was not found"), std::string::npos)
      << text;
}

}  // namespace
