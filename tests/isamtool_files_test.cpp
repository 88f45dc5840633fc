// The files recover and load leave: bits (and, as root, owners) from the
// originals or the input file whatever the umask; no create through a link
// at a name they make; the new files synced before they take the database's
// names and the directory after, and a failing sync told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "support/old_news.h"
#include "support/platform_faults.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::read_text;
using testsupport::write_text;

const char *const kExtensions[] = {".mp", ".st", ".nx"};

mode_t bits_of(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Modes {
  const char *label;
  mode_t mp, st, nx;
  mode_t of(size_t i) const { return i == 0 ? mp : i == 1 ? st : nx; }
};

// NOTES (variable-length, three files) in `work` below the test's folder,
// which stays free for the targets of links; umask restored after.
class ToolFiles : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir("work", 0755), 0);
    ASSERT_EQ(::chdir("work"), 0);
    make_notes(40, 7);
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  void set_modes(const Modes &m) {
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(::chmod((std::string("NOTES") + kExtensions[i]).c_str(), m.of(i)), 0);
    }
  }
  std::string outside(const std::string &name) const { return dir_.file(name); }
  mode_t old_umask_ = 0;
};

// Test names and failures show the label, not the bytes.
void PrintTo(const Modes &m, std::ostream *os) {
  *os << m.label;
}

class ToolModes : public ToolFiles,
                  public ::testing::WithParamInterface<std::tuple<Modes, mode_t>> {};

TEST_P(ToolModes, NewFilesTakeTheBitsOfTheFilesTheirDataCameFrom) {
  const auto [m, umask_bits] = GetParam();
  set_modes(m);
  ::umask(umask_bits);

  // --into: each new file from its original.
  Outcome r = tool({"recover", "NOTES", "--into", "COPY"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In place: the new files from the originals, the originals kept as they
  // were under their .bak names.
  r = tool({"recover", "NOTES"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kExtensions[i]);
    EXPECT_EQ(bits_of(std::string("COPY") + kExtensions[i]), m.of(i));
    EXPECT_EQ(bits_of(std::string("NOTES") + kExtensions[i]), m.of(i));
    EXPECT_EQ(bits_of(std::string("NOTES") + kExtensions[i] + ".bak"), m.of(i));
  }

  // load: every file from the input file.
  r = tool({"dump", "NOTES", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_text("notes.json", r.out);
  ASSERT_EQ(::chmod("notes.json", m.st), 0);
  r = tool({"load", "LOADED", "--from", "notes.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *ext : kExtensions) {
    EXPECT_EQ(bits_of(std::string("LOADED") + ext), m.st) << ext;
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, ToolModes,
                         ::testing::Combine(::testing::Values(Modes{"m0600", 0600, 0600, 0600},
                                                              Modes{"m0640", 0640, 0640, 0640},
                                                              Modes{"m0644", 0644, 0644, 0644},
                                                              Modes{"m0664", 0664, 0664, 0664},
                                                              Modes{"mixed", 0640, 0600, 0664}),
                                            ::testing::Values(mode_t{0}, mode_t{077})),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param).label) + "_umask" +
                                  (std::get<1>(p.param) == 0 ? "000" : "077");
                         });

// Input that is no file (standard input here) gives the umask's bits.
TEST_F(ToolFiles, LoadFromAPipeTakesTheUmask) {
  const Outcome d = tool({"dump", "NOTES", "-f", "json"});
  ASSERT_EQ(d.status, 0);
  write_text("notes.json", d.out);
  ASSERT_EQ(::chmod("notes.json", 0600), 0);
  ::umask(027);
  const std::string fifo = "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = testsupport::start_child([&]() -> int {
    write_text(fifo, d.out);
    return 0;
  });
  ASSERT_GT(writer, 0);
  const Outcome r = tool({"load", "PIPED", "--from", fifo});
  testsupport::wait_child(writer, 10000);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *ext : kExtensions) EXPECT_EQ(bits_of(std::string("PIPED") + ext), 0640u) << ext;
}

