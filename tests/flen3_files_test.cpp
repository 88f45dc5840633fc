// Paged files, file level: create, open (including damaged headers), index
// slot definition, flush and close, and their failure codes.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "flen3_support.h"
#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using namespace flen3test;

class FlenFiles : public testsupport::InTempDir {
 protected:
  // An index file of 10 slots whose index 0 has a 9-byte text key.
  static FlenFile *open_index(const char *path = "i.nx", uint16_t mode = 0x4001) {
    // Creates the file only when it is absent, so a later call with the same name reopens what the
    // test has already built or patched, possibly under another mode.
    if (!testsupport::file_exists(path)) {
      EXPECT_EQ(flen_create(path, 9, 1, 0, 10), 0);
    }
    FlenFile *f = flen_open(path, mode);
    // ASSERT_ macros need a void function, so a failed open is only noted here and the null still
    // reaches the caller.
    EXPECT_NE(f, nullptr);
    return f;
  }
};

TEST_F(FlenFiles, CreatingAnIndexFileWritesTheHeaderAreaClean) {
  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  const std::vector<uint8_t> b = file_bytes("i.nx");
  // Ten slots of 250 bytes each. No page exists yet, so the end offset below is the same 2500.
  ASSERT_EQ(b.size(), 2500u);
  using testsupport::get_u16;
  using testsupport::get_u32;
  EXPECT_EQ(get_u32(b, FLEN_H_MAGIC), 310u);
  EXPECT_EQ(get_u32(b, FLEN_H_HEADER_AREA), 2500u);
  EXPECT_EQ(get_u32(b, FLEN_H_SLOTS_USED), 1u);
  EXPECT_EQ(get_u32(b, FLEN_H_END_OFFSET), 2500u);
  EXPECT_EQ(get_u16(b, FLEN_H_STATUS), 42u);
  EXPECT_EQ(get_u16(b, FLEN_H_SLOT_COUNT), 10u);
  EXPECT_EQ(get_u16(b, FLEN_H_DUPLICATES), 0u);
  EXPECT_EQ(get_u16(b, FLEN_H_DIRECTION), 1u);
  EXPECT_EQ(get_u16(b, FLEN_H_KEY_LENGTH), 9u);
  EXPECT_EQ(get_u16(b, FLEN_H_KIND), 1u);
  EXPECT_EQ(get_u16(b, FLEN_H_ORDER), 7u);
  // A page takes 2 * order * (key length + 8) + 6 bytes, here 2 * 7 * 17 + 6 = 244.
  EXPECT_EQ(get_u16(b, FLEN_H_RECORD_LENGTH), 244u);
  EXPECT_EQ(get_u16(b, FLEN_H_UPDATE_COUNT), 1u);
  // Slot 0 fills the first 250 bytes; the nine undefined slots behind it must be zero throughout.
  for (size_t off = 250; off < 2500; ++off) ASSERT_EQ(b[off], 0) << "slot bytes at " << off;
}

