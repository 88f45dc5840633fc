// The converter's whole job, run as a program: an old-layout NEWSTEXT built
// with the engine, converted under a pinned clock, then read back record by
// record through the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "support/old_news.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::file_exists;
using testsupport::make_old_news;
using testsupport::old_news_record;
using testsupport::OldNewsItem;
using testsupport::read_file;
using testsupport::records_in_key_order;
using testsupport::RunResult;
using Bytes = std::vector<uint8_t>;

// Belongs to the date pinned in run_convfile; the two have to change together.
constexpr int32_t kDay19920301 = 2448696;  // day number of 03/01/92
// One key over bytes 0..8, for an old database that must hold several records whose keys are equal
// without regard to case.
const int16_t kNewsKeyDuplicates[] = {0, 9, 0x81, -1};
// Printed on every run tested here, even when no database is found. The tests compare standard
// output letter for letter, so these texts have to follow the program exactly, spelling included.
const char *const kHeader =
    "\n\nOption Record conversion \n"
    "\n\nNews text database conversion \n";
// The second line appears only once the new files exist: a run that stops at the create shows the
// first line alone.
const char *const kOpened =
    "Renaming existing news files to OLDNEWS\n"
    "Existing files opened. New files created sucessfully\n";

// Runs the converter (program) on 1 March 1992; prefix comes first on the
// command line (a program that runs it as another user).
RunResult run_convfile(const std::vector<std::string> &prefix = {},
                       const std::string &program = CONVFILE_BIN) {
  // faketime preloads its library; a sanitizer build must let it go first.
  const char *inherited = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and this one is joined on with a colon: "a=1" becomes
  // "ASAN_OPTIONS=a=1:verify_asan_link_order=0". The string needs a name because the loop below
  // takes a pointer into it.
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                   "verify_asan_link_order=0";
  // The order matters: the prefix switches the user first, env then sets the variable, and
  // faketime starts the converter under the pinned clock. Noon leaves hours on either side, so a
  // slow run does not slip into another day.
  std::vector<std::string> argv = prefix;
  for (const char *a :
       {"env", asan_options.c_str(), "faketime", "1992-03-01 12:00:00", program.c_str()}) {
    argv.emplace_back(a);
  }
  return testsupport::run_program(argv);
}

std::string converting(int conference, const std::string &title) {
  return "Converting news for conference " + std::to_string(conference) + ", Title: " + title +
         "\n";
}

// Checks a converted record against the old one it came from.
void expect_converted(const Bytes &old, const Bytes &now) {
  // Six of the 14 bytes are the fields at 96 and 100, which move the memo from 96 to 102. The
  // other eight follow the memo's end byte and are not compared. A wrong size stops the check
  // here, before any offset is used.
  ASSERT_EQ(now.size(), old.size() + 14);
  const auto *zero = static_cast<const uint8_t *>(std::memchr(old.data(), 0, 9));
  // The key counts up to and including its zero: "NW0001" gives 7, and a key without a zero takes
  // the full 9 bytes. What follows the zero may differ between the two records.
  const size_t key_length = zero != nullptr ? static_cast<size_t>(zero - old.data()) + 1 : 9;
  EXPECT_TRUE(
      std::equal(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(key_length), now.begin()))
      << "key";
  EXPECT_EQ(isam::get_i16(now.data() + 9), isam::get_i16(old.data() + 9)) << "conference";
  // The string comparisons stop at the first zero, so leftovers behind a text are ignored. They
  // also rely on that zero being there, which makes this helper unfit for records whose fields are
  // not ended.
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + 11),
               reinterpret_cast<const char *>(old.data() + 11));
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + 32),
               reinterpret_cast<const char *>(old.data() + 32));
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + 83),
               reinterpret_cast<const char *>(old.data() + 83));
  EXPECT_EQ(now[95], old[95]) << "byte 95";
  EXPECT_EQ(isam::get_i32(now.data() + 96), kDay19920301) << "day number";
  EXPECT_EQ(isam::get_u16(now.data() + 100), 0) << "field at 100";
  // The memo runs to the first 0x1A from offset 96 on. An old record without that byte fails here,
  // so such records need checks of their own.
  const auto end = std::find(old.begin() + 96, old.end(), 0x1A);
  ASSERT_NE(end, old.end());
  const size_t memo = static_cast<size_t>(end - (old.begin() + 96));
  // With a memo of 53 bytes, old bytes 96..148 must equal new bytes 102..154, and the end byte is
  // expected at 155.
  EXPECT_TRUE(std::equal(old.begin() + 96, end, now.begin() + 102)) << "memo";
  EXPECT_EQ(now[102 + memo], 0x1A) << "memo end";
}

