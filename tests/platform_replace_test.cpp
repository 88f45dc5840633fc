// The replace's new file must be on disk before it takes the old one's
// place: one that cannot be put there is not renamed at all.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

class PlatformReplace : public testsupport::InTempDir {};

// A FIFO takes no sync (fsync says EINVAL): the stand-in for a new file whose
// bytes the disk refused.
TEST_F(PlatformReplace, ANewFileThatCannotBePutOnDiskIsNotRenamed) {
  const std::vector<uint8_t> old = {'o', 'l', 'd', '!'};
  write_file("Opt.Dat", old);
  ASSERT_EQ(::mkfifo("opt.new", 0644), 0);
  EXPECT_EQ(plat_replace("OPT.NEW", "OPT.DAT"), -1);
  struct stat st;
  ASSERT_EQ(::stat("Opt.Dat", &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "the FIFO took the old file's place";
  EXPECT_EQ(read_file("Opt.Dat"), old);
  ASSERT_EQ(::stat("opt.new", &st), 0) << "the new file keeps its name";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
