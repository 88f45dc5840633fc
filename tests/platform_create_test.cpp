// Creates that must not reach another file: no link at the name is followed
// or emptied; the create rule makes files new with the bits (and as root the
// owner) of the file each takes after; the syncs; writing streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::read_text;
using testsupport::write_text;

mode_t bits_of(const char *path) {
  struct stat st;
  return ::lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// The test's directory holds `work`, where the files are made, and the
// targets of the links, outside it.
class PlatformCreate : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir("work", 0755), 0);
    ASSERT_EQ(::chdir("work"), 0);
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    plat_create_plain();
    ::umask(old_umask_);
  }
  std::string outside(const std::string &name) const { return dir_.file(name); }
  mode_t old_umask_ = 0;
};

// Something at the name that is not a regular file of one name: neither
// create opens it, and nothing it leads to is made or emptied.
TEST_F(PlatformCreate, NoCreateGoesThroughWhatIsAtTheName) {
  struct Case {
    const char *what;
    void (*plant)(const std::string &target);
  };
  const Case cases[] = {
      {"dangling link", [](const std::string &t) { ASSERT_EQ(::symlink(t.c_str(), "f.mp"), 0); }},
      {"live link",
       [](const std::string &t) {
         write_text(t, "kept");
         ASSERT_EQ(::symlink(t.c_str(), "f.mp"), 0);
       }},
      {"hard link",
       [](const std::string &t) {
         write_text(t, "kept");
         ASSERT_EQ(::link(t.c_str(), "f.mp"), 0);
       }},
      {"FIFO", [](const std::string &) { ASSERT_EQ(::mkfifo("f.mp", 0600), 0); }},
  };
  for (const Case &c : cases) {
    for (const bool under_rule : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (under_rule ? ", under the rule" : ", plain"));
      const std::string target = outside("target");
      std::filesystem::remove(target);
      std::filesystem::remove("f.mp");
      c.plant(target);
      if (under_rule) plat_create_new_like(nullptr, nullptr);
      EXPECT_EQ(plat_create("f.mp"), -1);
      plat_create_plain();
      if (std::string(c.what) == "dangling link") {
        EXPECT_FALSE(file_exists(target)) << "a file was made where the link leads";
      } else if (std::string(c.what) != "FIFO") {
        EXPECT_EQ(read_text(target), "kept");
      }
    }
  }
  // A regular file of one name is emptied by the plain create, refused by
  // the rule.
  write_text("g.mp", "old");
  plat_create_new_like(nullptr, nullptr);
  EXPECT_EQ(plat_create("g.mp"), -1);
  EXPECT_EQ(plat_create("G.MP"), -1) << "an existing file in another case counts";
  plat_create_plain();
  const int h = plat_create("g.mp");
  ASSERT_GE(h, 0);
  EXPECT_EQ(plat_close(h), 0);
  EXPECT_EQ(read_text("g.mp"), "");
}

// What create_new is asked for, seen by a table over the one in use.
struct Seen {
  static inline const PlatIo *below = nullptr;
  static inline std::vector<unsigned> modes;
  static int create_new(const char *path, unsigned mode) {
    modes.push_back(mode);
    return below->create_new(path, mode);
  }
};