TEST_F(FlenFiles, CreatingAFileThatExistsFailsAndLeavesItUntouched) {
  // The file on disk has an upper-case name and the create asks for the lower-case one: the two
  // count as the same file.
  testsupport::write_file("I.NX", {1, 2, 3});
  EXPECT_EQ(flen_create("i.nx", 9, 1, 0, 10), -1);
  EXPECT_TRUE(recorded(100, 10));
  EXPECT_EQ(file_bytes("I.NX"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FlenFiles, CreateRefusesShapesTheFormatCannotHold) {
  // After the path come the record or key length, the kind (6 for a data file), the size of the
  // user header and the number of slots. Each refusal below breaks one of them: length 0, user
  // header -1, then 0 and 256 slots.
  EXPECT_EQ(flen_create("d.dt", 0, 6, 0, 1), -1) << "a record of no bytes";
  EXPECT_TRUE(recorded(100, 20));
  EXPECT_EQ(flen_create("d.dt", 9, 6, -1, 1), -1);
  EXPECT_TRUE(recorded(100, 20));
  EXPECT_EQ(flen_create("i.nx", 9, 1, 0, 0), -1);
  EXPECT_TRUE(recorded(100, 20));
  EXPECT_EQ(flen_create("i.nx", 9, 1, 0, 256), -1);
  EXPECT_TRUE(recorded(100, 20));
  // A refused create must leave no file behind; a leftover d.dt would also make the accepted
  // create at the end fail as already existing.
  EXPECT_FALSE(testsupport::file_exists("d.dt"));
  EXPECT_FALSE(testsupport::file_exists("i.nx"));
  EXPECT_EQ(flen_create("d.dt", 1, 6, 0, 1), 0) << "records too short to be freed can be made";
}

// One platform failure planted in flen_create: the nth call of op fails in the way kind says, and
// the error record must then hold routine and code. data chooses between a data file with a
// 1024-byte user header and an index file of ten slots.
struct CreateFault {
  const char *name;
  bool data;
  PlatOp op;
  uint32_t nth;
  PlatFaultKind kind;
  int routine;
  int code;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const CreateFault &c, std::ostream *os) {
  *os << c.name;
}

class FlenCreateFaults : public FlenFiles, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(FlenCreateFaults, FailuresAreRecordedAndNothingIsKept) {
  const CreateFault &c = GetParam();
  plat_fault_on(c.op, c.nth, c.kind);
  if (c.data) {
    EXPECT_EQ(flen_create("f.dt", 12, 6, 1024, 1), -1);
  } else {
    EXPECT_EQ(flen_create("f.nx", 9, 1, 0, 10), -1);
  }
  // Shows that the create got as far as the planted fault and did not fail earlier for some other
  // reason.
  EXPECT_TRUE(plat_fault_fired());
  EXPECT_TRUE(recorded(c.routine, c.code));
  plat_fault_clear();
  // The module holds nothing of the failed create: a new file works.
  ASSERT_EQ(flen_create("g.nx", 9, 1, 0, 10), 0);
  FlenFile *g = flen_open("g.nx", 0x4001);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(flen_close(g), 0);
}

// The data rows follow the order in which the create works: make the file, close it, reopen it,
// write the header, write the user header, close again. That is why the second write is the user
// header and the second close the last one.
INSTANTIATE_TEST_SUITE_P(
    Codes, FlenCreateFaults,
    ::testing::Values(
        CreateFault{"CreateRefused", true, PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR, 100, 7},
        CreateFault{"FirstCloseFails", true, PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR, 100, 9},
        CreateFault{"ReopenFails", true, PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR, 100, 8},
        CreateFault{"HeaderWriteFails", true, PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT, 100, 115},
        CreateFault{"UserHeaderWriteFails", true, PLAT_OP_WRITE, 2, PLAT_FAULT_SHORT, 100, 101},
        CreateFault{"LastCloseFails", true, PLAT_OP_CLOSE, 2, PLAT_FAULT_ERROR, 100, 9},
        CreateFault{"IndexCreateRefused", false, PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR, 100, 7},
        // The index header is written by the close; its own record stands.
        CreateFault{"IndexHeaderWriteFails", false, PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT, 115, 5}),
    [](const auto &p) { return std::string(p.param.name); });

// One flen_add_index call and the slot it must produce. When code is not 0 the call is refused and
// the fields after it are not looked at. stored_length includes any discriminator bytes added for
// duplicates, compared_length does not.
struct AddCase {
  const char *name;
  int16_t key_length;
  int16_t kind;
  int code;  // 0: accepted
  uint16_t stored_length;
  uint16_t stored_kind;
  uint16_t duplicates;
  int16_t direction;
  int16_t compared_length;
  int16_t user_offset;
};
void PrintTo(const AddCase &c, std::ostream *os) {
  *os << c.name;
}

class FlenAddIndex : public FlenFiles, public ::testing::WithParamInterface<AddCase> {};

TEST_P(FlenAddIndex, DefinesTheSlotOrRefusesIt) {
  const AddCase &c = GetParam();
  FlenFile *f = open_index();
  clear_error();
  const int16_t n = flen_add_index(f, c.key_length, c.kind);
  if (c.code != 0) {
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(recorded(104, c.code));
    // A refused definition must not count as a slot in use, and the file must still close
    // normally.
    EXPECT_EQ(hdr32(f, FLEN_H_SLOTS_USED), 1u);
    EXPECT_EQ(flen_close(f), 0);
    return;
  }
  ASSERT_EQ(n, 1);
  // The helper works from length and kind alone, without a file, so it has to agree with what the
  // slot really stores.
  EXPECT_EQ(flen_index_key_length(c.key_length, c.kind), static_cast<int16_t>(c.stored_length));
  FlenFile *s = &f[1];
  // The same page formula with order 7: a stored length of 20 gives 2 * 7 * 28 + 6 = 398, and one
  // of 100 gives 1518.
  const int16_t page = static_cast<int16_t>(2 * 7 * (c.stored_length + 8) + 6);
  EXPECT_EQ(hdr16(s, FLEN_H_KEY_LENGTH), c.stored_length);
  EXPECT_EQ(hdr16(s, FLEN_H_KIND), c.stored_kind);
  EXPECT_EQ(hdr16(s, FLEN_H_DUPLICATES), c.duplicates);
  EXPECT_EQ(static_cast<int16_t>(hdr16(s, FLEN_H_DIRECTION)), c.direction);
  EXPECT_EQ(hdr16(s, FLEN_H_ORDER), 7u);
  EXPECT_EQ(hdr16(s, FLEN_H_RECORD_LENGTH), static_cast<uint16_t>(page));
  EXPECT_EQ(hdr32(s, FLEN_H_END_OFFSET), 0u);
  // Defining a slot touches only memory: the status turns from 42 to 38 there, while the file
  // keeps 42 until the close writes the header area.
  EXPECT_EQ(hdr16(f, FLEN_H_STATUS), 38u) << "changed in memory";
  EXPECT_EQ(disk16("i.nx", FLEN_H_STATUS), 42u) << "not yet on disk";
  // Slots are elements of one array. A bound slot points to itself through self and to slot 0
  // through primary, and it uses slot 0's descriptor rather than one of its own.
  EXPECT_EQ(s->self, s);
  EXPECT_EQ(s->primary, f);
  EXPECT_EQ(s->fd, f->fd);
  EXPECT_EQ(s->compared_length, c.compared_length);
  EXPECT_EQ(s->user_offset, c.user_offset);
  // A page holds up to twice the order in entries, 2 * 7 = 14.
  EXPECT_EQ(s->max_entries, 14);
  EXPECT_NE(s->current_key, nullptr);
  EXPECT_EQ(bt_node_size(s), page);
  EXPECT_EQ(flen_close(f), 0);
  EXPECT_EQ(disk32("i.nx", FLEN_H_SLOTS_USED), 2u);
  // Slot n starts at n * 250 in the file, so index 1's fields are found 250 bytes further on.
  EXPECT_EQ(disk16("i.nx", 250 + FLEN_H_KEY_LENGTH), c.stored_length);
  EXPECT_EQ(disk16("i.nx", 250 + FLEN_H_RECORD_LENGTH), static_cast<uint16_t>(page));
}

// In the kind argument 0x80 asks for duplicates and 0x40 for descending order; both bits are
// stripped before the kind is stored. Duplicates without 0x10 add 4 bytes to the stored key: 96
// becomes 100 and fits, 97 would become 101 and is refused. With 0x10 the bit stays in the stored
// kind, the length is kept as given, even for the integer kinds, and user_offset is 4. So 0xC5 is
// 0x80 + 0x40 + 5: kind 5, direction -1, length 10 + 4 = 14.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FlenAddIndex,
    ::testing::Values(
        AddCase{"UniqueText", 20, 1, 0, 20, 1, 0, 1, 20, 0},
        AddCase{"Descending", 10, 0x41, 0, 10, 1, 0, -1, 10, 0},
        AddCase{"SequenceDuplicates96", 96, 0x81, 0, 100, 1, 1, 1, 96, 0},
        AddCase{"SequenceDuplicates97", 97, 0x81, 135, 0, 0, 0, 0, 0, 0},
        AddCase{"UniqueKeyOf101", 101, 1, 135, 0, 0, 0, 0, 0, 0},
        AddCase{"Int16ForcedTo2", 50, 3, 0, 2, 3, 0, 1, 2, 0},
        AddCase{"Int32ForcedTo4", 1, 4, 0, 4, 4, 0, 1, 4, 0},
        AddCase{"Int16SequenceDuplicates", 50, 0x83, 0, 6, 3, 1, 1, 2, 0},
        AddCase{"RecordKindDuplicatesKeepTheLength", 24, 0x91, 0, 24, 0x11, 1, 1, 24, 4},
        AddCase{"RecordKindInt16KeepsTheLength", 6, 0x93, 0, 6, 0x13, 1, 1, 6, 4},
        AddCase{"DescendingDuplicates", 10, 0xC5, 0, 14, 5, 1, -1, 10, 0},
        AddCase{"Kind2", 10, 2, 143, 0, 0, 0, 0, 0, 0},
        AddCase{"Kind2WithRecordKindDuplicates", 10, 0x92, 0, 10, 0x12, 1, 1, 10, 4},
        AddCase{"Kind6MarksADataFile", 10, 6, 20, 0, 0, 0, 0, 0, 0},
        AddCase{"EmptyKey", 0, 1, 20, 0, 0, 0, 0, 0, 0},
        AddCase{"RecordKindWithoutRoomForItsDiscriminator", 4, 0x91, 20, 0, 0, 0, 0, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(FlenFiles, AddIndexRefusals) {
  FlenFile *f = open_index();
  // Only slot 0 stands for the file; a definition asked of any other slot is turned down, even
  // with free slots left.
  EXPECT_EQ(flen_add_index(&f[1], 10, 1), -1);
  EXPECT_TRUE(recorded(104, 127));
  EXPECT_EQ(flen_close(f), 0);

  // i.nx is still there, so this reopens it under mode 0x0002, in which no index can be added.
  f = open_index("i.nx", 0x0002);
  EXPECT_EQ(flen_add_index(f, 10, 1), -1);
  EXPECT_TRUE(recorded(104, 21));
  EXPECT_EQ(flen_close(f), 0);

  // A data file has a single slot, already in use, and gets the same code as an index file with
  // all ten slots taken.
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  FlenFile *d = flen_open("d.dt", 0x4001);
  EXPECT_EQ(flen_add_index(d, 10, 1), -1);
  EXPECT_TRUE(recorded(104, 131));
  EXPECT_EQ(flen_close(d), 0);
}

TEST_F(FlenFiles, TenSlotsTakeNineMoreIndexesAndNoMore) {
  FlenFile *f = open_index();
  // Index 0 exists already, so the definitions return 1 to 9. Slot i gets a key of i bytes, which
  // lets the reopen below tell the slots apart.
  for (int16_t i = 1; i < 10; ++i) EXPECT_EQ(flen_add_index(f, static_cast<int16_t>(i), 1), i);
  EXPECT_EQ(flen_add_index(f, 5, 1), -1);
  EXPECT_TRUE(recorded(104, 131));
  EXPECT_EQ(flen_close(f), 0);

  // All ten come back bound at the next open, each with its own key length.
  f = flen_open("i.nx", 0x4001);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f[i].self, &f[i]);
    EXPECT_EQ(f[i].primary, f);
    EXPECT_EQ(f[i].compared_length, i == 0 ? 9 : i);
    // Each slot carries the size of the whole header area, not of its own 250 bytes.
    EXPECT_EQ(f[i].header_bytes, 2500u);
    EXPECT_NE(f[i].pool, nullptr);
  }
  EXPECT_EQ(flen_close(f), 0);
}

// Slots taken out again leave the file as if they had never been defined:
// the next definition takes the first of them, and nothing of them stays
// open or in the pool.
TEST_F(FlenFiles, DroppedSlotsAreDefinedAfresh) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_add_index(f, 20, 1), 1);
  ASSERT_EQ(flen_add_index(f, 30, 0x81), 2);
  // The argument is how many slots to keep: 0 would take out index 0 itself, and 4 is more than
  // the three defined.
  for (const int16_t keep : std::initializer_list<int16_t>{0, 4}) {
    EXPECT_EQ(flen_drop_slots(f, keep), -1);
    EXPECT_TRUE(recorded(104, 20));
  }
  ASSERT_EQ(flen_drop_slots(f, 1), 0);
  EXPECT_EQ(hdr32(f, FLEN_H_SLOTS_USED), 1u);
  // A null self marks a slot that is no longer bound.
  EXPECT_EQ(f[1].self, nullptr);
  EXPECT_EQ(f[2].self, nullptr);
  // The header fields of a dropped slot are zeroed as well. The close writes them out, and the
  // check after the reopen relies on that.
  EXPECT_EQ(hdr16(&f[2], FLEN_H_KEY_LENGTH), 0u);
  ASSERT_EQ(flen_add_index(f, 12, 3), 1);  // int16: stored as 2 bytes
  EXPECT_EQ(flen_close(f), 0);

  f = flen_open("i.nx", 0x4001);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdr32(f, FLEN_H_SLOTS_USED), 2u);
  EXPECT_EQ(hdr16(&f[1], FLEN_H_KEY_LENGTH), 2u);
  EXPECT_EQ(hdr16(&f[2], FLEN_H_KEY_LENGTH), 0u);
  EXPECT_EQ(flen_close(f), 0);

  // Keeping one slot would be valid here, so the refusal comes from the mode alone.
  f = open_index("i.nx", 0x4002);
  EXPECT_EQ(flen_drop_slots(f, 1), -1);
  EXPECT_TRUE(recorded(104, 21));
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenFiles, TheOrderSettingInForceGoesIntoTheSlot) {
  FlenFile *f = open_index();
  // bt_order names no file: the setting applies to definitions made after it, whichever file they
  // are for.
  ASSERT_EQ(bt_order(3), 3);
  ASSERT_EQ(flen_add_index(f, 10, 1), 1);
  EXPECT_EQ(hdr16(&f[1], FLEN_H_ORDER), 3u);
  // Order 3 with a 10-byte key: 6 * 18 + 6 = 114 bytes.
  EXPECT_EQ(hdr16(&f[1], FLEN_H_RECORD_LENGTH), 2 * 3 * 18 + 6);
  EXPECT_EQ(f[1].max_entries, 6);
  EXPECT_EQ(hdr16(f, FLEN_H_ORDER), 7u) << "index 0 keeps the order it was created with";
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenFiles, TwoIndexesInterleaveTheirPagesWithTheirOwnFreeChains) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_add_index(f, 20, 1), 1);  // 398-byte pages
  FlenFile *a = &f[0];
  FlenFile *b = &f[1];
  // Both indexes take new pages from one common end offset: 2500 + 244 = 2744, + 398 = 3142, + 244
  // = 3386.
  EXPECT_EQ(flen_allocate(a), 2500);
  EXPECT_EQ(flen_allocate(b), 2744);
  EXPECT_EQ(flen_allocate(a), 3142);
  EXPECT_EQ(hdr32(f, FLEN_H_END_OFFSET), 3386u);
  // The free chain belongs to the slot because page sizes differ: a 398-byte page put into this
  // 244-byte gap would run over index 1's page at 2744.
  EXPECT_EQ(flen_free(a, 2500), 0);
  EXPECT_EQ(flen_allocate(b), 3386) << "index 1 does not take index 0's freed page";
  EXPECT_EQ(flen_allocate(a), 2500);
  // Index 0 has had three allocations and one free, index 1 two allocations, so each has two pages
  // in use.
  EXPECT_EQ(hdr32(a, FLEN_H_IN_USE), 2u);
  EXPECT_EQ(hdr32(b, FLEN_H_IN_USE), 2u);
  EXPECT_EQ(a->position_invalid, 1) << "allocating a node invalidates the position";
  EXPECT_EQ(flen_close(f), 0);
  // Only index 1's second page moved the end, 3386 + 398 = 3784; the reused page did not.
  EXPECT_EQ(disk32("i.nx", FLEN_H_END_OFFSET), 3784u);
}

