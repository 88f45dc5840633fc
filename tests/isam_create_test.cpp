// Creating, removing and probing databases; the definition block and the
// node order of each index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_support.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using isamtest::definition_block;
using isamtest::slot_u16;
using isamtest::word;
using testsupport::file_exists;
using testsupport::read_file;

// Covers the extensions of both layouts, fixed (.dt) and variable (.mp, .st), with the index and
// pending index files, so a leftover from either kind of create is found.
bool any_database_file(const std::string &name) {
  for (const char *ext : {".dt", ".nx", ".nx$", ".mp", ".st"}) {
    if (file_exists(name + ext)) return true;
  }
  return false;
}

// The description is a flat list of offset, length, kind triples ended by -1, and kind bit 0x20
// makes a triple a further segment of the key before it. The routine and code are what
// error_status must hold after the refusal.
struct RefusedCase {
  const char *what;
  std::vector<int16_t> description;
  int16_t record_length;
  int16_t routine;
  int16_t code;
};

// One-byte keys at offsets 0 to 10 all fit the 96-byte record, so the count alone, one over the
// limit of 10, gives the refusal.
std::vector<int16_t> eleven_keys() {
  std::vector<int16_t> description;
  for (int16_t k = 0; k < 11; ++k) description.insert(description.end(), {k, 1, 1});
  description.push_back(-1);
  return description;
}

// 300 continuation segments: far more than the 1024-byte block holds.
std::vector<int16_t> oversized_description() {
  std::vector<int16_t> description = {0, 1, 1};
  // The added segments have length 0, so the key stays 1 byte long and no length limit is met.
  // Each segment takes an offset word and a length word in the block: 301 segments need 1204
  // bytes.
  for (int i = 0; i < 300; ++i) description.insert(description.end(), {0, 0, 0x20});
  description.push_back(-1);
  return description;
}

class IsamCreateRefused : public testsupport::InTempDir,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(IsamCreateRefused, RecordsTheCodeAndMakesNoFile) {
  const RefusedCase &c = GetParam();
  // Both creates must refuse a description with the same routine and code, so one table serves the
  // two layouts.
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    // Cleared on each pass; otherwise the values left by the fixed create could let the variable
    // one pass without recording anything.
    error_status = ErrorStatus{};
    // The two creates take their arguments in different orders. For the variable one the case's
    // record length is the minimum, followed by a maximum of 200 and a unit of 10.
    int16_t r = fixed ? isam_create_fixed("DB", c.record_length, c.description.data())
                      : isam_create_var("DB", c.description.data(), c.record_length, 200, 10);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error_status.code, c.code);
    EXPECT_EQ(error_status.routine, c.routine);
    EXPECT_STREQ(error_status.source_file, ERR_PATH_ISAM);
    EXPECT_FALSE(any_database_file("DB"));
  }
}

