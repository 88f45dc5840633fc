// Reads served from a mapping of the file must always say what the file
// says: after our own writes and truncations through any handle, after a
// create that empties a file still held open, and after another party cuts
// the file short under us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/views.h"
#include "support/tempdir.h"

namespace {

using testsupport::InTempDir;
using testsupport::write_file;

class PlatformViews : public InTempDir {
 protected:
  // What the kernel says the file holds, read with a descriptor of our own.
  static std::vector<unsigned char> truth(int fd, uint32_t offset, uint32_t count) {
    std::vector<unsigned char> out(count);
    const ssize_t n = ::pread(fd, out.data(), count, offset);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static std::vector<unsigned char> via(int handle, uint32_t offset, uint32_t count) {
    std::vector<unsigned char> out(count);
    const int32_t n = plat_read_at(handle, offset, out.data(), count);
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static bool mapped(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.size() > name.size() &&
          line.compare(line.size() - name.size(), name.size(), name) == 0 &&
          line[line.size() - name.size() - 1] == '/')
        return true;
    return false;
  }
};

// Two handles of one file, written, cut and grown through either (past the
// first mapping's reach, so that views are mapped again), and emptied by a
// create: every read through both agrees with the file.
TEST_F(PlatformViews, ReadsAgreeWithTheFileThroughEveryChange) {
  write_file("data.bin", std::vector<uint8_t>(5000, 0x5a));
  int h[2] = {plat_open("data.bin"), plat_open_read("data.bin")};
  const int raw = ::open("data.bin", O_RDONLY);
  ASSERT_GE(h[0], 0);
  ASSERT_GE(h[1], 0);
  ASSERT_GE(raw, 0);
  std::mt19937 rng(18);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  constexpr uint32_t kReach = 5u << 20;
  std::vector<unsigned char> bytes(70000);
  for (int step = 0; step < 600; ++step) {
    // Mostly near the start, at times far out, and often just short of the
    // end, where a view that missed a cut still shows a tail of the page.
    auto anywhere = [&] { return below(4) == 0 ? below(kReach) : below(80000); };
    const auto end = static_cast<uint32_t>(::lseek(raw, 0, SEEK_END));
    const uint32_t at =
        below(3) == 0 && end > 0 ? end - 1 - below(std::min(end, 300u)) : anywhere();
    const uint32_t count = 1 + below(below(2) == 0 ? 500 : static_cast<uint32_t>(bytes.size()));
    const int choice = static_cast<int>(below(20));
    if (choice < 8) {
      for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(rng());
      ASSERT_EQ(plat_write_at(h[0], at, bytes.data(), count), static_cast<int32_t>(count));
    } else if (choice == 8) {
      ASSERT_EQ(plat_truncate(h[0], anywhere()), 0);
    } else if (choice == 9) {
      // Emptied and written again by a create of the same name, as a
      // conversion does with a file it makes anew.
      const int c = plat_create("DATA.BIN");
      ASSERT_GE(c, 0);
      ASSERT_EQ(plat_write_at(c, 0, bytes.data(), count), static_cast<int32_t>(count));
      ASSERT_EQ(plat_close(c), 0);
    } else {
      const int which = static_cast<int>(below(2));
      const auto got = via(h[which], at, count);
      const auto want = truth(raw, at, count);
      ASSERT_TRUE(got == want) << "step " << step << ", handle " << which << ", " << count << " at "
                               << at << ": " << got.size() << " bytes read, " << want.size()
                               << " in the file";
    }
  }
  ::close(raw);
  EXPECT_EQ(plat_close(h[0]), 0);
  EXPECT_EQ(plat_close(h[1]), 0);
}

// A file cut short by someone else while we read it: the reads past its new
// end come out short, as reads of the file, and the handle stays usable.
TEST_F(PlatformViews, AFileCutShortUnderUsReadsShortInsteadOfCrashing) {
  std::vector<uint8_t> content(64 * 1024);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  write_file("held.dat", content);
  const int h = plat_open_read("held.dat");
  ASSERT_GE(h, 0);
  unsigned char buf[100];
  ASSERT_EQ(plat_read_at(h, 40000, buf, sizeof buf), 100);
  EXPECT_EQ(std::memcmp(buf, content.data() + 40000, sizeof buf), 0);

  const int other = ::open("held.dat", O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ftruncate(other, 100), 0);
  EXPECT_EQ(plat_read_at(h, 40000, buf, sizeof buf), 0);
  EXPECT_EQ(plat_read_at(h, 50, buf, sizeof buf), 50);
  EXPECT_EQ(std::memcmp(buf, content.data() + 50, 50), 0);

  // Grown again by the other party: the handle reads what it wrote.
  ASSERT_EQ(::pwrite(other, "grown", 5, 30000), 5);
  ASSERT_EQ(plat_read_at(h, 30000, buf, 5), 5);
  EXPECT_EQ(std::memcmp(buf, "grown", 5), 0);
  ::close(other);
  EXPECT_EQ(plat_close(h), 0);
}

// A SIGBUS that has nothing to do with our reads still reaches the handler
// the program had in place.
int foreign_buses = 0;
void count_bus(int) {
  ++foreign_buses;
}

TEST_F(PlatformViews, AnotherSigbusStillReachesTheProgramsHandler) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = count_bus;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &sa, nullptr), 0);
  write_file("f", {1, 2, 3});
  const int h = plat_open("f");
  unsigned char buf[3];
  ASSERT_EQ(plat_read_at(h, 0, buf, 3), 3);
  ::raise(SIGBUS);
  EXPECT_EQ(foreign_buses, 1);
  plat_close(h);
}

