// Paged files, unit level: the data file format byte for byte, free chains,
// the 42/38 status protocol, the user header and the failure codes of direct
// reads and writes.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "flen3_support.h"
#include "isam/flen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using namespace flen3test;

// Exercises single units of paged files through create, open, allocate, write, free and close, and
// compares the header copy in memory with the bytes on disk. A file starts at status 42, the first
// change normally writes 38, and a flush or close puts 42 back, so the order of calls decides what
// the disk shows at each step. Tests reopen through open_data to see what a close left, or after
// patching the closed file. Injected platform faults cover paths on which a transfer fails.
class FlenUnits : public testsupport::InTempDir {
 protected:
  // A data file of record length 12 with a 1024-byte user header.
  FlenFile *open_data(uint16_t mode = 0x4001) {
    // Creates the file just once per directory, so a second call in a test reopens what the first
    // one left, patches included, and a test that made its own d.dt keeps it.
    if (!testsupport::file_exists("d.dt")) {
      EXPECT_EQ(flen_create("d.dt", 12, 6, 1024, 1), 0);
    }
    FlenFile *f = flen_open("d.dt", mode);
    EXPECT_NE(f, nullptr);
    return f;
  }
  static std::array<uint8_t, 12> record(uint8_t fill) {
    std::array<uint8_t, 12> r;
    r.fill(fill);
    return r;
  }
};