// Limits apply to the whole key as stored: 60 + 41 bytes make 101, and 93 bytes with duplicates
// become 97 with the 4-byte serial, one over 96. The segment at 90 of length 10 would end at 100
// in a 96-byte record.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, IsamCreateRefused,
    ::testing::Values(
        RefusedCase{"eleven keys", eleven_keys(), 96, 319, 344},
        RefusedCase{"no key", {-1}, 96, 319, 344},
        RefusedCase{"a 101-byte segment", {0, 101, 1, -1}, 200, 301, 343},
        RefusedCase{"a 101-byte key of two segments", {0, 60, 1, 60, 41, 0x21, -1}, 200, 319, 343},
        RefusedCase{"a key longer than the record", {0, 9, 1, -1}, 8, 319, 343},
        RefusedCase{"a segment past the record", {90, 10, 1, -1}, 96, 319, 343},
        RefusedCase{"a continuation first", {0, 4, 0x21, -1}, 96, 301, 343},
        RefusedCase{"a negative offset", {-5, 4, 1, -1}, 96, 301, 343},
        RefusedCase{"a negative length", {0, 9, 1, 9, -3, 0x21, -1}, 96, 301, 343},
        RefusedCase{"a key of zero bytes", {0, 0, 1, -1}, 96, 319, 343},
        RefusedCase{"a description too big for the block", oversized_description(), 96, 301, 343},
        RefusedCase{"93 bytes with duplicates", {0, 93, 0x81, -1}, 96, 319, 135},
        // Integer indexes without duplicates are as wide as their integer:
        // a shorter key would leave bytes of every entry undefined.
        RefusedCase{"an int16 key of 1 byte", {0, 1, 3, -1}, 96, 319, 343},
        RefusedCase{"an int32 key of 3 bytes", {0, 3, 4, -1}, 96, 319, 343},
        RefusedCase{"comparison type 2", {0, 4, 2, -1}, 96, 319, 143},
        RefusedCase{"comparison type 6", {0, 4, 6, -1}, 96, 319, 143}),
    [](const ::testing::TestParamInfo<RefusedCase> &p) {
      // Test names in googletest may hold only letters, digits and underscores and must differ
      // within the suite, so "a 101-byte segment" becomes "a_101_byte_segment".
      std::string name = p.param.what;
      for (char &ch : name) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

using IsamCreate = testsupport::InTempDir;

TEST_F(IsamCreate, RefusesBadNamesAndRecordLengths) {
  // One character over the longest name accepted below.
  std::string long_name(62, 'N');
  EXPECT_EQ(isam_create_fixed(long_name.c_str(), 96, isamtest::kNewsKey), -1);
  EXPECT_EQ(error_status.code, 20);
  EXPECT_EQ(isam_create_var(long_name.c_str(), isamtest::kNewsKey, 102, 3331, 25), -1);
  EXPECT_EQ(error_status.code, 20);
  EXPECT_EQ(isam_create_fixed("DB", 0, isamtest::kNewsKey), -1);
  EXPECT_EQ(error_status.code, 20);
  // With the 4-byte serial in front, such a record would take 32768 bytes, one more than an
  // int16_t can hold.
  EXPECT_EQ(isam_create_fixed("DB", 32764, isamtest::kNewsKey), -1);
  EXPECT_EQ(error_status.code, 20);
  EXPECT_FALSE(any_database_file("DB"));
  // 61 characters is the longest name the 66-byte name buffers take.
  std::string longest(61, 'n');
  // The longest extension is ".nx$", so 61 + 4 characters and the ending zero fill the 66 bytes
  // exactly.
  EXPECT_EQ(isam_create_fixed(longest.c_str(), 96, isamtest::kNewsKey), 0);
  EXPECT_TRUE(file_exists(longest + ".dt"));
}

TEST_F(IsamCreate, ConverterKeyGivesItsDefinitionBlock) {
  ASSERT_EQ(isamtest::create_news("FIX", true), 0);
  ASSERT_EQ(isamtest::create_news("VAR", false), 0);
  for (bool fixed : {true, false}) {
    std::vector<uint8_t> block = definition_block(fixed ? "FIX" : "VAR", fixed);
    ASSERT_EQ(block.size(), 1024u);
    // Key count 1, kind 1, segment offset 0 and length 9; the first 0xFFFF ends the key's segments
    // and the second ends the block.
    const uint16_t expected[] = {1, 1, 0, 9, 0xFFFF, 0xFFFF};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(word(block, i), expected[i]) << "word " << i;
    // An ASSERT here stops at the first stray word instead of reporting up to 506 of them.
    for (size_t i = 6; i < 512; ++i) ASSERT_EQ(word(block, i), 0) << "word " << i;
  }
}

TEST_F(IsamCreate, MultiSegmentKeysAndKindsInTheBlock) {
  // A two-segment text key, then a descending int16 with duplicates given
  // with 0x10, which the block does not keep.
  const int16_t description[] = {0, 4, 1, 6, 2, 0x21, 10, 2, 0xD3, -1};
  ASSERT_EQ(isam_create_fixed("DB", 20, description), 0);
  std::vector<uint8_t> block = definition_block("DB", true);
  // The block puts a key's kind once, before its segments, while the description repeats a kind
  // after every segment. The continuation bit is dropped, and 0xD3 without 0x10 becomes 0xC3. The
  // last 0 is the filling after the end word.
  const uint16_t expected[] = {2, 1, 0, 4, 6, 2, 0xFFFF, 0xC3, 10, 2, 0xFFFF, 0xFFFF, 0};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(word(block, i), expected[i]) << i;
  // The index slots: stored key lengths 6 and 2 + serial, kind with 0x10
  // for the duplicates index, which is descending.
  EXPECT_EQ(slot_u16("DB.nx", 0, FLEN_H_KEY_LENGTH), 6);
  EXPECT_EQ(slot_u16("DB.nx", 1, FLEN_H_KEY_LENGTH), 6);
  // Comparison type 3 from the low bits of 0xD3, plus 0x10; the direction and the duplicates flag
  // have header fields of their own.
  EXPECT_EQ(slot_u16("DB.nx", 1, FLEN_H_KIND), 0x13);
  EXPECT_EQ(slot_u16("DB.nx", 1, FLEN_H_DUPLICATES), 1);
  // The field is read unsigned, so -1 arrives as 0xFFFF and needs the cast back.
  EXPECT_EQ(static_cast<int16_t>(slot_u16("DB.nx", 1, FLEN_H_DIRECTION)), -1);
}

TEST_F(IsamCreate, NodeOrderOfEachFurtherIndex) {
  // key (total bytes, duplicates) -> order: the largest order whose node,
  // with the serial counted twice, stays within 1800 bytes.
  const int16_t description[] = {0, 9,   1,     // first index: the order setting in force (7)
                                 0, 20,  1,     // 28 -> 12 (order 11 is only 622 bytes)
                                 0, 100, 5,     // 108 -> 8 (order 9 would be 1950)
                                 0, 80,  5,     // 88 -> 10
                                 0, 92,  0x85,  // 92 + 8 -> 8
                                 -1};
  // The first index takes the setting in force, so the expected 7 below depends on this starting
  // value.
  ASSERT_EQ(bt_order(0), 7);
  ASSERT_EQ(isam_create_fixed("DB", 100, description), 0);
  const int16_t orders[] = {7, 12, 8, 10, 8};
  // The last entry is 96 rather than 92 because a duplicates index stores the 4-byte serial in
  // front of each key.
  const int16_t key_lengths[] = {9, 20, 100, 80, 96};
  for (int slot = 0; slot < 5; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(slot_u16("DB.nx", slot, FLEN_H_ORDER), orders[slot]);
    // A node has room for 2 * order entries of key length + 8 bytes, plus 6 more. Slot 1 gives 2 *
    // 12 * 28 + 6 = 678, and slot 4 gives 2 * 8 * 104 + 6 = 1670.
    EXPECT_EQ(slot_u16("DB.nx", slot, FLEN_H_RECORD_LENGTH),
              2 * orders[slot] * (key_lengths[slot] + 8) + 6);
  }
  // The setting stays in force: the next database's first index gets 8.
  ASSERT_EQ(isam_create_fixed("NEXT", 100, isamtest::kNewsKey), 0);
  // 8 is the order that the last index of the database above was given.
  EXPECT_EQ(slot_u16("NEXT.nx", 0, FLEN_H_ORDER), 8);
}

// The first index gets 7 only if that is the setting in force at the start, so the 8 left by the
// test above must not carry over.
TEST_F(IsamCreate, SecondTwentyByteKeyGetsOrderTwelve) {
  const int16_t description[] = {0, 9, 1, 10, 20, 1, -1};
  ASSERT_EQ(isam_create_fixed("DB", 40, description), 0);
  EXPECT_EQ(slot_u16("DB.nx", 0, FLEN_H_ORDER), 7);
  EXPECT_EQ(slot_u16("DB.nx", 1, FLEN_H_ORDER), 12);
  EXPECT_EQ(slot_u16("DB.nx", 1, FLEN_H_RECORD_LENGTH), 2 * 12 * 28 + 6);
}

TEST_F(IsamCreate, ConverterNewsDatabase) {
  ASSERT_EQ(isam_create_var("NEWSTEXT", isamtest::kNewsKey, 102, 3331, 25), 0);
  EXPECT_TRUE(file_exists("NEWSTEXT.nx"));
  EXPECT_TRUE(file_exists("NEWSTEXT.mp"));
  EXPECT_TRUE(file_exists("NEWSTEXT.st"));
  EXPECT_FALSE(file_exists("NEWSTEXT.dt"));
  EXPECT_EQ(slot_u16("NEWSTEXT.nx", 0, FLEN_H_SLOT_COUNT), 10);
  EXPECT_EQ(slot_u16("NEWSTEXT.nx", 0, FLEN_H_ORDER), 7);
  // 2 * 7 entries of 9 + 8 bytes, plus 6.
  EXPECT_EQ(slot_u16("NEWSTEXT.nx", 0, FLEN_H_RECORD_LENGTH), 244);
  EXPECT_EQ(slot_u16("NEWSTEXT.nx", 0, FLEN_H_KEY_LENGTH), 9);
  EXPECT_EQ(slot_u16("NEWSTEXT.nx", 0, FLEN_H_STATUS), FLEN_STATUS_CLEAN);
  // The store: 102-byte minimum rounded to the unit, 3331 + 4 + 2 rounded up.
  std::vector<uint8_t> map = read_file("NEWSTEXT.mp");
  // In units of 25, 102 goes up to 125 and 3337 to 3350.
  EXPECT_EQ(testsupport::get_u16(map, VLEN_H_MIN_BLOCK), 125);
  EXPECT_EQ(testsupport::get_u16(map, VLEN_H_MAX_BLOCK), 3350);
  EXPECT_EQ(testsupport::get_u16(map, VLEN_H_UNIT), 25);
  // The map file's user header has the size of the definition block.
  EXPECT_EQ(testsupport::get_u16(map, VLEN_H_USER_HEADER_SIZE), 1024);
  EXPECT_EQ(testsupport::get_u16(map, VLEN_H_STATUS), VLEN_STATUS_CLEAN);
}

TEST_F(IsamCreate, OverAnExistingIndexFileLeavesTheFilesUntouched) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const char *name = fixed ? "FIX" : "VAR";
    ASSERT_EQ(isamtest::create_news(name, fixed), 0);
    std::vector<std::vector<uint8_t>> before;
    for (const char *ext : {".dt", ".nx", ".mp", ".st"})
      before.push_back(read_file(name + std::string(ext)));
    // Two keys and a different record length, so a create that rewrote any part of the definition
    // would show in the comparison.
    const int16_t other[] = {0, 4, 1, 4, 4, 1, -1};
    EXPECT_EQ(
        fixed ? isam_create_fixed(name, 50, other) : isam_create_var(name, other, 50, 100, 10), -1);
    EXPECT_EQ(error_status.code, 10);
    size_t i = 0;
    for (const char *ext : {".dt", ".nx", ".mp", ".st"}) {
      // The index i pairs each file with its earlier bytes, so this extension list must keep the
      // order of the one that filled the vector.
      EXPECT_EQ(read_file(name + std::string(ext)), before[i++]) << ext;
    }
  }
}