TEST_F(FlenFiles, OpenFailures) {
  EXPECT_EQ(flen_open("none.nx", 0x4001), nullptr);
  EXPECT_TRUE(recorded(103, 126));

  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  // The open reads the first slot and then the header area. A failure in the first read, seeking
  // included, gives 137, and one in the second gives 139.
  struct {
    PlatOp op;
    uint32_t nth;
    PlatFaultKind kind;
    int code;
  } const cases[] = {{PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR, 8},
                     {PLAT_OP_READ, 1, PLAT_FAULT_SHORT, 137},
                     {PLAT_OP_READ, 1, PLAT_FAULT_SEEK, 137},
                     {PLAT_OP_READ, 2, PLAT_FAULT_ERROR, 139},
                     {PLAT_OP_READ, 2, PLAT_FAULT_SHORT, 139}};
  for (const auto &c : cases) {
    plat_fault_on(c.op, c.nth, c.kind);
    EXPECT_EQ(flen_open("i.nx", 0x4001), nullptr) << c.code;
    EXPECT_TRUE(recorded(103, c.code));
    plat_fault_clear();
  }
  // The file itself was never damaged, so it must open normally once the faults are gone.
  FlenFile *f = flen_open("i.nx", 0x4001);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(flen_close(f), 0);
}