TEST_F(FlenUnits, DataFileExampleIsByteExact) {
  FlenFile *f = open_data();
  for (uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(flen_allocate(f), n);
    ASSERT_EQ(flen_write(f, n, record(static_cast<uint8_t>('A' + n - 1)).data()), 12);
  }
  ASSERT_EQ(flen_free(f, 2), 0);
  ASSERT_EQ(flen_close(f), 0);

  const std::vector<uint8_t> b = file_bytes("d.dt");
  // 250 header bytes, 1024 of user header and 3 * 12 of records; the freed unit keeps its place in
  // the file.
  ASSERT_EQ(b.size(), 1310u);
  using testsupport::get_u16;
  using testsupport::get_u32;
  EXPECT_EQ(get_u32(b, FLEN_H_MAGIC), 310u);
  EXPECT_EQ(get_u32(b, FLEN_H_HEADER_AREA), 250u);
  EXPECT_EQ(get_u32(b, FLEN_H_SLOTS_USED), 1u);
  EXPECT_EQ(get_u32(b, FLEN_H_END_OFFSET), 250u + 1024u + 36u);
  EXPECT_EQ(get_u16(b, FLEN_H_USER_HEADER_SIZE), 1024u);
  EXPECT_EQ(get_u16(b, FLEN_H_STATUS), 42u);
  EXPECT_EQ(get_u16(b, FLEN_H_SLOT_COUNT), 1u);
  EXPECT_EQ(get_u16(b, 22), 0u);
  EXPECT_EQ(get_u32(b, FLEN_H_IN_USE), 2u);
  EXPECT_EQ(get_u32(b, FLEN_H_FREE_COUNT), 1u);
  EXPECT_EQ(get_u32(b, FLEN_H_FREE_HEAD), 2u);
  EXPECT_EQ(get_u32(b, FLEN_H_KEY_COUNT), 0u);
  EXPECT_EQ(get_u32(b, FLEN_H_ROOT), 0u);
  EXPECT_EQ(get_u32(b, FLEN_H_SERIAL), 0u);
  EXPECT_EQ(get_u16(b, FLEN_H_KIND), 6u);
  EXPECT_EQ(get_u16(b, FLEN_H_RECORD_LENGTH), 12u);
  // create's header write (1); at open the counter is loaded; the first
  // allocate's header write (2); three record writes and the freed image
  // (3..6); the close's header write (7).
  EXPECT_EQ(get_u16(b, FLEN_H_UPDATE_COUNT), 7u);
  for (size_t off : {size_t{48}, size_t{50}, size_t{52}, size_t{56}, size_t{62}}) {
    EXPECT_EQ(get_u16(b, off), 0u) << "offset " << off;
  }
  for (size_t off = FLEN_H_OPENERS; off < 250; ++off) EXPECT_EQ(b[off], 0) << "offset " << off;
  for (size_t off = 250; off < 1274; ++off) ASSERT_EQ(b[off], 0) << "user header " << off;

  const std::vector<uint8_t> rec1(b.begin() + 1274, b.begin() + 1286);
  const std::vector<uint8_t> rec2(b.begin() + 1286, b.begin() + 1298);
  const std::vector<uint8_t> rec3(b.begin() + 1298, b.begin() + 1310);
  EXPECT_EQ(rec1, std::vector<uint8_t>(12, 'A'));
  // The first five bytes mark the unit as freed and the next four hold the number of the next
  // freed one, 0 at the end of the chain; the record's old 'B' bytes are gone.
  EXPECT_EQ(rec2, (std::vector<uint8_t>{0x1B, 0x64, 0x65, 0x6C, 0x1B, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec3, std::vector<uint8_t>(12, 'C'));
}

TEST_F(FlenUnits, FreeChainHandsOutTheNewestFreedFirst) {
  FlenFile *f = open_data();
  EXPECT_EQ(flen_allocate(f), 1);
  EXPECT_EQ(flen_allocate(f), 2);
  EXPECT_EQ(flen_free(f, 1), 0);
  // A freed unit is used before the file grows, so the end offset stays at 1274 + 2 * 12 = 1298.
  EXPECT_EQ(flen_allocate(f), 1);
  EXPECT_EQ(hdr32(f, FLEN_H_IN_USE), 2u);
  EXPECT_EQ(hdr32(f, FLEN_H_END_OFFSET), 250u + 1024u + 2 * 12u);

  // A chain of two: 3 is freed after 2, so 3 comes back first, then 2, then
  // a new record.
  EXPECT_EQ(flen_allocate(f), 3);
  EXPECT_EQ(flen_free(f, 2), 0);
  // The head becomes 3, whose link takes the former head 2, while record 2 keeps link 0.
  EXPECT_EQ(flen_free(f, 3), 0);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_COUNT), 2u);
  std::array<uint8_t, 12> unit{};
  ASSERT_EQ(flen_read(f, 3, unit.data()), 12);
  EXPECT_EQ(unit[5], 2) << "record 3 links to record 2";
  EXPECT_EQ(flen_allocate(f), 3);
  EXPECT_EQ(flen_allocate(f), 2);
  EXPECT_EQ(flen_allocate(f), 4);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_COUNT), 0u);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_HEAD), 0u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenUnits, FreeingTheOnlyRecordAndAllocatingAgainRestoresTheCounters) {
  FlenFile *f = open_data();
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_free(f, 1), 0);
  EXPECT_EQ(hdr32(f, FLEN_H_IN_USE), 0u);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_COUNT), 1u);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_HEAD), 1u);
  EXPECT_EQ(disk32("d.dt", 1274 + 5), 0u) << "end of chain";
  // Taking the last chain member moves its link, 0, into the head, and the count of records goes
  // back to 1 with no new unit added.
  ASSERT_EQ(flen_allocate(f), 1);
  EXPECT_EQ(hdr32(f, FLEN_H_IN_USE), 1u);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_COUNT), 0u);
  EXPECT_EQ(hdr32(f, FLEN_H_FREE_HEAD), 0u);
  EXPECT_EQ(flen_record_count(f), 1u);
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenUnits, AFreeHeadThatIsNotAFreedUnitIsRefused) {
  FlenFile *f = open_data();
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_write(f, 1, record('x').data()), 12);
  ASSERT_EQ(flen_close(f), 0);
  patch32("d.dt", FLEN_H_FREE_HEAD, 1);  // damaged: names a live record
  f = open_data();
  // Allocation has to look for the freed marker before it unlinks the head. Otherwise the live
  // record would be handed out a second time, and its bytes 5 to 8, four 'x', would become the
  // next head.
  EXPECT_EQ(flen_allocate(f), -1);
  EXPECT_TRUE(recorded(106, 145));
  std::array<uint8_t, 12> unit{};
  ASSERT_EQ(flen_read(f, 1, unit.data()), 12);
  EXPECT_EQ(unit, record('x'));
  EXPECT_EQ(flen_close(f), 0);
}

