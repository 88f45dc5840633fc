// What the converter makes of individual old news records, run as the real
// program on databases built with the engine: the new key's comparison, text
// fields that fill their width, records shorter than the old fixed part, and
// an index entry naming a map entry that holds no record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "convfile/news.h"
#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "support/old_news.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testsupport::make_old_news;
using testsupport::old_news_record;
using testsupport::read_file;
using testsupport::RunResult;
using Bytes = std::vector<uint8_t>;

const char *const kOpened =
    "\n\nOption Record conversion \n"
    "\n\nNews text database conversion \n"
    "Renaming existing news files to OLDNEWS\n"
    "Existing files opened. New files created sucessfully\n";

RunResult run_convfile() {
  return testsupport::run_program({CONVFILE_BIN});
}

std::string converting(const std::string &title) {
  return "Converting news for conference 1, Title: " + title + "\n";
}

// Every record of the new NEWSTEXT in key order.
std::vector<Bytes> converted_records() {
  return testsupport::records_in_key_order("NEWSTEXT");
}

class NewsRecords : public testsupport::InTempDir {};

// The converter builds each key in a buffer it reuses, so a short key keeps
// the bytes of a longer earlier one behind its zero byte. The new key is
// text without regard to letter case, compared up to the zero byte: a
// zero-padded search key finds every record, in either case.
TEST_F(NewsRecords, ShortKeysAfterLongerOnesAreFoundByTheirText) {
  make_old_news({old_news_record({"AAAAAAAA", 1, "", "long", "", 0, "1"}),
                 old_news_record({"B", 1, "", "short", "", 0, "2"}),
                 old_news_record({"CCCCCCCCC", 1, "", "full", "", 0, "3"}),
                 old_news_record({"D", 1, "", "short again", "", 0, "4"})});
  const RunResult r = run_convfile();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(converted_records().size(), 4u);

  IsamDb *db = isam_open("NEWSTEXT", VLEN_MODE_READ_ONLY);
  ASSERT_NE(db, nullptr) << isam_error_text();
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  for (const char *key : {"AAAAAAAA", "B", "b", "CCCCCCCCC", "D", "d"}) {
    std::memset(buffer, 0, 9);
    std::memcpy(buffer, key, std::strlen(key));
    EXPECT_GT(isam_find(db, buffer), 0) << key;
    EXPECT_EQ(std::toupper(buffer[0]), std::toupper(static_cast<unsigned char>(key[0]))) << key;
  }
  isam_free_record(buffer);
  isam_close(db);
}

// A text that fills its field has no zero byte: all of its width is copied.
TEST_F(NewsRecords, TextsThatFillTheirWidthAreCopiedWhole) {
  const Bytes full =
      old_news_record({"K1", 1, std::string(21, 'p'), "title", "ABCDEFGHIJKL", 'Y', "m"});
  make_old_news({full});
  const RunResult r = run_convfile();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Bytes> now = converted_records();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(Bytes(now[0].begin() + 11, now[0].begin() + 32), Bytes(21, 'p'));
  EXPECT_EQ(std::string(now[0].begin() + 83, now[0].begin() + 95), "ABCDEFGHIJKL");
  EXPECT_EQ(now[0][95], 'Y');
}

// An old record that ends inside the fixed part reads as zeros past its
// end, not as what the record before it left in the buffer.
TEST_F(NewsRecords, ARecordShorterThanTheFixedPartReadsAsZerosPastItsEnd) {
  Bytes shorter = old_news_record({"K2", 1, "", "", "", 0, ""});
  shorter.resize(11);  // the key and the conference number only
  make_old_news({old_news_record({"K1", 1, "poster", "a long title", "12/12/92", 'Y', "memo text"}),
                 shorter});
  const RunResult r = run_convfile();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kOpened) + converting("a long title") + converting(""));
  const std::vector<Bytes> now = converted_records();
  ASSERT_EQ(now.size(), 2u);
  const Bytes &k2 = now[1];
  ASSERT_GE(k2.size(), 103u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(k2.data())), "K2");
  EXPECT_EQ(k2[11], 0) << "text at 11";
  EXPECT_EQ(k2[32], 0) << "title";
  EXPECT_EQ(k2[83], 0) << "text at 83";
  EXPECT_EQ(k2[95], 0) << "byte 95";
  EXPECT_EQ(k2[102], 0x1A) << "an empty memo";
}