class NewsConversion : public testsupport::InTempDir {};

TEST_F(NewsConversion, ConvertsEveryRecordInKeyOrder) {
  // Listed out of key order, so reading them back in the order added would be noticed. The
  // negative conference number checks that the sign survives.
  const std::vector<OldNewsItem> items = {
      {"NW0002", 7, "Jane Miller", "Programmers' conference moves", "12/01/92", 'N',
       "Conference 7 is now the home of all C talk.\r\n"},
      {"NW0001", -3, "Sysop", "Welcome", "11/02/92", 'Y', "Read the rules.\r\n"},
      {"NW0003", 12, "Bob", "Empty memo", "11/15/92", 'N', ""},
      {"NW0004", 1, "Ann", "A record of 150 user bytes", "12/12/92", 'N', std::string(53, 'm')},
  };
  std::vector<Bytes> old;
  for (const OldNewsItem &i : items) old.push_back(old_news_record(i));
  // 96 bytes before the memo, 53 of memo and the end byte.
  ASSERT_EQ(old[3].size(), 150u);
  make_old_news(old);
  // Kept from before the run, as the converter renames these files.
  const Bytes files[] = {read_file("NEWSTEXT.mp"), read_file("NEWSTEXT.st"),
                         read_file("NEWSTEXT.nx")};

  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Only read: the old files are byte for byte what they were.
  EXPECT_EQ(read_file("oldnews.mp"), files[0]);
  EXPECT_EQ(read_file("oldnews.st"), files[1]);
  EXPECT_EQ(read_file("oldnews.nx"), files[2]);
  // The lines come in key order, so NW0001 is reported before NW0002 although it was added second.
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened + converting(-3, "Welcome") +
                       converting(7, "Programmers' conference moves") +
                       converting(12, "Empty memo") + converting(1, "A record of 150 user bytes"));

  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), 4u);
  // Pairs the new records with the old ones by key: the first two change places.
  const Bytes *in_key_order[] = {&old[1], &old[0], &old[2], &old[3]};
  for (size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    expect_converted(*in_key_order[i], now[i]);
  }
  EXPECT_EQ(now[2][102], 0x1A) << "an empty memo is its end byte alone";
  // The 150 old bytes plus 14.
  EXPECT_EQ(now[3].size(), 164u);

  // The old records stay as they were, under the new name.
  const std::vector<Bytes> kept = records_in_key_order("OLDNEWS");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], old[1]);
  EXPECT_EQ(kept[1], old[0]);
  // A run without errors leaves no log file behind.
  EXPECT_FALSE(file_exists("database.err"));
}

// Write-protected news files (owned by someone else, readable by all) in a
// directory the user may change: they are read as they are and converted.
TEST_F(NewsConversion, WriteProtectedOldFilesAreConverted) {
  const std::vector<Bytes> old = {old_news_record({"K1", 4, "", "Only item", "", 'N', "text"})};
  make_old_news(old);
  for (const char *name : {"NEWSTEXT.mp", "NEWSTEXT.st", "NEWSTEXT.nx"}) {
    ASSERT_EQ(::chmod(name, 0444), 0);
  }
  std::vector<std::string> as_someone_else;
  // The build may lie where nobody else can reach it (under a private home
  // or temporary folder): the program runs from a copy beside the test.
  testsupport::TempDir bin_dir;
  // Returns to the directory with the news files after the second temporary one was made; the
  // converter looks for them in the current directory.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  std::string program = CONVFILE_BIN;
  if (::geteuid() == 0) {
    // The owner's rights do not hold back root: run as nobody, who may
    // change the directory but not the files.
    ASSERT_EQ(::chmod(".", 0777), 0);
    // The other user has to be able to enter this directory and run the copy, but not to change
    // it.
    ASSERT_EQ(::chmod(bin_dir.path().c_str(), 0755), 0);
    program = bin_dir.file("convfile");
    std::filesystem::copy_file(CONVFILE_BIN, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    as_someone_else = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = as_someone_else;
    // With sh -c the first argument after the script becomes $0, so this asks, as the other user,
    // whether the copy can be run and the current directory written to.
    for (const char *a : {"sh", "-c", "test -x \"$0\" && test -w .", program.c_str()})
      probe.emplace_back(a);
    // A folder higher up may shut that user out. That says nothing about the converter, so the
    // test is skipped instead of failing.
    if (testsupport::run_program(probe, 10).exit_status != 0)
      GTEST_SKIP() << "user 65534 cannot reach the temporary folder " << dir_.path();
  }
  // When the tests do not run as root the prefix is empty and the built program runs directly;
  // mode 0444 is then enough to keep the files from being written.
  const RunResult r = run_convfile(as_someone_else, program);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened + converting(4, "Only item"));
  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), 1u);
  expect_converted(old[0], now[0]);
  EXPECT_EQ(records_in_key_order("OLDNEWS"), old);
}