// Records of 5 to 8 bytes cannot hold the freed image: such a file is made,
// opened, written and read as any other; a free is refused before anything
// changes, and only the unit just appended can be given back, off the end.
TEST_F(FlenUnits, RecordsTooShortToFreeAreUsedButNeverFreed) {
  ASSERT_EQ(flen_create("s.dt", 5, 6, 16, 1), 0);
  FlenFile *f = flen_open("s.dt", 0x4001);
  ASSERT_NE(f, nullptr);
  const std::array<uint8_t, 5> a{1, 2, 3, 4, 5}, b{6, 7, 8, 9, 10};
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_write(f, 1, a.data()), 5);
  ASSERT_EQ(flen_allocate(f), 2);
  ASSERT_EQ(flen_write(f, 2, b.data()), 5);
  ASSERT_EQ(flen_close(f), 0);

  f = flen_open("s.dt", 0x4001);
  ASSERT_NE(f, nullptr);
  std::array<uint8_t, 5> unit{};
  ASSERT_EQ(flen_read(f, 1, unit.data()), 5);
  EXPECT_EQ(unit, a);
  // Taken after the reopen, when the status on disk is 42, so the comparison below would also
  // catch a refused free that had marked the file changed.
  const std::vector<uint8_t> before = file_bytes("s.dt");
  clear_error();
  EXPECT_EQ(flen_free(f, 2), -1);
  EXPECT_TRUE(recorded(122, 148));
  EXPECT_EQ(flen_check_free(f), -1);
  // Giving back a unit that is not at the end is subject to the same limit as a free and records
  // the same code.
  EXPECT_EQ(flen_give_back(f, 1), -1) << "not the last unit";
  EXPECT_TRUE(recorded(122, 148));
  EXPECT_EQ(file_bytes("s.dt"), before) << "a refused free changes nothing";
  EXPECT_EQ(flen_record_count(f), 2u);

  EXPECT_EQ(flen_give_back(f, 2), 0);
  EXPECT_EQ(flen_record_count(f), 1u);
  // One 5-byte unit remains behind the 250 + 16 bytes, so the end drops from 276 to 271.
  EXPECT_EQ(hdr32(f, FLEN_H_END_OFFSET), 250u + 16 + 5);
  EXPECT_EQ(flen_allocate(f), 2) << "the end takes the number again";
  EXPECT_EQ(flen_close(f), 0);

  // A free chain cannot run through such units: a head is damage, refused
  // before 9 bytes are read out of a 5-byte unit.
  patch32("s.dt", FLEN_H_FREE_HEAD, 1);
  f = flen_open("s.dt", 0x4001);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(flen_allocate(f), -1);
  EXPECT_TRUE(recorded(106, 145));
  EXPECT_EQ(flen_close(f), 0);
}

TEST_F(FlenUnits, StatusIs42AfterCreateFlushAndCloseAnd38AfterTheFirstChange) {
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
  FlenFile *f = open_data();
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
  ASSERT_EQ(flen_allocate(f), 1);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 38u);
  // Further changes do not rewrite the header.
  plat_calls_reset();
  ASSERT_EQ(flen_write(f, 1, record('a').data()), 12);
  ASSERT_EQ(flen_allocate(f), 2);
  // The one write is the record itself. The second allocation changes just the counters in memory,
  // because 38 is already on disk.
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 1u);
  ASSERT_EQ(flen_flush(f), 0);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
  EXPECT_EQ(disk32("d.dt", FLEN_H_IN_USE), 2u) << "the flush wrote the counters";
  // A clean file is not written again by a flush.
  plat_calls_reset();
  ASSERT_EQ(flen_flush(f), 0);
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 0u);
  // After the flush the file counts as clean, so this free is a first change again and must write
  // 38.
  ASSERT_EQ(flen_free(f, 2), 0);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 38u);
  ASSERT_EQ(flen_close(f), 0);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
}