// A link left at a name the create makes is refused by the check that the
// file is not there; one that appears between that check and the create
// (planted here by a table over the one in use, at the create call itself)
// must still not lead the create to a file elsewhere, with or without the
// create rule.
struct PlantLink {
  // The members are static because the table takes plain function pointers, which carry no object.
  // Set below and target before the table is installed.
  static inline const PlatIo *below = nullptr;
  static inline std::string target;
  static void plant(const char *path) {
    // The result is dropped on purpose: symlink fails if something already has the name, and the
    // create below then meets whatever is there.
    [[maybe_unused]] const int r = ::symlink(target.c_str(), path);
  }
  static int create(const char *path) {
    plant(path);
    // Passing the call on to the table that was in use lets the platform's own create meet the
    // link.
    return below->create(path);
  }
  static int create_new(const char *path, unsigned mode) {
    plant(path);
    return below->create_new(path, mode);
  }
};

TEST_F(IsamCreate, ALinkPlantedAtTheCreateIsNotCreatedThrough) {
  // An absolute path beside the working directory, not inside it. Nothing exists there, so a
  // create that followed the link would make the file and give itself away.
  PlantLink::target = std::filesystem::current_path().string() + ".target";
  // Taken before the install: read afterwards, it could name the planting table, and create would
  // call itself without end.
  PlantLink::below = plat_io_current();
  // A copy, so that every operation but the two creates stays as it was.
  PlatIo table = *plat_io_current();
  table.create = PlantLink::create;
  table.create_new = PlantLink::create_new;
  ASSERT_EQ(plat_io_install(&table), 0);
  for (const bool under_rule : {false, true}) {
    for (const bool fixed : {true, false}) {
      SCOPED_TRACE(std::string(fixed ? "fixed" : "variable") + (under_rule ? ", rule" : ", plain"));
      // Sets the create rule for this pass; plat_create_plain below ends it, so the next pass
      // starts without one.
      if (under_rule) plat_create_new_like("OLD", nullptr);
      EXPECT_EQ(fixed ? isam_create_fixed("DB", 96, isamtest::kNewsKey)
                      : isam_create_var("DB", isamtest::kNewsKey, 102, 3331, 25),
                -1);
      plat_create_plain();
      EXPECT_EQ(error_status.code, ERR_CREATE);
      EXPECT_FALSE(std::filesystem::exists(PlantLink::target)) << "made where the link leads";
      for (const char *e : {".dt", ".nx", ".mp", ".st"}) {
        // remove deletes a link itself, not its target. A link left here would have the next
        // create refused by the earlier check, and the moment under test would not be reached.
        std::filesystem::remove(std::string("DB") + e);
      }
    }
  }
  // Puts the former table back before the local one goes out of scope and before other tests
  // create files.
  ASSERT_EQ(plat_io_install(PlantLink::below), 0);
}