// A damaged file: the bytes of a valid one with some fields changed.
struct Damage {
  const char *name;
  bool data;  // start from the data file, else from the index file
  // Each pair is a byte offset in the file and the value to put there, as a 16-bit field here and
  // a 32-bit field in the next list.
  std::vector<std::pair<size_t, uint32_t>> patches16;
  std::vector<std::pair<size_t, uint32_t>> patches32;
  // Optional because 0 is a real length, that of the empty file; nullopt leaves the file at full
  // size.
  std::optional<size_t> truncate_to;
  int code;  // 0: the open goes on
};
void PrintTo(const Damage &c, std::ostream *os) {
  *os << c.name;
}

class FlenDamagedFiles : public FlenFiles, public ::testing::WithParamInterface<Damage> {};

TEST_P(FlenDamagedFiles, OpenFailsOrGoesOnAsDocumented) {
  const Damage &c = GetParam();
  const char *path = c.data ? "d.dt" : "i.nx";
  if (c.data) {
    ASSERT_EQ(flen_create(path, 12, 6, 16, 1), 0);
  } else {
    ASSERT_EQ(flen_create(path, 9, 1, 0, 10), 0);
    FlenFile *f = flen_open(path, 0x4001);
    // Gives the table a second defined slot to damage. Its key is stored as 20 + 4 = 24 bytes,
    // since it allows duplicates.
    ASSERT_EQ(flen_add_index(f, 20, 0x81), 1);
    ASSERT_EQ(flen_close(f), 0);
  }
  for (const auto &[off, v] : c.patches16) patch16(path, off, static_cast<uint16_t>(v));
  for (const auto &[off, v] : c.patches32) patch32(path, off, v);
  if (c.truncate_to) {
    std::vector<uint8_t> b = file_bytes(path);
    b.resize(*c.truncate_to);
    testsupport::write_file(path, b);
  }
  // Wiped so that the code found afterwards can come only from the damaged open.
  clear_error();
  FlenFile *f = flen_open(path, 0x4001);
  if (c.code == 0) {
    EXPECT_NE(f, nullptr);
  } else {
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(recorded(103, c.code));
  }
  // Also covers a damaged file that opens against expectation: its handle is closed before the
  // follow-up below.
  if (f != nullptr) {
    EXPECT_EQ(flen_close(f), 0);
  }
  // Nothing of the failed open stays in the module.
  ASSERT_EQ(flen_create("ok.nx", 9, 1, 0, 10), 0);
  FlenFile *ok = flen_open("ok.nx", 0x4001);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(flen_close(ok), 0);
}

