// Held writes: what a held handle reads, its size, and the file a
// write-back leaves, against the same writes made at once.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using testsupport::InTempDir;
using testsupport::read_file;
using testsupport::write_file;

class PlatformHeld : public InTempDir {};

// Offsets of the writes that reach the table below, in order.
std::vector<uint32_t> written;
const PlatIo *below = nullptr;

int32_t recording_write(int handle, uint32_t offset, const void *buffer, uint32_t count) {
  written.push_back(offset);
  return below->write_at(handle, offset, buffer, count);
}

// Random writes (some past the end, leaving holes), the same on both files;
// the held handle's reads and size must match the plain one's all along.
TEST_F(PlatformHeld, ReadsAndWriteBacksMatchWritesMadeAtOnce) {
  std::vector<uint8_t> start(10000);
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i * 7);
  write_file("plain", start);
  write_file("held", start);
  const int plain = plat_open("plain");
  const int held = plat_open("held");
  ASSERT_GE(plain, 0);
  ASSERT_GE(held, 0);
  ASSERT_EQ(plat_hold_writes(held, 64 * 1024), 0);  // some write-backs on the way
  std::minstd_rand random(7);
  std::vector<uint8_t> data(9000), a(12000), b(12000);
  for (int step = 0; step < 2000; ++step) {
    const auto offset = static_cast<uint32_t>(random() % 300000);
    const auto count = static_cast<uint32_t>(random() % data.size());
    for (uint32_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(random());
    ASSERT_EQ(plat_write_at(plain, offset, data.data(), count), static_cast<int32_t>(count));
    ASSERT_EQ(plat_write_at(held, offset, data.data(), count), static_cast<int32_t>(count));
    const auto at = static_cast<uint32_t>(random() % 310000);
    const auto want = static_cast<uint32_t>(random() % a.size());
    const int32_t got = plat_read_at(plain, at, a.data(), want);
    ASSERT_EQ(plat_read_at(held, at, b.data(), want), got) << "step " << step;
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + std::max(got, 0), b.begin())) << step;
    ASSERT_EQ(plat_size(held), plat_size(plain));
  }
  // Nothing held may lie past a 32-bit offset.
  EXPECT_EQ(plat_write_at(held, 0xFFFFFFF0u, data.data(), 32), PLAT_SEEK_FAILED);
  ASSERT_EQ(plat_close(plain), 0);
  ASSERT_EQ(plat_close(held), 0);
  EXPECT_TRUE(read_file("plain") == read_file("held"));
}

TEST_F(PlatformHeld, NothingReachesTheFileUntilAWriteBackInFileOrderHeaderLast) {
  write_file("f", std::vector<uint8_t>(100, 1));
  const int fd = plat_open("f");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_hold_writes(fd, 1 << 20), 0);
  const uint8_t bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  for (uint32_t offset : {40000u, 0u, 8192u, 12288u, 4096u, 90u}) {
    ASSERT_EQ(plat_write_at(fd, offset, bytes, sizeof bytes), 8);
  }
  EXPECT_EQ(read_file("f"), std::vector<uint8_t>(100, 1));
  EXPECT_EQ(plat_size(fd), 40008);

  PlatIo recorder = *plat_io_current();
  below = plat_io_current();
  recorder.write_at = recording_write;
  ASSERT_EQ(plat_io_install(&recorder), 0);
  written.clear();
  EXPECT_EQ(plat_write_held(fd), 0);
  ASSERT_EQ(plat_io_install(below), 0);
  // Pages 1 to 3 in one transfer, page 9, then page 0.
  EXPECT_EQ(written, (std::vector<uint32_t>{4096, 36864, 0}));
  const std::vector<uint8_t> file = read_file("f");
  ASSERT_EQ(file.size(), 40008u);
  EXPECT_EQ(file[0], 9);
  EXPECT_EQ(file[95], 9);
  EXPECT_EQ(file[97], 9);  // 90..97 written, 98 and 99 as they were
  EXPECT_EQ(file[98], 1);
  EXPECT_EQ(file[100], 0);  // the hole
  EXPECT_EQ(file[12295], 9);
  EXPECT_EQ(file[40007], 9);
  EXPECT_EQ(plat_close(fd), 0);
}

TEST_F(PlatformHeld, AFailedWriteBackFailsAndKeepsThePages) {
  write_file("f", {});
  const int fd = plat_open("f");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_hold_writes(fd, 1 << 20), 0);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(plat_write_at(fd, 5000, bytes, 4), 4);
  PlatIo failing = *plat_io_current();
  below = plat_io_current();
  failing.write_at = [](int, uint32_t, const void *, uint32_t) { return int32_t{PLAT_IO_ERROR}; };
  ASSERT_EQ(plat_io_install(&failing), 0);
  EXPECT_EQ(plat_write_held(fd), -1);
  ASSERT_EQ(plat_io_install(below), 0);
  EXPECT_EQ(plat_write_held(fd), 0);
  EXPECT_EQ(plat_close(fd), 0);
  const std::vector<uint8_t> file = read_file("f");
  ASSERT_EQ(file.size(), 5004u);
  EXPECT_EQ(file[5003], 4);
}

}  // namespace
