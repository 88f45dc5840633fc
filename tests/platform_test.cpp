/*
 * Exercises the plat_* file calls against real files in a temporary directory: name lookup without
 * regard to case, reads and writes at an offset, rename, replace, delete and streams. The calls go
 * through one installed PlatIo table, which is state shared by the whole process, so a test that
 * installs another table saves the current one and puts it back. The table in use at the start of
 * a test is the fault plan's, which counts calls by kind and can make a chosen one fail. Counts
 * are reset, or a fault set, just before the calls they are meant to cover.
 */
#include "support/platform_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstring>
#include <vector>

#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::InTempDir;
using testsupport::read_file;
using testsupport::write_file;

class Platform : public InTempDir {};

TEST_F(Platform, NamesMatchWithoutRegardToCase) {
  write_file("NEWSTEXT.MP", {1, 2, 3});
  EXPECT_EQ(plat_exists("newstext.mp"), 1);
  EXPECT_EQ(plat_exists("NewsText.Mp"), 1);
  EXPECT_EQ(plat_exists("newstext.st"), 0);
  char out[64];
  // The resolved name is the spelling found on disk, not the one asked for.
  EXPECT_EQ(plat_resolve("newstext.mp", out, sizeof out), 1);
  EXPECT_STREQ(out, "NEWSTEXT.MP");
  int h = plat_open("newstext.mp");
  ASSERT_GE(h, 0);
  unsigned char buf[3];
  EXPECT_EQ(plat_read_at(h, 0, buf, 3), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(plat_close(h), 0);
}

// Both spellings exist at once and each is asked for in turn, so neither directory order nor a
// fixed preference for one case could satisfy both checks. This needs a file system that tells the
// two names apart.
TEST_F(Platform, ExactMatchWinsOverAnotherCase) {
  write_file("a.dat", {1});
  write_file("A.DAT", {2});
  char out[64];
  plat_resolve("A.DAT", out, sizeof out);
  EXPECT_STREQ(out, "A.DAT");
  plat_resolve("a.dat", out, sizeof out);
  EXPECT_STREQ(out, "a.dat");
}

TEST_F(Platform, CreateUsesTheNameAsGivenAndOpensReadWrite) {
  int h = plat_create("MixedCase.Bin");
  ASSERT_GE(h, 0);
  // Writing 3 bytes at offset 4 of an empty file leaves a gap that reads as zeros, so the size is
  // 4 + 3 = 7.
  EXPECT_EQ(plat_write_at(h, 4, "abc", 3), 3);
  EXPECT_EQ(plat_size(h), 7);
  EXPECT_EQ(plat_close(h), 0);
  EXPECT_TRUE(file_exists("MixedCase.Bin"));
  EXPECT_EQ(read_file("MixedCase.Bin"), (std::vector<uint8_t>{0, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST_F(Platform, ReadPastTheEndIsShort) {
  write_file("f", {1, 2, 3});
  int h = plat_open("f");
  unsigned char buf[8];
  // Of 3 bytes, only those at offsets 1 and 2 remain, so 8 asked for gives 2. A start beyond the
  // end gives 0, which is not an error code.
  EXPECT_EQ(plat_read_at(h, 1, buf, 8), 2);
  EXPECT_EQ(plat_read_at(h, 100, buf, 8), 0);
  plat_close(h);
}

TEST_F(Platform, RenameRefusesAnExistingTargetInAnyCase) {
  write_file("newstext.st", {1});
  write_file("OLDNEWS.ST", {2});
  // The target is looked up without regard to case as well. An exact comparison would miss
  // OLDNEWS.ST and leave two files whose names differ only in case.
  EXPECT_EQ(plat_rename("newstext.st", "oldnews.st"), -1);
  EXPECT_EQ(read_file("OLDNEWS.ST"), std::vector<uint8_t>{2});
  EXPECT_EQ(read_file("newstext.st"), std::vector<uint8_t>{1});
  EXPECT_EQ(plat_rename("missing", "other"), -1);
}

TEST_F(Platform, RenameFindsTheSourceInAnyCase) {
  write_file("NEWSTEXT.NX", {7});
  // Only the source name is matched to what is on disk; the new name is used as given.
  EXPECT_EQ(plat_rename("newstext.nx", "oldnews.nx"), 0);
  EXPECT_TRUE(file_exists("oldnews.nx"));
  EXPECT_FALSE(file_exists("NEWSTEXT.NX"));
}

TEST_F(Platform, DeleteResolvesTheName) {
  write_file("X.DT", {1});
  EXPECT_EQ(plat_delete("x.dt"), 0);
  EXPECT_FALSE(file_exists("X.DT"));
  EXPECT_EQ(plat_delete("x.dt"), -1);
}

TEST_F(Platform, FaultPlanFailsTheNthCallOfAKind) {
  write_file("f", {1, 2, 3, 4});
  int h = plat_open("f");
  unsigned char buf[4];
  // Counting starts when the plan is set: the first read is whole, the second gives 2 of its 4
  // bytes, and the third is whole again because the fault fires once.
  plat_fault_on(PLAT_OP_READ, 2, PLAT_FAULT_SHORT);
  EXPECT_EQ(plat_read_at(h, 0, buf, 4), 4);
  EXPECT_EQ(plat_read_at(h, 0, buf, 4), 2);
  EXPECT_EQ(plat_fault_fired(), 1);
  EXPECT_EQ(plat_read_at(h, 0, buf, 4), 4);
  // A write that fails to seek and one that fails to write return different codes, so callers can
  // tell them apart.
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_SEEK);
  EXPECT_EQ(plat_write_at(h, 0, buf, 4), PLAT_SEEK_FAILED);
  plat_fault_on(PLAT_OP_WRITE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_write_at(h, 0, buf, 4), PLAT_IO_ERROR);
  plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_close(h), -1);
  plat_fault_on(PLAT_OP_OPEN, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_open("f"), -1);
  plat_fault_on(PLAT_OP_RENAME, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_rename("f", "g"), -1);
  // An injected rename failure must leave the file under its old name.
  EXPECT_TRUE(file_exists("f"));
}

TEST_F(Platform, FaultPlanOnAnyCallAndCounters) {
  write_file("f", {1, 2});
  plat_calls_reset();
  int h = plat_open("f");
  unsigned char buf[2];
  plat_read_at(h, 0, buf, 2);
  EXPECT_EQ(plat_calls(PLAT_OP_OPEN), 1u);
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 1u);
  EXPECT_EQ(plat_calls_total(), 2u);
  // This plan counts calls of every kind together, from here on: the read is the first and passes,
  // the write is the second and fails.
  plat_fault_on_any(2, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_read_at(h, 0, buf, 2), 2);
  EXPECT_EQ(plat_write_at(h, 0, buf, 2), PLAT_IO_ERROR);
  plat_close(h);
}

// Every plat_* call reaches its own member of the installed table, the
// services that are not counted included; installing the table that was in
// use before puts it back.
TEST_F(Platform, AnInstalledTableCarriesEveryCall) {
  // Starting from a copy of the POSIX table keeps the version that installing requires. Each stub
  // returns its own number, so a call wired to the wrong member shows up as a wrong value.
  PlatIo t = *plat_io_posix();
  t.exists = [](const char *) { return 101; };
  t.create = [](const char *) { return 102; };
  t.open = [](const char *) { return 103; };
  t.open_read = [](const char *) { return 104; };
  t.open_reading = [](const char *) { return 105; };
  // The braced types fix the lambda's return type, which must match the member's exactly for the
  // conversion to a function pointer.
  t.read_at = [](int, uint32_t, void *, uint32_t) { return int32_t{106}; };
  t.write_at = [](int, uint32_t, const void *, uint32_t) { return int32_t{107}; };
  t.size = [](int) { return int64_t{108}; };
  t.truncate = [](int, uint32_t) { return 109; };
  t.close = [](int) { return 110; };
  t.remove = [](const char *) { return 111; };
  t.rename = [](const char *, const char *) { return 112; };
  t.replace = [](const char *, const char *) { return 113; };
  t.matches = [](const char *, char *, char *, size_t) { return 114; };
  t.resolve = [](const char *, char *, size_t) { return 115; };
  // This member returns a FILE pointer and cannot carry a number, so stderr serves as the marker
  // and is turned into 116 below.
  t.stream_open = [](const char *, const char *) { return stderr; };
  t.stream_read = [](void *, size_t, size_t, FILE *) { return size_t{117}; };
  t.stream_write = [](const void *, size_t, size_t, FILE *) { return size_t{118}; };
  t.stream_close = [](FILE *) { return 119; };
  t.create_new = [](const char *, unsigned) { return 120; };
  t.copy_attributes = [](int, const char *) { return 121; };
  t.sync_file = [](const char *) { return 122; };
  t.sync_directory = [](const char *) { return 123; };
  t.find_matches = [](const char *, PlatFoundFn, void *) { return 124; };
  t.make_directory = [](const char *, const char *) { return 125; };
  t.remove_directory = [](const char *) { return 126; };
  t.link = [](const char *, const char *) { return 127; };
  const PlatIo *before = plat_io_current();
  ASSERT_EQ(plat_io_install(&t), 0);
  EXPECT_EQ(plat_io_current(), &t);

  char a[8], b[8];
  unsigned char buf[2] = {0, 0};
  // The order here must follow the stubs' numbers, 101 to 127, as the check is by position. The
  // null pointers and made-up handles do no harm because the stubs ignore their arguments.
  const long long got[] = {plat_exists("f"),
                           plat_create("f"),
                           plat_open("f"),
                           plat_open_read("f"),
                           plat_open_reading("f"),
                           plat_read_at(1, 0, buf, 2),
                           plat_write_at(1, 0, buf, 2),
                           plat_size(1),
                           plat_truncate(1, 0),
                           plat_close(1),
                           plat_delete("f"),
                           plat_rename("f", "g"),
                           plat_replace("f", "g"),
                           plat_matches("f", a, b, sizeof a),
                           plat_resolve("f", a, sizeof a),
                           plat_stream_open("f", "rb") == stderr ? 116 : 0,
                           static_cast<long long>(plat_stream_read(buf, 1, 2, stderr)),
                           static_cast<long long>(plat_stream_write(buf, 1, 2, stderr)),
                           plat_stream_close(stderr),
                           plat_create_new("f", 0600),
                           plat_copy_attributes(1, "g"),
                           plat_sync_file("f"),
                           plat_sync_directory("f"),
                           plat_find_matches("f", nullptr, nullptr),
                           plat_make_directory("f", nullptr),
                           plat_remove_directory("f"),
                           plat_link("f", "g")};
  // Restored before any check on the results: the table is held by address and t is a local, and
  // the last two checks need real file calls.
  ASSERT_EQ(plat_io_install(before), 0);
  for (size_t i = 0; i < std::size(got); ++i) {
    EXPECT_EQ(got[i], static_cast<long long>(101 + i)) << "call " << i;
  }
  EXPECT_FALSE(file_exists("f")) << "no call reached the file system";
  EXPECT_EQ(plat_exists("f"), 0) << "the table in use before is back";
}

TEST_F(Platform, AnIncompleteTableIsRefused) {
  const PlatIo *before = plat_io_current();
  // Each of the two tables is wrong in one respect only, so each refusal has a single cause.
  PlatIo other_version = *plat_io_posix();
  other_version.version = PLAT_IO_VERSION + 1;
  PlatIo missing = *plat_io_posix();
  missing.stream_close = nullptr;
  EXPECT_EQ(plat_io_install(&other_version), -1);
  EXPECT_EQ(plat_io_install(&missing), -1);
  EXPECT_EQ(plat_io_current(), before);

  // Installing null selects the POSIX table.
  ASSERT_EQ(plat_io_install(nullptr), 0);
  EXPECT_EQ(plat_io_current(), plat_io_posix());
  ASSERT_EQ(plat_io_install(before), 0);
}

// The fault plan is a table over the default one, in place before the test
// starts; a close it fails still releases the handle.
TEST_F(Platform, FaultPlanWrapsTheDefaultTableAndAFailedCloseStillCloses) {
  EXPECT_NE(plat_io_current(), plat_io_posix());
  write_file("f", {1});
  const int h = plat_open("f");
  ASSERT_GE(h, 0);
  plat_fault_on(PLAT_OP_CLOSE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_close(h), -1);
  // Cleared so that EBADF can only come from fcntl, which shows that the descriptor is really
  // closed.
  errno = 0;
  EXPECT_EQ(::fcntl(h, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Platform, StreamsAppendInTextMode) {
  FILE *f = plat_stream_open("Database.err", "at");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat_stream_write("one\n", 1, 4, f), 4u);
  EXPECT_EQ(plat_stream_close(f), 0);
  // The second open uses another case and must append to the same file; a new file would leave
  // only the first line in Database.err.
  f = plat_stream_open("database.err", "at");
  ASSERT_NE(f, nullptr);
  plat_stream_write("two\n", 1, 4, f);
  plat_stream_close(f);
  auto bytes = read_file("Database.err");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "one\ntwo\n");
  EXPECT_EQ(plat_stream_open("missing", "rb"), nullptr);
}

}  // namespace

namespace {

TEST_F(Platform, MatchesCountsEveryNameEqualWithoutRegardToCase) {
  for (const char *name : {"news.mp", "NEWS.MP", "News.Mp", "news.st"}) write_file(name, {1});
  char first[32], second[32];
  // All three matches are counted though only two are handed back, the first two in byte order:
  // upper case sorts before lower, so NEWS.MP, then News.Mp.
  EXPECT_EQ(plat_matches("news.mp", first, second, sizeof first), 3);
  EXPECT_STREQ(first, "NEWS.MP");
  EXPECT_STREQ(second, "News.Mp");
  // The directory part stays in the result, and the second buffer becomes an empty string when
  // there is one match.
  EXPECT_EQ(plat_matches("./NEWS.ST", first, second, sizeof first), 1);
  EXPECT_STREQ(first, "./news.st");
  EXPECT_STREQ(second, "");
  EXPECT_EQ(plat_matches("news.nx", first, second, sizeof first), 0);
  // A directory that cannot be searched gives -1, distinct from 0 for no match.
  EXPECT_EQ(plat_matches("missing-dir/news.mp", first, second, sizeof first), -1);
}

// Replace puts the new file under the existing name in whatever case, with
// the permission bits of the file it replaces, and is a rename to the plan.
TEST_F(Platform, ReplaceTakesThePlaceOfTheFileInAnyCase) {
  write_file("opt.new", {'n', 'e', 'w'});
  write_file("Opt.Dat", {'o', 'l', 'd', '!'});
  // An unusual mode, so that finding it afterwards shows it was carried over from the old file and
  // is not a creation default.
  ASSERT_EQ(::chmod("Opt.Dat", 0604), 0);
  plat_calls_reset();
  EXPECT_EQ(plat_replace("OPT.NEW", "OPT.DAT"), 0);
  EXPECT_EQ(plat_calls(PLAT_OP_RENAME), 1u);
  EXPECT_EQ(read_file("Opt.Dat"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(file_exists("opt.new"));
  EXPECT_FALSE(file_exists("OPT.DAT"));
  struct stat st;
  ASSERT_EQ(::stat("Opt.Dat", &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  EXPECT_EQ(plat_replace("opt.new", "Opt.Dat"), -1) << "the source is gone";
  write_file("opt.new", {'x'});
  // The source exists this time, so the failure comes from the rename, and the old contents must
  // survive it.
  plat_fault_on(PLAT_OP_RENAME, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_replace("opt.new", "Opt.Dat"), -1);
  EXPECT_EQ(read_file("Opt.Dat"), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

}  // namespace