// Start of index 1's slot; the FLEN_H_ offsets are added to it.
constexpr size_t kSlot1 = 250;

// A wrong magic alone does not stop the open, so in WrongMagicAndHugeSlotCount it is the count of
// 60000 that gives 144. The duplicate-key row also patches the page size to 2 * 7 * (3 + 8) + 6 =
// 160, which keeps the size consistent and leaves only the missing room for 4 discriminator bytes
// to object to. Slot 5 lies beyond the two slots in use, so garbage in it is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, FlenDamagedFiles,
    ::testing::Values(
        Damage{"EmptyFile", false, {}, {}, 0, 137},
        Damage{"TruncatedFirstSlot", false, {}, {}, 100, 137},
        Damage{"TruncatedHeaderArea", false, {}, {}, 1000, 139},
        Damage{"WrongMagicAndHugeSlotCount",
               false,
               {{FLEN_H_SLOT_COUNT, 60000}},
               {{FLEN_H_MAGIC, 0x1234}},
               std::nullopt,
               144},
        Damage{"SlotCountZero", false, {{FLEN_H_SLOT_COUNT, 0}}, {}, std::nullopt, 144},
        Damage{"SlotCount256", false, {{FLEN_H_SLOT_COUNT, 256}}, {}, std::nullopt, 144},
        Damage{"SlotsUsedZero", false, {}, {{FLEN_H_SLOTS_USED, 0}}, std::nullopt, 144},
        Damage{"SlotsUsedAboveSlotCount", false, {}, {{FLEN_H_SLOTS_USED, 11}}, std::nullopt, 144},
        Damage{"EndOffsetInsideTheHeaderArea",
               false,
               {},
               {{FLEN_H_END_OFFSET, 100}},
               std::nullopt,
               144},
        Damage{"KeyLengthZero", false, {{kSlot1 + FLEN_H_KEY_LENGTH, 0}}, {}, std::nullopt, 144},
        Damage{"KeyLength101", false, {{kSlot1 + FLEN_H_KEY_LENGTH, 101}}, {}, std::nullopt, 144},
        Damage{"OrderZero", false, {{FLEN_H_ORDER, 0}}, {}, std::nullopt, 144},
        Damage{"Order13", false, {{kSlot1 + FLEN_H_ORDER, 13}}, {}, std::nullopt, 144},
        Damage{"PageSizeDisagrees", false, {{FLEN_H_RECORD_LENGTH, 243}}, {}, std::nullopt, 144},
        Damage{
            "DataMarkerInAnIndexSlot", false, {{kSlot1 + FLEN_H_KIND, 6}}, {}, std::nullopt, 144},
        Damage{"DuplicateKeyWithoutRoomForItsDiscriminator",
               false,
               {{kSlot1 + FLEN_H_KEY_LENGTH, 3}, {kSlot1 + FLEN_H_RECORD_LENGTH, 160}},
               {},
               std::nullopt,
               144},
        Damage{"DataRecordLengthZero", true, {{FLEN_H_RECORD_LENGTH, 0}}, {}, std::nullopt, 144},
        Damage{"DataKindWithTenSlots", true, {{FLEN_H_SLOT_COUNT, 10}}, {}, std::nullopt, 144},
        Damage{"DataWithTwoSlotsUsed", true, {}, {{FLEN_H_SLOTS_USED, 2}}, std::nullopt, 144},
        Damage{"DataTruncatedHeader", true, {}, {}, 249, 137},
        Damage{"WrongMagicOnly", false, {}, {{FLEN_H_MAGIC, 0}}, std::nullopt, 0},
        Damage{"WrongMagicDataFile", true, {}, {{FLEN_H_MAGIC, 311}}, std::nullopt, 0},
        Damage{"GarbageInAnUndefinedSlot",
               false,
               {{5 * 250 + FLEN_H_KEY_LENGTH, 0xFFFF}, {5 * 250 + FLEN_H_ORDER, 0xFFFF}},
               {},
               std::nullopt,
               0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(FlenFiles, AWrongMagicIsRecordedAndTheOpenGoesOn) {
  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  patch32("i.nx", FLEN_H_MAGIC, 7);
  clear_error();
  FlenFile *f = flen_open("i.nx", 0x4001);
  ASSERT_NE(f, nullptr);
  // A failure can be recorded although the open succeeded, so the returned handle decides whether
  // it worked, not the error record.
  EXPECT_TRUE(recorded(103, 22));
  EXPECT_EQ(f->mode, 0x4001);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenFiles, AHugeUserHeaderIsReadShortNotPastTheFile) {
  ASSERT_EQ(flen_create("d.dt", 12, 6, 16, 1), 0);
  patch16("d.dt", FLEN_H_USER_HEADER_SIZE, 60000);
  FlenFile *f = flen_open("d.dt", 0x4001);
  ASSERT_NE(f, nullptr);
  // A null buffer asks for the size alone, and the answer is whatever the header claims.
  EXPECT_EQ(flen_read_user_header(f, nullptr), 60000);
  std::vector<uint8_t> big(60000);
  // The file was made with 16 bytes of user header, so a read of 60000 runs into its end and
  // fails.
  EXPECT_EQ(flen_read_user_header(f, big.data()), -1);
  EXPECT_TRUE(recorded(102, 5));
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenFiles, OpenModeBits) {
  FlenFile *f = open_index("i.nx", 0x8001);
  EXPECT_EQ(f->mode, 0x4001) << "0x8000 is cleared, 0x4000 set";
  EXPECT_EQ(flen_close(f), 0);
  f = open_index("i.nx", 0x0008);
  // 0x0008 brings 0x0004 with it, and 0x4000 is added as before: 0x400C.
  EXPECT_EQ(f->mode, 0x400C);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenFiles, AnOpenRefusedByTheAccessCheckReleasesEverything) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_add_index(f, 20, 1), 1);
  ASSERT_EQ(flen_close(f), 0);
  // Status 38 on disk marks a file that was changed and not written back cleanly. By itself it
  // leads to a recovery open; together with the exclusive field set below, the open is refused.
  patch16("i.nx", FLEN_H_STATUS, 38);
  patch16("i.nx", FLEN_H_EXCLUSIVE, 1);
  EXPECT_EQ(flen_open("i.nx", 0x4001), nullptr);
  // The refusal is recorded by the B-tree module, hence the explicit source path.
  EXPECT_TRUE(recorded(201, 19, ERR_PATH_BTREE));
  // Both slots were bound and then released: the shared pool and the list
  // start empty again for the next file.
  FlenFile *g = open_index("g.nx");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->pool_kind, 2) << "the recovery open set the default kind";
  // The recovery setting outlives the refused open: g.nx is clean, yet it gets the shared pool
  // with a single entry.
  EXPECT_EQ(*g->pool_count, 1);
  EXPECT_EQ(flen_close(g), 0);
}