TEST_F(NewsConversion, EmptyOldDatabaseGivesAnEmptyNewOne) {
  // The files exist but hold no record. Unlike a missing database, this goes through the rename
  // and the create and prints both opening lines.
  make_old_news({});
  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened);
  EXPECT_TRUE(records_in_key_order("NEWSTEXT").empty());
  EXPECT_TRUE(file_exists("oldnews.mp") && file_exists("oldnews.st") && file_exists("oldnews.nx"));
}

TEST_F(NewsConversion, KeysEqualWithoutRegardToCaseConvertOnlyTheFirst) {
  // The first three keys are one key when case is ignored. The first one added is also the first
  // in key order, and the new database takes only that one.
  std::vector<Bytes> old = {
      old_news_record({"abc", 1, "", "first in key order", "", 'N', "one"}),
      old_news_record({"ABC", 2, "", "second", "", 'N', "two"}),
      old_news_record({"Abc", 3, "", "third", "", 'N', "three"}),
      old_news_record({"b", 4, "", "other", "", 'N', "four"}),
  };
  make_old_news(old, kNewsKeyDuplicates);
  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The two left out are passed over silently: there is no line for them and the status stays 0.
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened + converting(1, "first in key order") +
                       converting(4, "other"));
  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), 2u);
  expect_converted(old[0], now[0]);
  expect_converted(old[3], now[1]);
}

TEST_F(NewsConversion, SecondRunStopsAtTheCreateAndKeepsTheFirstResult) {
  make_old_news({old_news_record({"K1", 1, "", "t", "", 'N', "memo"})});
  ASSERT_EQ(run_convfile().exit_status, 0);
  // Taken after the first run, so these are the converted files, which the second run must leave
  // alone.
  const Bytes mp = read_file("NEWSTEXT.mp"), st = read_file("NEWSTEXT.st"),
              nx = read_file("NEWSTEXT.nx");

  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 1);
  // Output ends before the line that reports the new files, because the create fails on the
  // NEWSTEXT that is already there.
  EXPECT_EQ(r.out, std::string(kHeader) + "Renaming existing news files to OLDNEWS\n");
  const Bytes log = read_file("database.err");
  // The whole log has to match, so the first run must not have written to it either. The module
  // name and line number are part of the text and have to follow the converter.
  EXPECT_EQ(std::string(log.begin(), log.end()),
            "Error Creating News Text V-File in module convfile, line 177, error 10\n");
  EXPECT_EQ(read_file("NEWSTEXT.mp"), mp);
  EXPECT_EQ(read_file("NEWSTEXT.st"), st);
  EXPECT_EQ(read_file("NEWSTEXT.nx"), nx);
}

TEST_F(NewsConversion, OldFilesWithoutNewstextChangeNothing) {
  // Builds the database directly under the name the converter renames to, with no NEWSTEXT beside
  // it.
  make_old_news({old_news_record({"K1", 1, "", "t", "", 'N', "memo"})}, testsupport::kOldNewsKey,
                3317, "OLDNEWS");
  const Bytes mp = read_file("OLDNEWS.mp");
  const RunResult r = run_convfile();
  // Having nothing to convert is not a failure: the status is 0 and the message goes to standard
  // error, leaving only the heading on standard output.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kHeader);
  EXPECT_NE(r.err.find("No news text has been created"), std::string::npos) << r.err;
  EXPECT_EQ(read_file("OLDNEWS.mp"), mp);
  // The run must not leave a new, empty database where there was none.
  EXPECT_FALSE(file_exists("NEWSTEXT.mp"));
}

TEST_F(NewsConversion, MissingDatabaseShowsTheErrorBox) {
  // The directory is empty here, and the outcome is the same as with only OLDNEWS present.
  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kHeader);
  EXPECT_NE(r.err.find("No news text has been created"), std::string::npos) << r.err;
}

// Adds a flag to the fixture: true puts the file names in upper case, false in lower case.
class NewsFileNames : public NewsConversion, public ::testing::WithParamInterface<bool> {};

TEST_P(NewsFileNames, ConvertsWhateverTheLetterCaseOnDisk) {
  const bool upper = GetParam();
  const Bytes old = old_news_record({"K1", 5, "", "case", "", 'N', "memo"});
  make_old_news({old});
  for (const char *ext : {"mp", "st", "nx"}) {
    const std::string from = std::string("NEWSTEXT.") + ext;
    std::string to = from;
    // Changes the extension as well as the name, giving NEWSTEXT.MP or newstext.mp; neither is the
    // mixed form NEWSTEXT.mp that the helper writes.
    for (char &c : to) c = upper ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  }
  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened + converting(5, "case"));
  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), 1u);
  expect_converted(old, now[0]);
  EXPECT_EQ(records_in_key_order("OLDNEWS"), std::vector<Bytes>{old});
}

