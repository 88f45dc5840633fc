// Reading a data file back whatever its header says: units to the file's real
// end, the record length settled from the header's counts and the file's
// size, each header field damaged in turn, and what each unit holds.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "flen3_support.h"

namespace {

using namespace flen3test;

// Checks that a data file can be read back with flen_salvage_open and flen_salvage_unit when its
// header is stale or damaged. SetUp writes one small file through the ordinary flen3 calls, a test
// alters bytes of the closed file, and the salvage open then has to settle record length, first
// offset and unit count in the shared file_. states() walks the units by those values, so it needs
// a successful open before it. The rebuilt mask tells which header fields had to be replaced.
constexpr uint16_t kLength = 12;
// Offset of record 1: the 250-byte header slot, then the 1024-byte user header, which makes 1274.
constexpr uint32_t kFirst = 250 + 1024;

class FlenSalvageTest : public testsupport::InTempDir {
 protected:
  // Five records of length 12 (fill 'A'..'E'), record 2 freed.
  void SetUp() override {
    ASSERT_EQ(flen_create("d.dt", kLength, FLEN_KIND_DATA, 1024, 1), 0);
    FlenFile *f = flen_open("d.dt", 0x4001);
    ASSERT_NE(f, nullptr);
    for (uint8_t n = 1; n <= 5; ++n) {
      ASSERT_EQ(flen_allocate(f), n);
      std::array<uint8_t, kLength> r;
      r.fill(static_cast<uint8_t>('A' + n - 1));
      ASSERT_EQ(flen_write(f, n, r.data()), kLength);
    }
    // Leaves four records in use and one freed, five units in 60 bytes, the figures from which a
    // lost record length can be settled.
    ASSERT_EQ(flen_free(f, 2), 0);
    ASSERT_EQ(flen_close(f), 0);
  }
  void TearDown() override { flen_salvage_close(&file_); }

  // The state of every unit, in order.
  std::vector<int16_t> states() {
    std::vector<int16_t> out;
    std::vector<uint8_t> unit(file_.record_length);
    for (uint32_t n = 1; n <= file_.units; ++n) {
      out.push_back(flen_salvage_unit(&file_, n, unit.data()));
    }
    return out;
  }