TEST_F(PlatformCreate, TheRuleGivesEachNewFileTheBitsOfWhatItTakesAfter) {
  write_text("OLD.MP", "m");
  write_text("old.st", "s");
  write_text("input", "i");
  ASSERT_EQ(::chmod("OLD.MP", 0640), 0);
  ASSERT_EQ(::chmod("old.st", 0604), 0);
  ASSERT_EQ(::chmod("input", 0660), 0);
  PlatIo table = *plat_io_current();
  Seen::below = plat_io_current();
  table.create_new = Seen::create_new;
  ASSERT_EQ(plat_io_install(&table), 0);

  struct Case {
    const char *stem, *file, *name;
    mode_t bits;
  };
  const Case cases[] = {
      {"old", "input", "new.mp", 0640},  // its counterpart, found in another case
      {"old", "input", "new.st", 0604},  // its own counterpart
      {"old", "input", "new.nx", 0660},  // no counterpart: the file named
      {"old", nullptr, "new.dt", 0666},  // neither: the umask's (here none)
      {nullptr, "input", "new.json", 0660}, {"old", "missing", "noext", 0666},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Seen::modes.clear();
    plat_create_new_like(c.stem, c.file);
    const int h = plat_create(c.name);
    plat_create_plain();
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat_close(h), 0);
    EXPECT_EQ(bits_of(c.name), c.bits);
    // A file that takes after another is made with no bits at all first.
    EXPECT_EQ(Seen::modes, std::vector<unsigned>{c.bits == 0666 ? 0666u : 0u});
  }
  ASSERT_EQ(plat_io_install(Seen::below), 0);

  // Bits are never set-id or sticky; the owner keeps read and write.
  ASSERT_EQ(::chmod("input", 04440), 0);
  plat_create_new_like(nullptr, "input");
  const int h = plat_create("locked");
  ASSERT_GE(h, 0);
  plat_close(h);
  EXPECT_EQ(bits_of("locked"), 0640u);

  // Attributes that cannot be given: no file is left.
  plat_fault_on(PLAT_OP_ATTRIBUTES, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_create("unmade"), -1);
  EXPECT_FALSE(file_exists("unmade"));
}

TEST_F(PlatformCreate, AsRootANewFileGetsTheOwnerOfItsSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  write_text("source", "s");
  ASSERT_EQ(::chown("source", 65534, 65534), 0);
  ASSERT_EQ(::chmod("source", 0600), 0);
  plat_create_new_like(nullptr, "source");
  const int h = plat_create("made");
  ASSERT_GE(h, 0);
  EXPECT_EQ(plat_write_at(h, 0, "x", 1), 1) << "the handle writes after the change of owner";
  plat_close(h);
  struct stat st;
  ASSERT_EQ(::stat("made", &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PlatformCreate, SyncsAreCountedAndTellAFailure) {
  write_text("f", "x");
  plat_calls_reset();
  EXPECT_EQ(plat_sync_file("F"), 0) << "found in any case";
  EXPECT_EQ(plat_sync_directory("f"), 0);
  EXPECT_EQ(plat_sync_file("missing"), -1);
  EXPECT_EQ(plat_sync_directory("no-such-folder/f"), -1);
  EXPECT_EQ(plat_calls(PLAT_OP_SYNC), 4u);
  plat_fault_on(PLAT_OP_SYNC, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_sync_file("f"), -1);
}

// A stream that writes appends to a file that is there, through a link
// too, as before; but it makes no new file where a dangling link leads,
// and "w" empties nothing through a link.
TEST_F(PlatformCreate, WritingStreamsMakeNoFileThroughALink) {
  const std::string target = outside("log");
  ASSERT_EQ(::symlink(target.c_str(), "database.err"), 0);
  EXPECT_EQ(plat_stream_open("database.err", "at"), nullptr);
  EXPECT_EQ(plat_stream_open("database.err", "wb"), nullptr);
  EXPECT_FALSE(file_exists(target));

  write_text(target, "one\n");
  FILE *s = plat_stream_open("database.err", "at");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat_stream_write("two\n", 1, 4, s), 4u);
  EXPECT_EQ(plat_stream_close(s), 0);
  EXPECT_EQ(read_text(target), "one\ntwo\n");
  EXPECT_EQ(plat_stream_open("database.err", "wb"), nullptr);
  EXPECT_EQ(read_text(target), "one\ntwo\n");

  s = plat_stream_open("new.err", "at");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat_stream_close(s), 0);
  EXPECT_EQ(bits_of("new.err"), 0666u) << "the umask's bits, here none";
}

}  // namespace