// Bool() supplies false and true, so the test runs twice.
INSTANTIATE_TEST_SUITE_P(UpperAndLower, NewsFileNames, ::testing::Bool());

TEST_F(NewsConversion, LargeTreeConvertsCompletelyInKeyOrder) {
  constexpr int kCount = 3000;
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[static_cast<size_t>(i)] = i;
  // The fixed seed lets a failing run be repeated with the same order and memo lengths.
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Bytes> old(kCount);
  std::vector<Bytes> added;
  for (int n : order) {
    char key[16];
    // Leading zeros make text order equal number order: K0000009 sorts before K0000010. The eight
    // characters and their zero just fill the 9-byte key.
    std::snprintf(key, sizeof key, "K%07d", n);
    // Stored at index n, which makes old the expected key order, while added keeps the shuffled
    // order in which the records go in. Memo lengths run from 0 to 299.
    old[static_cast<size_t>(n)] = old_news_record(
        {key, static_cast<int16_t>(n % 40), "poster", "item " + std::to_string(n), "", 'N',
         std::string(static_cast<size_t>(rng() % 300), static_cast<char>('a' + n % 26))});
    added.push_back(old[static_cast<size_t>(n)]);
  }
  make_old_news(added);
  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    expect_converted(old[static_cast<size_t>(i)], now[static_cast<size_t>(i)]);
    // Stops at the first bad record; one early fault could otherwise be reported thousands of
    // times.
    if (HasFailure()) break;
  }
}

// Records the old layout does not allow are converted without running past a
// field or buffer.
TEST_F(NewsConversion, RecordsOutsideTheLayoutAreConvertedSafely) {
  // 51 characters fill the title field, bytes 32..82, to its end and leave no room for a zero.
  OldNewsItem long_title{"T1", 1, "", std::string(51, 'T'), "", 'N', "x"};
  Bytes no_title_end = old_news_record(long_title);
  // The last argument leaves out the memo's end byte, so this record is 96 + 3 = 99 bytes long.
  Bytes no_memo_end = old_news_record({"T2", 2, "", "no end", "", 'N', "abc"}, false);
  Bytes too_long = old_news_record({"T3", 3, "", "too long", "", 'N', std::string(4000, 'z')});
  Bytes short_record = old_news_record({"T4", 4, "", "short", "", 'N', ""});
  // Cuts the record inside the title field: "short" and its zero at 32..37 remain, but the later
  // fields and the memo are gone.
  short_record.resize(40);
  make_old_news({no_title_end, no_memo_end, too_long, short_record}, testsupport::kOldNewsKey,
                5000);

  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The note about the cut follows the line of the record it concerns, and a cut memo does not
  // change the exit status.
  EXPECT_EQ(r.out, std::string(kHeader) + kOpened + converting(1, std::string(51, 'T')) +
                       converting(2, "no end") + converting(3, "too long") +
                       "Memo cut to 3228 bytes to fit the new record\n" + converting(4, "short"));
  const std::vector<Bytes> now = records_in_key_order("NEWSTEXT");
  ASSERT_EQ(now.size(), 4u);
  // Compared by bytes, because a string comparison would run on past a title without a zero.
  EXPECT_TRUE(std::equal(now[0].begin() + 32, now[0].begin() + 83, no_title_end.begin() + 32));
  EXPECT_EQ(now[1].size(), no_memo_end.size() + 14);
  // The converter supplies the end byte that the old record lacked: the memo takes 102..104 and
  // 0x1A stands at 105.
  EXPECT_EQ(std::string(now[1].begin() + 102, now[1].begin() + 106), "abc\x1A");
  // 102 bytes before the memo, 3228 of memo and one end byte make 3331; here nothing follows the
  // end byte.
  EXPECT_EQ(now[2].size(), 3331u);
  EXPECT_EQ(now[2][3330], 0x1A);
  EXPECT_EQ(std::count(now[2].begin() + 102, now[2].begin() + 3330, 'z'), 3228);
  EXPECT_STREQ(reinterpret_cast<const char *>(now[3].data() + 32), "short");
  // With no memo in the old record, the new one gets an empty memo, just its end byte.
  EXPECT_EQ(now[3][102], 0x1A);
  EXPECT_EQ(records_in_key_order("OLDNEWS").size(), 4u);
}

}  // namespace