// A map entry that holds no record, met through the index, cannot be taken
// for the end of the old records: what came before it is converted, and the
// run stops with the fatal error of a failed read (code 364: the entry
// names no record), the old files kept.
TEST_F(NewsRecords, ARecordNumberWithoutDataStopsTheConversion) {
  const struct {
    const char *name;
    uint32_t emptied;  // record number whose map entry says "no data"
    std::vector<std::string> converted;
  } cases[] = {
      {"first", 1, {}},
      {"middle", 2, {"one"}},
      {"last", 3, {"one", "two"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    make_old_news({old_news_record({"K1", 1, "", "one", "", 0, "1"}),
                   old_news_record({"K2", 1, "", "two", "", 0, "2"}),
                   old_news_record({"K3", 1, "", "three", "", 0, "3"})});
    Bytes map = read_file("NEWSTEXT.mp");
    const uint32_t map_base = isam::get_u32(map.data() + VLEN_H_MAP_BASE);
    isam::put_u16(map.data() + map_base + 6 * (c.emptied - 1) + 4, 0);
    testsupport::write_file("NEWSTEXT.mp", map);

    const RunResult r = run_convfile();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::string want = kOpened;
    for (const std::string &t : c.converted) want += converting(t);
    want += CV_OLD_NEWS_UNREADABLE;
    EXPECT_EQ(r.out.substr(0, want.size()), want);
    const std::vector<Bytes> now = converted_records();
    ASSERT_EQ(now.size(), c.converted.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(now[i].data() + 32)), c.converted[i]);
    }
    EXPECT_EQ(read_file("oldnews.mp"), map) << "the old files are only read";
    const Bytes log = read_file("database.err");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "Error Reading Old News Text in module convfile, line 200, error 364\n");

    // The line's steps, followed as written, end in a converted database
    // that holds every record the old one still had.
    const RunResult restored = testsupport::run_program({ISAMTOOL_BIN, "news-restore"});
    EXPECT_EQ(restored.exit_status, 1) << restored.out << restored.err;
    // The emptied entry's record is still in the store: recover brings it
    // back from its block under its own number, which the index gives its
    // key (named so), and keeps the rest.
    const RunResult recovered = testsupport::run_program({ISAMTOOL_BIN, "recover", "NEWSTEXT"});
    EXPECT_EQ(recovered.exit_status, 1) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("record " + std::to_string(c.emptied) +
                                 ": brought back from a block that no map entry names"),
              std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("3 records kept, 0 lost, 1 of the kept brought back"),
              std::string::npos)
        << recovered.out;
    const RunResult again = run_convfile();
    EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_EQ(converted_records().size(), 3u);
  }
}