TEST_F(FlenFiles, CloseFailures) {
  FlenFile *f = open_index();
  ASSERT_EQ(flen_add_index(f, 20, 1), 1);
  // Only slot 0 can close the file; any other slot is refused and the file stays open.
  EXPECT_EQ(flen_close(&f[1]), -1);
  EXPECT_TRUE(recorded(110, 20));

  // A flush that fails closes nothing; a second close goes through.
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(flen_close(f), -1);
  EXPECT_TRUE(recorded(115, 5));
  plat_fault_clear();
  // The slots are still bound after the failed flush, which is what makes the second close
  // possible.
  EXPECT_EQ(f[1].self, &f[1]);
  EXPECT_EQ(flen_close(f), 0);
  // The retry wrote the header that the first close could not: the added slot is on disk.
  EXPECT_EQ(disk32("i.nx", FLEN_H_SLOTS_USED), 2u);

  // The platform close of an index file fails: recorded, the result stays 0.
  f = open_index();
  plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
  clear_error();
  EXPECT_EQ(flen_close(f), 0);
  // With a result of 0, the error record is the only sign that the platform close failed.
  EXPECT_TRUE(recorded(110, 9));
  plat_fault_clear();

  // Of a data file: the result is -1; the handles are freed all the same.
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  FlenFile *d = flen_open("d.dt", 0x4001);
  ASSERT_NE(d, nullptr);
  plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
  // This -1 must not be answered with another close, unlike the failed flush of f above, because d
  // no longer exists.
  EXPECT_EQ(flen_close(d), -1);
  EXPECT_TRUE(recorded(110, 9));
  plat_fault_clear();
}

}  // namespace