namespace {

// A listing names every entry that matches in any letter case, in byte
// order, each with its kind; a folder that is not there holds none.
TEST_F(PlatformCreate, ListingsFindEveryMatchWithItsKind) {
  write_text("news.mp", "x");
  write_text("NEWS.MP", "x");
  ASSERT_EQ(::mkdir("News.Mp", 0755), 0);
  ASSERT_EQ(::symlink("news.mp", "nEws.mp"), 0);
  ASSERT_EQ(::symlink("nowhere", "newS.mp"), 0);
  std::vector<std::pair<std::string, int>> seen;
  const auto found = [](void *c, const char *path, int kind) {
    static_cast<std::vector<std::pair<std::string, int>> *>(c)->emplace_back(path, kind);
  };
  plat_calls_reset();
  EXPECT_EQ(plat_find_matches("./news.MP", found, &seen), 5);
  const std::vector<std::pair<std::string, int>> want = {{"./NEWS.MP", PLAT_ENTRY_FILE},
                                                         {"./News.Mp", PLAT_ENTRY_OTHER},
                                                         {"./nEws.mp", PLAT_ENTRY_FILE},
                                                         {"./newS.mp", PLAT_ENTRY_OTHER},
                                                         {"./news.mp", PLAT_ENTRY_FILE}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(plat_find_matches("news.st", found, &seen), 0);
  EXPECT_EQ(plat_find_matches("no-such-folder/news.mp", found, &seen), 0);
  EXPECT_EQ(plat_calls(PLAT_OP_LIST), 3u);
  seen.clear();
  plat_fault_on(PLAT_OP_LIST, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_find_matches("news.mp", found, &seen), -1);
  EXPECT_TRUE(seen.empty()) << "a failed listing finds nothing";
}

TEST_F(PlatformCreate, FoldersAreMadeNewWithTheBitsOfAnotherAndLinksGiveSecondNames) {
  ASSERT_EQ(::mkdir("like", 0750), 0);
  ASSERT_EQ(::chmod("like", 0750), 0);
  EXPECT_EQ(plat_make_directory("made", "like"), 0);
  EXPECT_EQ(bits_of("made"), 0750u);
  EXPECT_EQ(plat_make_directory("own", nullptr), 0);
  EXPECT_EQ(bits_of("own"), 0700u);
  EXPECT_EQ(plat_make_directory("made", "like"), -1) << "an existing folder";
  ASSERT_EQ(::symlink("elsewhere", "link"), 0);
  EXPECT_EQ(plat_make_directory("link", nullptr), -1) << "a link at the name";
  EXPECT_FALSE(std::filesystem::exists("elsewhere"));
  EXPECT_EQ(plat_make_directory("nolike", "missing"), -1);
  EXPECT_FALSE(std::filesystem::exists("nolike"));

  write_text("file", "bytes");
  ASSERT_EQ(::symlink("file", "to-file"), 0);
  EXPECT_EQ(plat_link("to-file", "made/second"), 0);
  EXPECT_EQ(read_text("made/second"), "bytes");
  struct stat st;
  ASSERT_EQ(::lstat("made/second", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at `from` was followed";
  EXPECT_EQ(plat_link("file", "made/second"), -1) << "the second name exists";

  EXPECT_EQ(plat_remove_directory("made"), -1) << "not empty";
  EXPECT_EQ(plat_delete("made/second"), 0);
  EXPECT_EQ(plat_remove_directory("made"), 0);
  EXPECT_FALSE(std::filesystem::exists("made"));

  plat_calls_reset();
  plat_fault_on(PLAT_OP_FOLDER, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_make_directory("unmade", nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists("unmade"));
  plat_fault_on(PLAT_OP_FOLDER, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_remove_directory("own"), -1);
  EXPECT_TRUE(std::filesystem::exists("own"));
  plat_fault_on(PLAT_OP_CREATE, 1, PLAT_FAULT_ERROR);
  EXPECT_EQ(plat_link("file", "second"), -1);
  EXPECT_FALSE(file_exists("second"));
}

}  // namespace