// A NEWSTEXT that does not open, whatever is wrong with it, gives the box
// "No news text has been created", exit status 0, and leaves every file as
// it was.
TEST_F(NewsRecords, ANewsTextThatDoesNotOpenIsToldAndLeftAsItWas) {
  const struct {
    const char *name;
    void (*spoil)();
  } cases[] = {
      {"no files",
       [] {
         for (const char *f : {"NEWSTEXT.mp", "NEWSTEXT.st", "NEWSTEXT.nx"}) std::remove(f);
       }},
      {"an empty map", [] { testsupport::write_file("NEWSTEXT.mp", Bytes{}); }},
      {"a short map",
       [] {
         Bytes map = read_file("NEWSTEXT.mp");
         map.resize(100);
         testsupport::write_file("NEWSTEXT.mp", map);
       }},
      {"a directory for the map",
       [] {
         std::remove("NEWSTEXT.mp");
         ::mkdir("NEWSTEXT.mp", 0755);
       }},
      {"text files",
       [] {
         for (const char *f : {"NEWSTEXT.mp", "NEWSTEXT.st", "NEWSTEXT.nx"})
           testsupport::write_file(f, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
       }},
      {"no index", [] { std::remove("NEWSTEXT.nx"); }},
      {"no store", [] { std::remove("NEWSTEXT.st"); }},
      {"an index out of step",
       [] {
         Bytes index = read_file("NEWSTEXT.nx");
         isam::put_u32(index.data() + FLEN_H_KEY_COUNT, 1);
         testsupport::write_file("NEWSTEXT.nx", index);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    make_old_news({old_news_record({"K1", 1, "", "one", "", 0, "1"}),
                   old_news_record({"K2", 1, "", "two", "", 0, "2"})});
    c.spoil();
    std::vector<std::pair<std::string, Bytes>> before;
    for (const auto &e : std::filesystem::directory_iterator("."))
      before.emplace_back(e.path().filename(),
                          e.is_regular_file() ? read_file(e.path().filename()) : Bytes{});
    const RunResult r = run_convfile();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "\n\nOption Record conversion \n"
              "\n\nNews text database conversion \n");
    EXPECT_EQ(r.err, "[ Error ] No news text has been created\n");
    std::vector<std::pair<std::string, Bytes>> after;
    for (const auto &e : std::filesystem::directory_iterator("."))
      after.emplace_back(e.path().filename(),
                         e.is_regular_file() ? read_file(e.path().filename()) : Bytes{});
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_TRUE(after == before);
  }
}

// The line about an old database not closed cleanly comes from both of its
// status words, the map's and the index file's: either one not 42 (38, or
// a value no close writes) is enough, and the records are converted all
// the same.
TEST_F(NewsRecords, EitherStatusWordOtherThanCleanIsToldAndEveryRecordConverted) {
  const struct {
    uint16_t map, index;
    bool told;
  } cases[] = {{42, 42, false}, {38, 38, true}, {38, 42, true},
               {42, 38, true},  {42, 0, true},  {0, 42, true}};
  const std::string unclean = "Old news text was not closed cleanly: reading what can be read\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.map) + "/" + std::to_string(c.index));
    testsupport::TempDir dir;
    make_old_news({old_news_record({"K1", 1, "", "one", "", 0, "1"}),
                   old_news_record({"K2", 1, "", "two", "", 0, "2"})});
    Bytes map = read_file("NEWSTEXT.mp");
    Bytes index = read_file("NEWSTEXT.nx");
    isam::put_u16(map.data() + VLEN_H_STATUS, c.map);
    isam::put_u16(index.data() + FLEN_H_STATUS, c.index);
    testsupport::write_file("NEWSTEXT.mp", map);
    testsupport::write_file("NEWSTEXT.nx", index);

    const RunResult r = run_convfile();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kOpened) + (c.told ? unclean : "") + converting("one") +
                         converting("two"));
    EXPECT_EQ(converted_records().size(), 2u);
  }
}

// An index entry that leads to a record already converted, in place of the
// record it should lead to (the last entry, where no later step of the walk
// shows the index out of order): the walk reaches as many entries as the
// data file has live records, so only seeing a record a second time tells
// that the third was never reached. The run stops instead of leaving it
// out.
TEST_F(NewsRecords, AnEntryLeadingToARecordAlreadyConvertedStopsTheRun) {
  make_old_news({old_news_record({"K1", 1, "", "one", "", 0, "1"}),
                 old_news_record({"K2", 1, "", "two", "", 0, "2"}),
                 old_news_record({"K3", 1, "", "three", "", 0, "3"})});
  FlenFile *index = flen_open("NEWSTEXT.nx", ISAM_MODE_STANDARD);
  ASSERT_NE(index, nullptr);
  uint8_t key[9] = {'K', '3'};
  ASSERT_EQ(bt_delete(index, key), 3);
  ASSERT_EQ(bt_insert(index, key, 1), 1);
  ASSERT_EQ(flen_close(index), 0);

  const RunResult r = run_convfile();
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out,
            std::string(kOpened) + converting("one") + converting("two") + CV_OLD_NEWS_UNREADABLE);
  const Bytes log = read_file("database.err");
  EXPECT_EQ(std::string(log.begin(), log.end()),
            "Error Reading Old News Text in module convfile, line 224, error 361\n");
}