TEST_F(ToolFiles, AsRootTheResultsBelongToTheOwnerOfTheOriginals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  set_modes({"", 0600, 0600, 0600});
  for (const char *ext : kExtensions) {
    ASSERT_EQ(::chown((std::string("NOTES") + ext).c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(tool({"recover", "NOTES", "--into", "COPY"}).status, 0);
  ASSERT_EQ(tool({"recover", "NOTES"}).status, 0);
  const Outcome d = tool({"dump", "NOTES", "-f", "json"});
  write_text("notes.json", d.out);
  ASSERT_EQ(::chown("notes.json", 65534, 65534), 0);
  ASSERT_EQ(tool({"load", "LOADED", "--from", "notes.json"}).status, 0);
  for (const char *name : {"COPY", "NOTES", "LOADED"}) {
    for (const char *ext : kExtensions) {
      SCOPED_TRACE(std::string(name) + ext);
      struct stat st;
      ASSERT_EQ(::stat((std::string(name) + ext).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
}

// A link, dangling or leading to a file outside, at a name recover or load
// would make: the run stops and says why, and nothing outside is made or
// changed.
TEST_F(ToolFiles, ALinkAtANameTheToolMakesStopsIt) {
  struct Case {
    std::vector<std::string> args;
    const char *link;
    const char *says;
  };
  const Case cases[] = {
      {{"recover", "NOTES"}, "NOTES~.mp", "NOTES~ exists"},
      {{"recover", "NOTES"}, "NOTES~.nx", "NOTES~ exists"},
      {{"recover", "NOTES", "--into", "COPY"}, "COPY~.st", "COPY~ exists"},
      {{"recover", "NOTES"}, "NOTES.mp.bak", "backups exist already"},
      {{"recover", "NOTES", "--into", "COPY"}, "COPY.nx", "COPY exists already"},
      {{"load", "LOADED", "--from", "notes.json"}, "LOADED~.st", "LOADED~ exists"},
  };
  write_text("notes.json", tool({"dump", "NOTES", "-f", "json"}).out);
  const auto before = snapshot();
  for (const Case &c : cases) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(c.link) + (dangling ? " dangling" : " live"));
      const std::string target = outside("target");
      std::filesystem::remove(target);
      if (!dangling) write_text(target, "kept");
      ASSERT_EQ(::symlink(target.c_str(), c.link), 0);
      const Outcome r = tool(c.args);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(file_exists(target), !dangling);
      if (!dangling) {
        EXPECT_EQ(read_text(target), "kept");
      }
      ASSERT_EQ(::unlink(c.link), 0);
      EXPECT_TRUE(snapshot() == before) << "the database's own files changed";
    }
  }
}

// The clash file of recover: the bits of the data file its records came
// from; a link at its name stops the run, and --force replaces the link's
// name (never what it leads to) with a new file.
TEST_F(ToolFiles, TheClashFileTakesTheDataFilesBitsAndNoLinkIsFollowed) {
  make_parts(20, 12, false);
  // Record 7 takes record 3's unique key, so recover sets it aside.
  const uint32_t at = 250 + 1024;
  for (uint32_t i = 0; i < 10; ++i) {
    poke("PARTS.dt", at + 6 * 44 + 4 + i, peek("PARTS.dt", at + 2 * 44 + 4 + i, 1), 1);
  }
  ASSERT_EQ(::chmod("PARTS.dt", 0640), 0);
  ::umask(0);
  const std::string target = outside("clash.target");
  ASSERT_EQ(::symlink(target.c_str(), "PARTS.clash.json"), 0);
  Outcome r = tool({"recover", "PARTS"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("PARTS.clash.json exists already"), std::string::npos) << r.err;
  r = tool({"recover", "PARTS", "--force"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(file_exists(target)) << "made where the link led";
  EXPECT_EQ(bits_of("PARTS.clash.json"), 0640u);
  EXPECT_EQ(bits_of("PARTS.dt"), 0640u);
  EXPECT_NE(read_text("PARTS.clash.json").find("\"address\":7"), std::string::npos);
}

// recover and load sync their three new files before the swap and the
// directory after it; a sync that fails is an error with a sentence, and
// before the swap it leaves the database as it was.
TEST_F(ToolFiles, TheNewFilesAreSyncedBeforeTheSwapAndTheDirectoryAfter) {
  write_text("notes.json", tool({"dump", "NOTES", "-f", "json"}).out);
  const auto before = snapshot();
  const std::vector<std::vector<std::string>> runs = {
      {"recover", "NOTES"},
      {"recover", "NOTES", "--into", "COPY"},
      {"load", "LOADED", "--from", "notes.json"},
  };
  const auto restore = [&before] {
    for (const auto &e : std::filesystem::directory_iterator(".")) {
      std::filesystem::remove(e.path());
    }
    for (const auto &[name, bytes] : before) testsupport::write_file(name, bytes);
  };
  for (const auto &args : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    for (uint32_t nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(nth);
      plat_calls_reset();
      plat_fault_on(PLAT_OP_SYNC, nth, PLAT_FAULT_ERROR);
      const Outcome r = tool(args);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("cannot be put on disk"), std::string::npos) << r.err;
      if (nth <= 3) {
        EXPECT_TRUE(snapshot() == before) << "the files changed: " << r.err;
      } else {
        EXPECT_NE(r.err.find("a crash now may undo the renames"), std::string::npos) << r.err;
      }
      restore();
    }
    plat_calls_reset();
    const Outcome r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plat_calls(PLAT_OP_SYNC), 4u) << "three files, then the directory";
    restore();
  }
}

// news-restore after a conversion that made its new files and stopped:
// the new files go into aside-NUMBER (no more open than the folder), the
// old ones take their names back, and both folders are synced after the
// renames; a sync that fails is told.
TEST_F(ToolFiles, NewsRestoreSyncsBothFoldersAfterItsRenames) {
  const auto make_stopped_conversion = [] {
    ASSERT_EQ(::mkdir("news", 0750), 0);
    ASSERT_EQ(::chdir("news"), 0);
    testsupport::make_old_news({testsupport::old_news_record({"K1", 1, "", "T", "", 'N', "m"})});
    for (const char *ext : {".st", ".mp", ".nx"}) {
      ASSERT_EQ(
          ::rename((std::string("NEWSTEXT") + ext).c_str(), (std::string("oldnews") + ext).c_str()),
          0);
    }
    const int16_t key[] = {0, 9, 1, -1};
    ASSERT_EQ(isam_create_var("NEWSTEXT", key, 102, 3331, 25), 0);
    ASSERT_EQ(::chdir(".."), 0);
  };
  ::umask(0);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a failing sync" : "sound");
    std::filesystem::remove_all("news");
    make_stopped_conversion();
    plat_calls_reset();
    if (fail) plat_fault_on(PLAT_OP_SYNC, 1, PLAT_FAULT_ERROR);
    const Outcome r = tool({"news-restore", "news"});
    if (fail) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("cannot be put on disk"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(plat_calls(PLAT_OP_SYNC), 2u) << "the folder and aside-NUMBER";
    int asides = 0;
    for (const auto &e : std::filesystem::directory_iterator("news")) {
      if (e.path().filename().string().rfind("aside-", 0) != 0) continue;
      ++asides;
      EXPECT_EQ(bits_of(e.path().string()), 0750u) << "no more open than its folder";
    }
    EXPECT_EQ(asides, 1);
  }
}

}  // namespace
}  // namespace isamtool_test