// A mapping lasts as long as its handle, and a handle number used again
// reads its own file, not the one it stood for before.
TEST_F(PlatformViews, AHandleNumberUsedAgainReadsItsOwnFile) {
  write_file("first.dat", {1, 1, 1, 1});
  write_file("second.dat", {2, 2});
  const int a = plat_open("first.dat");
  ASSERT_EQ(via(a, 0, 4), (std::vector<unsigned char>{1, 1, 1, 1}));
  EXPECT_TRUE(mapped("first.dat"));
  ASSERT_EQ(plat_close(a), 0);
  EXPECT_FALSE(mapped("first.dat"));
  const int b = plat_open("second.dat");
  ASSERT_EQ(b, a) << "the number is used again";
  EXPECT_EQ(via(b, 0, 4), (std::vector<unsigned char>{2, 2}));
  plat_close(b);
}

// Our own writes keep the view's size in step, so that what they add is
// read from the mapping and not with pread: a write inside the known size
// leaves it, one past it raises it; before the first read there is no
// view, and a write notes nothing.
TEST_F(PlatformViews, OwnWritesPastTheEndAreReadFromTheMapping) {
  write_file("grow.dat", std::vector<uint8_t>(100, 7));
  const int h = plat_open("grow.dat");
  ASSERT_GE(h, 0);
  const unsigned char b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(plat_write_at(h, 100, b, 10), 10);
  EXPECT_EQ(platform::view_known_size(h), 0u) << "no view before the first read";
  ASSERT_EQ(via(h, 0, 4).size(), 4u);
  EXPECT_EQ(platform::view_known_size(h), 110u) << "the file's size when it was mapped";
  const struct {
    uint32_t at, count;
    uint64_t known;
  } writes[] = {{20, 10, 110}, {105, 5, 110}, {105, 10, 115}, {200, 10, 210}, {0, 1, 210}};
  for (const auto &w : writes) {
    ASSERT_EQ(plat_write_at(h, w.at, b, w.count), static_cast<int32_t>(w.count));
    EXPECT_EQ(platform::view_known_size(h), w.known) << w.at << "+" << w.count;
  }
  EXPECT_EQ(via(h, 200, 10), std::vector<unsigned char>(b, b + 10));
  plat_close(h);
}

// The hints never start a view or reach past the known size: before the
// first read a peek gives nothing, after it the bytes of the file below its
// end and nothing at or past it, and nothing at all while another table of
// operations is in use (its handles need not be ours). A prefetch of any
// range, a far one included, changes none of that.
TEST_F(PlatformViews, HintsLookOnlyAtAViewAlreadyMade) {
  // The tests' own table of operations is set aside: the hints serve only
  // the POSIX one.
  const PlatIo *tests_table = plat_io_current();
  ASSERT_EQ(plat_io_install(nullptr), 0);
  std::vector<uint8_t> content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  write_file("hint.dat", content);
  const int h = plat_open("hint.dat");
  ASSERT_GE(h, 0);
  unsigned char got[8] = {};
  EXPECT_EQ(plat_peek(h, 0, got, 8), 0) << "no view before the first read";
  plat_prefetch(h, 0, 3000);
  EXPECT_EQ(platform::view_known_size(h), 0u);
  ASSERT_EQ(via(h, 0, 1).size(), 1u);
  const struct {
    uint32_t at, count;
    bool given;
  } peeks[] = {{0, 8, true},     {2992, 8, true},         {2993, 8, false},
               {3000, 1, false}, {0xFFFFFFF8u, 8, false}, {100, 0, false}};
  for (const auto &p : peeks) {
    plat_prefetch(h, p.at, p.count);
    std::memset(got, 0xEE, sizeof got);
    EXPECT_EQ(plat_peek(h, p.at, got, p.count), p.given ? 1 : 0) << p.at << "+" << p.count;
    if (p.given) {
      EXPECT_EQ(std::memcmp(got, content.data() + p.at, p.count), 0) << p.at;
    }
  }
  EXPECT_EQ(platform::view_known_size(h), 3000u);

  PlatIo other = *plat_io_posix();
  ASSERT_EQ(plat_io_install(&other), 0);
  EXPECT_EQ(plat_peek(h, 0, got, 8), 0) << "another table's handles are not looked at";
  ASSERT_EQ(plat_io_install(nullptr), 0);
  EXPECT_EQ(plat_peek(h, 0, got, 8), 1);
  plat_close(h);
  EXPECT_EQ(plat_peek(h, 0, got, 8), 0) << "a closed handle has no view";
  plat_io_install(tests_table);
}

}  // namespace
