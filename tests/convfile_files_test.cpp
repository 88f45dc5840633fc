// The files the converter leaves behind: the new NEWSTEXT files and the
// replaced option file take the permission bits (and, as root, the owner)
// of the files their data came from, whatever the umask; no create goes
// through a link planted at a name it makes; and a run that ends with
// status 0 synced the new files and the directory first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/news.h"
#include "support/old_news.h"
#include "support/platform_faults.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::read_text;
using testsupport::write_file;

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const char *const kExtensions[] = {".st", ".mp", ".nx"};

struct Converted {
  testsupport::Ended ended;
  std::string out, err, log;
  int syncs = -1;  // sync calls of a run that returned
};

// Runs the converter's steps in a child with the given umask; `before` runs
// in the child first (a fault plan, say). The syncs are counted from the
// start of the news conversion.
Converted convert(mode_t umask_bits, const std::function<void()> &before = {}) {
  Converted c;
  c.ended = testsupport::run_child(
      [&]() -> int {
        ::umask(umask_bits);
        testsupport::redirect_stdio("../out.txt", "../err.txt");
        con_init();
        if (!cv_check_names()) return CV_EXIT_REFUSED;
        cv_convert_options();
        plat_calls_reset();
        if (before) before();
        cv_convert_news();
        testsupport::write_text("../syncs.txt", std::to_string(plat_calls(PLAT_OP_SYNC)));
        return 0;
      },
      60000);
  c.out = read_text("../out.txt");
  c.err = read_text("../err.txt");
  c.log = read_text("database.err");
  const std::string syncs = read_text("../syncs.txt");
  if (!syncs.empty()) c.syncs = std::stoi(syncs);
  std::filesystem::remove("../syncs.txt");
  return c;
}

mode_t bits_of(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The old database and a long option file (so that it is replaced) in the
// directory `work` below the test's own, which stays free for the files
// that must not be touched.
class ConverterFiles : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir("work", 0755), 0);
    ASSERT_EQ(::chdir("work"), 0);
    testsupport::make_old_news({testsupport::old_news_record({"K1", 1, "", "One", "", 'N', "a"}),
                                testsupport::old_news_record({"K2", 2, "", "Two", "", 'N', "b"})});
    write_file("PAGEWIRE.OPT", std::vector<uint8_t>(200, 'x'));
  }
  std::string outside(const std::string &name) const { return dir_.file(name); }
};

// Modes of NEWSTEXT.st, .mp and .nx and of PAGEWIRE.OPT before the run.
struct Modes {
  const char *label;
  mode_t st, mp, nx, opt;
};

// Test names and failures show the label, not the bytes.
void PrintTo(const Modes &m, std::ostream *os) {
  *os << m.label;
}

class ConverterModes : public ConverterFiles,
                       public ::testing::WithParamInterface<std::tuple<Modes, mode_t>> {};

TEST_P(ConverterModes, NewFilesTakeTheirOldCounterpartsBits) {
  const auto [m, umask_bits] = GetParam();
  const mode_t old_bits[] = {m.st, m.mp, m.nx};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(::chmod((std::string("NEWSTEXT") + kExtensions[i]).c_str(), old_bits[i]), 0);
  }
  ASSERT_EQ(::chmod("PAGEWIRE.OPT", m.opt), 0);
  const Converted c = convert(umask_bits);
  ASSERT_EQ(c.ended.exit_status, 0) << c.err << c.log;
  EXPECT_EQ(read_file("PAGEWIRE.OPT").size(), 150u) << "the option file was replaced";
  EXPECT_EQ(bits_of("PAGEWIRE.OPT"), m.opt);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kExtensions[i]);
    EXPECT_EQ(bits_of(std::string("NEWSTEXT") + kExtensions[i]), old_bits[i]);
    EXPECT_EQ(bits_of(std::string("oldnews") + kExtensions[i]), old_bits[i]);
  }
  EXPECT_EQ(testsupport::records_in_key_order("NEWSTEXT").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Umasks, ConverterModes,
    ::testing::Combine(::testing::Values(Modes{"m0600", 0600, 0600, 0600, 0600},
                                         Modes{"m0640", 0640, 0640, 0640, 0640},
                                         Modes{"m0644", 0644, 0644, 0644, 0644},
                                         Modes{"m0664", 0664, 0664, 0664, 0664},
                                         Modes{"mixed", 0640, 0600, 0664, 0604}),
                       ::testing::Values(mode_t{0}, mode_t{077})),
    [](const auto &p) {
      return std::string(std::get<0>(p.param).label) + "_umask" +
             (std::get<1>(p.param) == 0 ? "000" : "077");
    });

