// Paged files that were not left clean: every status but 42 opens in
// recovery mode, and a file marked damaged while open is never marked clean
// again (its flush is refused with 147, its close leaves 38).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "flen3_support.h"
#include "isam/flen3.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using namespace flen3test;

class FlenRecovery : public testsupport::InTempDir {};

TEST_F(FlenRecovery, EveryStatusButFortyTwoOpensInRecoveryMode) {
  ASSERT_EQ(flen_create("d.dt", 12, 6, 0, 1), 0);
  ASSERT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
  FlenFile *d = flen_open("d.dt", 0x4001);
  ASSERT_NE(d, nullptr);
  const std::array<uint8_t, 12> record{'r', 'e', 'c', 'o', 'r', 'd'};
  ASSERT_EQ(flen_allocate(d), 1);
  ASSERT_EQ(flen_write(d, 1, record.data()), 12);
  ASSERT_EQ(flen_close(d), 0);

  for (const char *path : {"d.dt", "i.nx"}) {
    for (const uint16_t status :
         std::initializer_list<uint16_t>{0, 1, 37, 38, 41, 43, 0x2A00, 0xFFFF}) {
      SCOPED_TRACE(std::string(path) + " status " + std::to_string(status));
      patch16(path, FLEN_H_STATUS, status);
      const auto before = file_bytes(path);
      clear_error();
      FlenFile *f = flen_open(path, 0x4001);
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(recorded(103, 142));
      EXPECT_EQ(f->mode, FLEN_MODE_RECOVERY | FLEN_MODE_READ_ONLY);
      if (std::string(path) == "d.dt") {
        std::array<uint8_t, 12> unit{};
        EXPECT_EQ(flen_read(f, 1, unit.data()), 12);
        EXPECT_EQ(unit, record);
        EXPECT_EQ(flen_allocate(f), -1) << "no change is taken";
      }
      EXPECT_EQ(flen_close(f), 0);
      EXPECT_EQ(file_bytes(path), before) << "nothing is written";
    }
    patch16(path, FLEN_H_STATUS, FLEN_STATUS_CLEAN);
    FlenFile *f = flen_open(path, 0x4001);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode, 0x4001) << path;
    EXPECT_EQ(flen_close(f), 0);
  }
}

// The B-tree and the database layer mark a file damaged when a change of
// theirs failed part way. The flush still writes what it holds, but with
// 38, and says so; the next open finds the file not closed cleanly.
TEST_F(FlenRecovery, ADamagedFileRefusesItsFlushWith147) {
  for (const char *path : {"d.dt", "i.nx"}) {
    SCOPED_TRACE(path);
    const bool data = std::string(path) == "d.dt";
    ASSERT_EQ(data ? flen_create(path, 12, 6, 0, 1) : flen_create(path, 9, 1, 0, 10), 0);
    FlenFile *f = flen_open(path, 0x4001);
    ASSERT_NE(f, nullptr);
    ASSERT_GT(flen_allocate(f), 0);
    ASSERT_EQ(flen_flush(f), 0);
    ASSERT_EQ(disk16(path, FLEN_H_STATUS), 42u);

    f->damaged = 1;
    clear_error();
    EXPECT_EQ(flen_flush(f), -1);
    EXPECT_TRUE(recorded(111, 147));
    EXPECT_EQ(disk16(path, FLEN_H_STATUS), 38u) << "the header went out, marked changed";
    clear_error();
    EXPECT_EQ(flen_flush(f), -1) << "and stays refused";
    EXPECT_TRUE(recorded(111, 147));

    EXPECT_EQ(flen_close(f), 0);
    EXPECT_EQ(disk16(path, FLEN_H_STATUS), 38u);
    clear_error();
    f = flen_open(path, 0x4001);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(recorded(103, 142));
    EXPECT_EQ(f->mode, FLEN_MODE_RECOVERY | FLEN_MODE_READ_ONLY);
    EXPECT_EQ(flen_close(f), 0);
  }
}

}  // namespace