TEST_F(IsamCreate, ExistsLooksAtTheDataFiles) {
  ASSERT_EQ(isamtest::create_news("FIX", true), 0);
  ASSERT_EQ(isamtest::create_news("VAR", false), 0);
  // A stray map file beside a fixed database must not change the answer: 1 stands for fixed, 2 for
  // variable, and the .dt file decides first.
  testsupport::write_file("FIX.mp", {1, 2, 3});
  EXPECT_EQ(isam_exists("FIX"), 1);
  EXPECT_EQ(isam_exists("fix"), 1);  // names match without regard to case
  EXPECT_EQ(isam_exists("VAR"), 2);
  EXPECT_EQ(isam_exists("NONE"), 0);
  // A name too long for any database gives "none" rather than an error value.
  EXPECT_EQ(isam_exists(std::string(70, 'x').c_str()), 0);
}

TEST_F(IsamCreate, RemoveDeletesEveryFileOfTheSet) {
  ASSERT_EQ(isam_create_fixed("DB", 96, isamtest::kNewsKey), 0);
  // A fixed create makes just .dt and .nx, so the other three are planted to show that the removal
  // covers both layouts and the pending index.
  for (const char *ext : {".nx$", ".mp", ".st"})
    testsupport::write_file(std::string("DB") + ext, {0});
  // Another name in the same directory, to show that the removal keeps to the name given.
  testsupport::write_file("OTHER.dt", {0});
  EXPECT_EQ(isam_remove("DB"), 0);
  EXPECT_FALSE(any_database_file("DB"));
  EXPECT_TRUE(file_exists("OTHER.dt"));
  EXPECT_EQ(isam_remove("DB"), 0);  // missing files are passed over
}

}  // namespace