  FlenSalvage file_{};
};

const std::vector<int16_t> kSound = {FLEN_UNIT_RECORD, FLEN_UNIT_FREED, FLEN_UNIT_RECORD,
                                     FLEN_UNIT_RECORD, FLEN_UNIT_RECORD};

TEST_F(FlenSalvageTest, ASoundFileRebuildsNothing) {
  ASSERT_EQ(flen_salvage_open("d.dt", 1024, &file_), 0);
  EXPECT_EQ(file_.rebuilt, 0u);
  EXPECT_EQ(file_.record_length, kLength);
  EXPECT_EQ(file_.first, kFirst);
  EXPECT_EQ(states(), kSound);
  std::vector<uint8_t> unit(kLength);
  ASSERT_EQ(flen_salvage_unit(&file_, 4, unit.data()), FLEN_UNIT_RECORD);
  EXPECT_EQ(unit, std::vector<uint8_t>(kLength, 'D'));
  clear_error();
  EXPECT_EQ(flen_salvage_unit(&file_, 6, unit.data()), -1);
  EXPECT_EQ(error_status.code, ERR_BAD_ARGUMENT);
}

TEST_F(FlenSalvageTest, UnitsPastAStaleHeaderAndAPieceAtTheEndAreFound) {
  // A writer killed after three appends: the header still counts two units.
  patch32("d.dt", FLEN_H_END_OFFSET, kFirst + 2 * kLength);
  patch32("d.dt", FLEN_H_IN_USE, 1);
  auto b = file_bytes("d.dt");
  b.resize(b.size() + 5, 'F');        // a sixth unit begun
  b.insert(b.end() - 5, kLength, 0);  // and a unit of zeros before it
  testsupport::write_file("d.dt", b);
  ASSERT_EQ(flen_salvage_open("d.dt", 1024, &file_), 0);
  EXPECT_EQ(file_.record_length, kLength);
  // The 60 bytes of records plus 12 zeros make six whole units; the 5 bytes after them are counted
  // in cut_unit and not as a unit.
  EXPECT_EQ(file_.units, 6u);
  EXPECT_EQ(file_.cut_unit, 5);
  EXPECT_EQ(file_.rebuilt, uint32_t{FLEN_REBUILT_END_OFFSET});
  auto want = kSound;
  want.push_back(FLEN_UNIT_ZEROS);
  EXPECT_EQ(states(), want);
}

struct FieldCase {
  const char *name;
  size_t offset;
  int width;
  uint32_t value;
  // Expected mask; 0 means the altered field needs no rebuilding for the units to be read.
  uint32_t rebuilt;
  friend std::ostream &operator<<(std::ostream &os, const FieldCase &c) { return os << c.name; }
};

class FlenSalvageField : public FlenSalvageTest, public testing::WithParamInterface<FieldCase> {};

TEST_P(FlenSalvageField, EachDamagedFieldIsRebuiltAndEveryUnitRead) {
  const FieldCase &c = GetParam();
  patch("d.dt", c.offset, c.value, c.width);
  ASSERT_EQ(flen_salvage_open("d.dt", 1024, &file_), 0);
  EXPECT_EQ(file_.rebuilt, c.rebuilt);
  EXPECT_EQ(file_.record_length, kLength);
  EXPECT_EQ(file_.first, kFirst);
  EXPECT_EQ(states(), kSound);
}

// RecordLengthHalf is the subtle case: 60 bytes divide evenly by 6 into ten units, but the counts
// say 4 + 1 = 5, and 60 / 5 gives 12. A length of 13 leaves 60 with a remainder.
INSTANTIATE_TEST_SUITE_P(
    Header, FlenSalvageField,
    testing::Values(
        FieldCase{"Magic", FLEN_H_MAGIC, 4, 311, FLEN_REBUILT_MAGIC},
        FieldCase{"HeaderArea", FLEN_H_HEADER_AREA, 4, 500, FLEN_REBUILT_SLOTS},
        // One flipped byte at offset 8.
        FieldCase{"SlotsUsed", FLEN_H_SLOTS_USED, 4, 0x41, FLEN_REBUILT_SLOTS},
        FieldCase{"SlotCount", FLEN_H_SLOT_COUNT, 2, 10, FLEN_REBUILT_SLOTS},
        FieldCase{"Kind", FLEN_H_KIND, 2, 1, FLEN_REBUILT_KIND},
        FieldCase{"EndOffset", FLEN_H_END_OFFSET, 4, kFirst + 7, FLEN_REBUILT_END_OFFSET},
        FieldCase{"InUse", FLEN_H_IN_USE, 4, 40, 0},
        FieldCase{"FreeCount", FLEN_H_FREE_COUNT, 4, 3, 0},
        FieldCase{"UserHeaderSize", FLEN_H_USER_HEADER_SIZE, 2, 1025, FLEN_REBUILT_USER_HEADER},
        FieldCase{"RecordLengthOff", FLEN_H_RECORD_LENGTH, 2, 13, FLEN_REBUILT_RECORD_LENGTH},
        FieldCase{"RecordLengthHalf", FLEN_H_RECORD_LENGTH, 2, 6, FLEN_REBUILT_RECORD_LENGTH},
        FieldCase{"RecordLengthZero", FLEN_H_RECORD_LENGTH, 2, 0, FLEN_REBUILT_RECORD_LENGTH}),
    [](const testing::TestParamInfo<FieldCase> &p) { return std::string(p.param.name); });

TEST_F(FlenSalvageTest, NoRecordLengthOrNoRoomForTheHeaderIsRefused) {
  patch16("d.dt", FLEN_H_RECORD_LENGTH, 0);
  // With the counts zeroed as well, nothing in the header gives a number of units by which to
  // divide the 60 bytes.
  patch32("d.dt", FLEN_H_IN_USE, 0);
  patch32("d.dt", FLEN_H_FREE_COUNT, 0);
  clear_error();
  EXPECT_EQ(flen_salvage_open("d.dt", 1024, &file_), -1);
  EXPECT_EQ(error_status.code, 144);
  EXPECT_EQ(file_.fd, -1);
  auto b = file_bytes("d.dt");
  // One byte short of where record 1 would start. The length and counts are still zero here, so
  // 137 instead of 144 shows that the size refusal wins.
  b.resize(kFirst - 1);
  testsupport::write_file("d.dt", b);
  EXPECT_EQ(flen_salvage_open("d.dt", 1024, &file_), -1);
  EXPECT_EQ(error_status.code, 137);
  EXPECT_EQ(flen_salvage_open("missing.dt", 1024, &file_), -1);
  EXPECT_EQ(error_status.code, ERR_OPEN);
}

}  // namespace