TEST_F(FlenUnits, Mode8KeepsTheFileCleanOnWriteAndFreeButNotOnAllocate) {
  FlenFile *f = open_data();
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_allocate(f), 2);
  ASSERT_EQ(flen_close(f), 0);

  f = open_data(0x0008);
  EXPECT_EQ(f->mode, 0x400C) << "0x0008 brings 0x0004 with it";
  const uint16_t before = disk16("d.dt", FLEN_H_UPDATE_COUNT);
  ASSERT_EQ(flen_write(f, 1, record('w').data()), 12);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
  // The counter goes up by one for each of the two writes; the header is written straight away
  // with 42 instead of waiting for a flush.
  EXPECT_EQ(disk16("d.dt", FLEN_H_UPDATE_COUNT), before + 2) << "unit write and header write";
  ASSERT_EQ(flen_free(f, 2), 0);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
  EXPECT_EQ(disk32("d.dt", FLEN_H_FREE_HEAD), 2u) << "the header went out with the free";
  // Unit 2 comes off the free chain here, yet an allocation still marks the file 38 in this mode.
  ASSERT_EQ(flen_allocate(f), 2);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 38u);
  ASSERT_EQ(flen_close(f), 0);
}

TEST_F(FlenUnits, AFileLeftAt38OpensReadOnlyInRecoveryMode) {
  FlenFile *f = open_data();
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_write(f, 1, record('r').data()), 12);
  ASSERT_EQ(flen_close(f), 0);
  patch16("d.dt", FLEN_H_STATUS, 38);  // as if the program had stopped before its flush

  clear_error();
  f = flen_open("d.dt", 0x4001);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(recorded(103, 142));
  EXPECT_EQ(f->mode, 0x8002);
  std::array<uint8_t, 12> unit{};
  EXPECT_EQ(flen_read(f, 1, unit.data()), 12);
  EXPECT_EQ(unit, record('r'));
  EXPECT_EQ(flen_write(f, 1, record('z').data()), -1);
  EXPECT_TRUE(recorded(109, 21));
  EXPECT_EQ(flen_allocate(f), -1);
  EXPECT_TRUE(recorded(106, 21));
  EXPECT_EQ(flen_free(f, 1), -1);
  // A free in read-only mode records 129, whereas write and allocate record 21.
  EXPECT_TRUE(recorded(122, 129));
  plat_calls_reset();
  // Closing must not write 42: the next open would then take an unflushed file for a complete one.
  EXPECT_EQ(flen_close(f), 0);
  EXPECT_EQ(plat_calls(PLAT_OP_WRITE), 0u);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 38u);
}

TEST_F(FlenUnits, UserHeader) {
  FlenFile *f = open_data();
  std::vector<uint8_t> block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(flen_write_user_header(f, block.data()), 1024);
  plat_calls_reset();
  // With no buffer the call just reports the size, so a caller can ask for it before allocating
  // room.
  EXPECT_EQ(flen_read_user_header(f, nullptr), 1024);
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 0u) << "a null buffer reads nothing";
  std::vector<uint8_t> back(1024);
  EXPECT_EQ(flen_read_user_header(f, back.data()), 1024);
  EXPECT_EQ(back, block);
  EXPECT_EQ(flen_close(f), 0);

  f = open_data(0x0002);
  EXPECT_EQ(flen_write_user_header(f, block.data()), -1);
  EXPECT_TRUE(recorded(101, 129));
  EXPECT_EQ(flen_close(f), 0);

  // An index file, made with a user header of 0 bytes, refuses both calls with 128, the
  // null-buffer query included.
  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  FlenFile *ix = flen_open("i.nx", 0x4001);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(flen_write_user_header(ix, block.data()), -1);
  EXPECT_TRUE(recorded(101, 128));
  EXPECT_EQ(flen_read_user_header(ix, nullptr), -1);
  EXPECT_TRUE(recorded(101, 128));
  EXPECT_EQ(flen_close(ix), 0);
}