// As root over the files of another user, the new files are that user's.
TEST_F(ConverterFiles, AsRootTheNewFilesKeepTheOldOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  for (const char *name : {"NEWSTEXT.st", "NEWSTEXT.mp", "NEWSTEXT.nx", "PAGEWIRE.OPT"}) {
    ASSERT_EQ(::chown(name, kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(name, 0600), 0);
  }
  const Converted c = convert(022);
  ASSERT_EQ(c.ended.exit_status, 0) << c.err << c.log;
  for (const char *name : {"NEWSTEXT.st", "NEWSTEXT.mp", "NEWSTEXT.nx", "PAGEWIRE.OPT"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::stat(name, &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A link at a name the conversion creates: the old database's renamed files
// are already there as oldnews (so the rename of that one file fails and
// leaves the link in place), and the link leads outside to a copy of the
// file. The create refuses it; the copy outside is not touched.
class ConverterLinks : public ConverterFiles, public ::testing::WithParamInterface<const char *> {};

TEST_P(ConverterLinks, ALinkAtANewDatabaseNameIsNotCreatedThrough) {
  const std::string ext = GetParam();
  const std::string target = outside("target" + ext);
  std::filesystem::copy_file("NEWSTEXT" + ext, target);
  ASSERT_EQ(::rename(("NEWSTEXT" + ext).c_str(), ("oldnews" + ext).c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), ("NEWSTEXT" + ext).c_str()), 0);
  const std::vector<uint8_t> before = read_file(target);

  const Converted c = convert(022);
  EXPECT_EQ(c.ended.exit_status, CV_EXIT_FATAL) << c.out << c.err;
  EXPECT_NE(c.log.find("Error Creating News Text V-File in module convfile, line 177"),
            std::string::npos)
      << c.log;
  EXPECT_EQ(read_file(target), before) << "the file the link leads to was changed";
  EXPECT_EQ(bits_of(target), 0644u);
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "out.txt", "target" + ext, "work"}))
      << "nothing new outside the directory";
}

INSTANTIATE_TEST_SUITE_P(Names, ConverterLinks, ::testing::Values(".st", ".mp", ".nx"),
                         [](const auto &p) { return std::string(p.param + 1); });

// A link at PAGEWIRE.OP$ (dangling, or leading to a file): the option file
// keeps its settings, the run says why, and nothing outside is made or
// changed.
TEST_F(ConverterFiles, ALinkAtTheNewOptionFileStopsItsReplacement) {
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "live");
    const std::string target = outside("options.target");
    std::filesystem::remove(target);
    if (!dangling) testsupport::write_text(target, "kept");
    std::filesystem::remove("PAGEWIRE.OP$");
    ASSERT_EQ(::symlink(target.c_str(), "PAGEWIRE.OP$"), 0);
    const Converted c = convert(022, [] { ::_exit(0); });
    EXPECT_NE(c.err.find("PAGEWIRE.OP$ is in the way (a link, or not a file); options not updated"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(read_file("PAGEWIRE.OPT"), std::vector<uint8_t>(200, 'x'));
    EXPECT_EQ(file_exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_text(target), "kept");
    }
  }
}

// A PAGEWIRE.OP$ left by a stopped run (a regular file, here more open
// than the option file) is overwritten, and what replaces PAGEWIRE.OPT has
// the option file's bits.
TEST_F(ConverterFiles, ALeftoverNewOptionFileIsOverwrittenWithTheOptionFilesBits) {
  testsupport::write_text("PAGEWIRE.OP$", "left by a stopped run");
  ASSERT_EQ(::chmod("PAGEWIRE.OP$", 0666), 0);
  ASSERT_EQ(::chmod("PAGEWIRE.OPT", 0600), 0);
  const Converted c = convert(0, [] { ::_exit(0); });
  EXPECT_EQ(c.ended.exit_status, 0) << c.err;
  EXPECT_FALSE(file_exists("PAGEWIRE.OP$"));
  EXPECT_EQ(read_file("PAGEWIRE.OPT").size(), 150u);
  EXPECT_EQ(bits_of("PAGEWIRE.OPT"), 0600u);
}

// A run that stops with database.err a dangling link: the line goes to
// standard error instead, and nothing is made where the link leads.
TEST_F(ConverterFiles, ADanglingLogLinkIsNotCreatedThrough) {
  const std::string target = outside("log.target");
  ASSERT_EQ(::symlink(target.c_str(), "database.err"), 0);
  const Converted c = convert(022, [] { plat_fault_on(PLAT_OP_SYNC, 1, PLAT_FAULT_ERROR); });
  EXPECT_EQ(c.ended.exit_status, CV_EXIT_FATAL);
  EXPECT_FALSE(file_exists(target));
  EXPECT_NE(c.err.find("database.err could not be written"), std::string::npos) << c.err;

  // A log that is there (through a link, too) is appended to as before.
  testsupport::write_text(target, "earlier\n");
  const Converted again = convert(022);
  EXPECT_EQ(again.ended.exit_status, CV_EXIT_FATAL) << "NEWSTEXT exists now: the create stops";
  EXPECT_EQ(read_text(target).rfind("earlier\nError Creating News Text V-File", 0), 0u)
      << read_text(target);
}

// The new files and the directory are synced once at the end, and a sync
// that fails ends the run with a fatal report instead of status 0.
TEST_F(ConverterFiles, TheEndSyncsTheNewFilesAndTheDirectory) {
  std::filesystem::copy(".", outside("start"));
  const Converted c = convert(022);
  ASSERT_EQ(c.ended.exit_status, 0) << c.err;
  EXPECT_EQ(c.syncs, 4) << "three files and the directory";

  for (uint32_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    for (const auto &e : std::filesystem::directory_iterator(".")) {
      std::filesystem::remove_all(e.path());
    }
    std::filesystem::copy(outside("start"), ".");
    const Converted failed =
        convert(022, [nth] { plat_fault_on(PLAT_OP_SYNC, nth, PLAT_FAULT_ERROR); });
    EXPECT_EQ(failed.ended.exit_status, CV_EXIT_FATAL);
    EXPECT_EQ(failed.log,
              "Error News Text V-File could not be put on disk in module convfile, line 243, "
              "error 5\n");
  }
}

}  // namespace