// The day number is worked out for each record from the clock: a run that
// crosses midnight gives the records converted before it one day and those
// after it the next. The clock runs a thousand times fast under faketime,
// from a start chosen so that midnight falls inside the run; a start that
// proves too early or too late is moved and the run made again.
TEST_F(NewsRecords, ARunAcrossMidnightGivesTheRecordsAfterItTheNextDay) {
  if (testsupport::run_program({"faketime", "2000-01-01 00:00:00", "true"}, 10).exit_status != 0)
    GTEST_SKIP() << "faketime is not installed";
  constexpr int kRecords = 1500;
  const std::string source = dir_.path() + "/source";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(source.c_str()), 0);
  std::vector<Bytes> records;
  for (int i = 0; i < kRecords; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "K%07d", i);
    records.push_back(old_news_record({key, 1, "", "t", "", 0, "m"}));
  }
  make_old_news(records);
  // 29 February 1992 and the day after, in the add-on's numbering.
  constexpr int32_t kBefore = 2448695;
  constexpr int32_t kAfter = kBefore + 1;

  // faketime preloads its library; a sanitizer build must let it go first.
  const char *inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                   "verify_asan_link_order=0";
  // How long a run takes here, in seconds of the fast clock.
  const auto run_in = [&](const std::string &where, const std::vector<std::string> &command) {
    std::filesystem::remove_all(where);
    std::filesystem::copy(source, where);
    EXPECT_EQ(::chdir(where.c_str()), 0);
    const long long start = testsupport::now_ms();
    const RunResult r = testsupport::run_program(command, 120);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return testsupport::now_ms() - start;
  };
  const double span = static_cast<double>(run_in(dir_.path() + "/timed", {CONVFILE_BIN}));
  double before_midnight = std::max(2.0, span * 0.6);  // seconds of the fast clock
  for (int attempt = 0; attempt < 8; ++attempt) {
    // 1 March 1992, 00:00 UTC, less the seconds before it.
    const std::time_t start = 699408000 - static_cast<std::time_t>(before_midnight);
    char at[64];
    std::strftime(at, sizeof at, "@%Y-%m-%d %H:%M:%S x1000", std::gmtime(&start));
    run_in(dir_.path() + "/run" + std::to_string(attempt),
           {"env", "TZ=UTC", asan_options, "faketime", "-f", at, CONVFILE_BIN});
    if (HasFailure()) return;
    std::vector<int32_t> days;
    for (const Bytes &record : converted_records()) {
      ASSERT_GE(record.size(), 100u);
      days.push_back(isam::get_i32(record.data() + 96));
    }
    ASSERT_EQ(days.size(), static_cast<size_t>(kRecords));
    // Key order is the order of conversion.
    const auto first_after = std::find(days.begin(), days.end(), kAfter);
    EXPECT_TRUE(std::all_of(days.begin(), first_after, [](int32_t d) { return d == kBefore; }));
    EXPECT_TRUE(std::all_of(first_after, days.end(), [](int32_t d) { return d == kAfter; }));
    if (first_after != days.begin() && first_after != days.end()) return;  // midnight inside
    if (HasFailure()) return;
    // All on one day: midnight came before the first record or after the last.
    before_midnight = first_after == days.begin() ? before_midnight * 2 + 2 : before_midnight / 2;
  }
  ADD_FAILURE() << "no run crossed midnight";
}

}  // namespace