TEST_F(FlenUnits, NumbersThatNameNoUnitAreRefused) {
  FlenFile *f = open_data();
  std::array<uint8_t, 12> unit{};
  // Record 0 and below would land in the user header or the header slot.
  for (int32_t n : {0, -1}) {
    EXPECT_EQ(flen_read(f, n, unit.data()), -1);
    EXPECT_TRUE(recorded(120, 20));
    EXPECT_EQ(flen_write(f, n, unit.data()), -1);
    EXPECT_TRUE(recorded(121, 20));
  }
  EXPECT_EQ(flen_close(f), 0);

  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  FlenFile *ix = flen_open("i.nx", 0x4001);
  std::vector<uint8_t> page(244);
  // The header area of ten 250-byte slots takes up bytes 0 to 2499, so none of these can name a
  // page; 2499 is the last such value.
  for (int32_t n : {0, 250, 2499}) {
    EXPECT_EQ(flen_write(ix, n, page.data()), -1) << n;
    EXPECT_TRUE(recorded(121, 20));
  }
  // The refusal comes before the status write, so the file stays clean.
  EXPECT_EQ(disk16("i.nx", FLEN_H_STATUS), 42u);
  EXPECT_EQ(flen_close(ix), 0);
}

struct UnitFault {
  const char *name;
  PlatOp op;
  PlatFaultKind kind;
  int routine;
  int code;
};

void PrintTo(const UnitFault &c, std::ostream *os) {
  *os << c.name;
}

class FlenUnitFaults : public FlenUnits, public ::testing::WithParamInterface<UnitFault> {};

// The first planned call of the operation fails inside a read or a write of
// record 1 (the file is clean, so a write is followed by a header write).
TEST_P(FlenUnitFaults, DirectTransfersReportTheirOwnCodes) {
  const UnitFault &c = GetParam();
  FlenFile *f = open_data();
  ASSERT_EQ(flen_allocate(f), 1);
  ASSERT_EQ(flen_write(f, 1, record('k').data()), 12);
  // Brings the status back to 42; without it the file would be at 38 and the write under test
  // would not be followed by a header write.
  ASSERT_EQ(flen_flush(f), 0);
  std::array<uint8_t, 12> unit{};
  // Armed after the preparation so that call 1 falls in the transfer under test and not in the
  // flush.
  plat_fault_on(c.op, 1, c.kind);
  if (c.op == PLAT_OP_READ) {
    EXPECT_EQ(flen_read(f, 1, unit.data()), -1);
  } else {
    EXPECT_EQ(flen_write(f, 1, record('m').data()), -1);
  }
  EXPECT_TRUE(recorded(c.routine, c.code));
  plat_fault_clear();
  EXPECT_EQ(flen_close(f), 0);
}

// Seek failures record 1 in both directions. A short read and a failed read share code 2, while a
// short write records 5; the routine, 120 or 121, tells reads from writes.
INSTANTIATE_TEST_SUITE_P(
    Codes, FlenUnitFaults,
    ::testing::Values(UnitFault{"SeekOnRead", PLAT_OP_READ, PLAT_FAULT_SEEK, 120, 1},
                      UnitFault{"ShortRead", PLAT_OP_READ, PLAT_FAULT_SHORT, 120, 2},
                      UnitFault{"FailedRead", PLAT_OP_READ, PLAT_FAULT_ERROR, 120, 2},
                      UnitFault{"SeekOnWrite", PLAT_OP_WRITE, PLAT_FAULT_SEEK, 121, 1},
                      UnitFault{"ShortWrite", PLAT_OP_WRITE, PLAT_FAULT_SHORT, 121, 5}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(FlenUnits, AFailedStatusWriteFailsTheChange) {
  FlenFile *f = open_data();
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_SHORT);  // the header write of the first change
  EXPECT_EQ(flen_allocate(f), -1);
  EXPECT_TRUE(recorded(115, 5));
  plat_fault_clear();
  EXPECT_EQ(hdr32(f, FLEN_H_IN_USE), 0u) << "a failed allocation hands out nothing";
  EXPECT_EQ(hdr32(f, FLEN_H_END_OFFSET), 250u + 1024u);
  // The same unit is offered on the retry, and the status write is attempted again, since the
  // first attempt did not count as done.
  EXPECT_EQ(flen_allocate(f), 1);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 38u);

  // A free whose status write fails has changed the unit on disk: the header
  // still goes out with the next flush.
  ASSERT_EQ(flen_flush(f), 0);
  // The free makes two writes: the freed image into the unit, then the header with 38. Failing the
  // second leaves unit 1 marked as freed while the head on disk is still 0.
  plat_fault_on(PLAT_OP_WRITE, 2, PLAT_FAULT_ERROR);
  EXPECT_EQ(flen_free(f, 1), -1);
  EXPECT_TRUE(recorded(115, 5));
  plat_fault_clear();
  EXPECT_EQ(disk32("d.dt", FLEN_H_FREE_HEAD), 0u);
  // The header copy must still count as changed here; otherwise the close would skip it and unit 1
  // would be in no chain on disk.
  EXPECT_EQ(flen_close(f), 0);
  EXPECT_EQ(disk32("d.dt", FLEN_H_FREE_HEAD), 1u);
  EXPECT_EQ(disk16("d.dt", FLEN_H_STATUS), 42u);
}

}  // namespace

namespace {

TEST_F(FlenUnits, HeaderFieldsFromTheCopyAndFromTheFile) {
  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  FlenFile *ix = flen_open("i.nx", 0x4001);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(flen_add_index(ix, 10, 0x81), 1);
  ASSERT_EQ(flen_flush(ix), 0);
  const std::vector<uint8_t> disk = testsupport::read_file("i.nx");
  FlenHeaderFields h{};
  flen_header_fields(ix, &h);
  EXPECT_EQ(h.magic, FLEN_MAGIC);
  EXPECT_EQ(h.header_area, 2500u);
  EXPECT_EQ(h.slots_used, 2u);
  EXPECT_EQ(h.end_offset, testsupport::get_u32(disk, FLEN_H_END_OFFSET));
  EXPECT_EQ(h.status, testsupport::get_u16(disk, FLEN_H_STATUS));
  EXPECT_EQ(h.slot_count, 10u);
  EXPECT_EQ(h.key_length, 9u);
  EXPECT_EQ(h.kind, 1u);
  EXPECT_EQ(h.update_count, testsupport::get_u16(disk, FLEN_H_UPDATE_COUNT));
  EXPECT_EQ(h.direction, 1);
  // Slot 1: its own fields, from its own 250 bytes.
  FlenHeaderFields s{};
  flen_header_fields(&ix[1], &s);
  EXPECT_EQ(s.key_length, 14u);  // with the 4-byte discriminator
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.kind, testsupport::get_u16(disk, FLEN_SLOT_SIZE + FLEN_H_KIND));
  EXPECT_EQ(s.order, testsupport::get_u16(disk, FLEN_SLOT_SIZE + FLEN_H_ORDER));
  EXPECT_EQ(s.record_length, testsupport::get_u16(disk, FLEN_SLOT_SIZE + FLEN_H_RECORD_LENGTH));
  FlenHeaderFields d{};
  // Reading through slot 1 must give that slot's key length of 14 and not the 9 of slot 0.
  ASSERT_EQ(flen_disk_header_fields(&ix[1], &d), 0);
  EXPECT_EQ(d.key_length, 14u);

  // A change in the copy reaches the file's fields only with a write.
  flen_set_serial_counter(ix, 77);
  flen_header_fields(ix, &h);
  ASSERT_EQ(flen_disk_header_fields(ix, &d), 0);
  EXPECT_EQ(h.serial, 77u);
  // No write has happened since the flush, so the file still holds the serial of the image read
  // earlier.
  EXPECT_EQ(d.serial, testsupport::get_u32(disk, FLEN_H_SERIAL));
  // A failed read leaves the fields as they were.
  for (PlatFaultKind kind : {PLAT_FAULT_SHORT, PLAT_FAULT_ERROR}) {
    FlenHeaderFields kept = d;
    // A recognisable value, so that fields overwritten by the failed read would show.
    kept.serial = 12345;
    plat_fault_on(PLAT_OP_READ, 1, kind);
    EXPECT_EQ(flen_disk_header_fields(ix, &kept), -1);
    EXPECT_EQ(kept.serial, 12345u);
  }
  plat_fault_clear();
  EXPECT_EQ(flen_close(ix), 0);

  EXPECT_EQ(flen_magic_matches(disk.data(), static_cast<uint32_t>(disk.size())), 1);
  // Three bytes cannot hold the 4-byte magic, so the length has to be checked before the
  // comparison.
  EXPECT_EQ(flen_magic_matches(disk.data(), 3), 0);
  const std::string text = "a text file";
  EXPECT_EQ(flen_magic_matches(text.data(), static_cast<uint32_t>(text.size())), 0);
}

}  // namespace
