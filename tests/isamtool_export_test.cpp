// isamtool's readable text and its SQLite export: code page 437 into UTF-8
// (and other code pages, and raw), the news items in CSV, JSON and the
// export's tables, and the rule that a key order reaching fewer records
// than the data file counts is said and ends in exit status 1.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "news/day.h"
#include "news/record.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"
#include "tools/isamtool/codepage.h"

namespace isamtool_test {
namespace {

using isamtool::TextDecoder;

constexpr size_t kSlotKeyCount = 36;  // an index slot's key_count, slot 0

std::string decoded(const std::string &encoding, const std::string &bytes, bool memo = false) {
  TextDecoder d;
  std::string why;
  EXPECT_TRUE(TextDecoder::make(encoding, d, why)) << why;
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
  return memo ? d.memo(p, bytes.size()) : d.text(p, bytes.size());
}

TEST(IsamtoolText, CodePagesIntoUtf8) {
  struct Case {
    const char *encoding, *bytes, *text;
  } cases[] = {
      {"cp437", "Caf\x82", "Caf\xC3\xA9"},                        // é
      {"cp437", "\xC4\xC4", "\xE2\x94\x80\xE2\x94\x80"},          // ─ ─
      {"cp437", "\x9A\xE1\xFE", "\xC3\x9C\xC3\x9F\xE2\x96\xA0"},  // Ü ß ■
      {"cp850", "\x82\xD0", "\xC3\xA9\xC3\xB0"},                  // é ð
      {"cp1252", "\x80\x81", "\xE2\x82\xAC\xEF\xBF\xBD"},         // €, and an unassigned byte
      {"raw", "Caf\x82", "Caf\x82"},
  };
  for (const Case &c : cases) EXPECT_EQ(decoded(c.encoding, c.bytes), c.text) << c.encoding;
  // A memo's CR LF is a line end; a lone CR and raw bytes stay.
  EXPECT_EQ(decoded("cp437", "a\r\nb\rc\r\n", true), "a\nb\rc\n");
  EXPECT_EQ(decoded("raw", "a\r\nb", true), "a\r\nb");

  TextDecoder d;
  std::string why;
  EXPECT_FALSE(TextDecoder::make("no-such-page", d, why));
  EXPECT_NE(why.find("unknown encoding \"no-such-page\""), std::string::npos) << why;
  EXPECT_FALSE(TextDecoder::make("UTF-8", d, why));
  EXPECT_NE(why.find("not a single-byte code page"), std::string::npos) << why;
}

TEST(NewsDay, DatesComeBackFromTheirDayNumbers) {
  struct Case {
    int16_t month, day, year;
    int32_t number;
    const char *iso;
  } cases[] = {
      {1, 1, 92, 2448636, "1992-01-01"}, {2, 29, 92, 2448695, "1992-02-29"},
      {3, 1, 92, 2448696, "1992-03-01"}, {12, 31, 99, 2451557, "1999-12-31"},
      {1, 1, 0, 2415033, "1900-01-01"},  {1, 1, 1992, 2448636, "1992-01-01"},
      {2, 29, 1900, 0, "1900-02-29"},  // a leap day of the Julian calendar
  };
  for (const Case &c : cases) {
    const int32_t n = news_day_number(c.month, c.day, c.year);
    if (c.number != 0) {
      EXPECT_EQ(n, c.number) << c.iso;
    }
    char iso[16];
    ASSERT_EQ(news_day_iso(n, iso, sizeof iso), 0);
    EXPECT_STREQ(iso, c.iso);
  }
  // Every day of the years the converter can meet, there and back.
  int16_t y = 0, m = 0, d = 0;
  for (int32_t n = news_day_number(1, 1, 1900); n <= news_day_number(12, 31, 1999); ++n) {
    ASSERT_EQ(news_day_date(n, &y, &m, &d), 0);
    ASSERT_EQ(news_day_number(m, d, y), n) << y << "-" << m << "-" << d;
    ASSERT_GE(d, 1);
    ASSERT_LE(d, 31);
  }
  char iso[16];
  EXPECT_EQ(news_day_iso(0, iso, sizeof iso), -1);
  EXPECT_STREQ(iso, "");
  EXPECT_EQ(news_day_date(news_day_number(12, 31, 9999) + 1, &y, &m, &d), -1);
}

class IsamtoolExport : public testsupport::InTempDir {};

// An old news database of three items, the second with code page 437
// letters (a title "Café", a memo that begins with a box line).
void make_news() {
  ASSERT_EQ(isam_create_var("NEWSTEXT", news_key_list, NEWS_OLD_FIXED, NEWS_OLD_RECORD_MAX,
                            NEWS_STORE_UNIT),
            0);
  IsamDb *db = isam_open("NEWSTEXT", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  auto *record = static_cast<uint8_t *>(isam_alloc_record(nullptr, NEWS_OLD_RECORD_MAX));
  const char *memos[] = {"first\r\n", "\xC4\xC4\xC4\r\nline, \"two\"\r\n", ""};
  const char *titles[] = {"One", "Caf\x82", "Three"};
  const char *keys[] = {"NW1", "NW2", "NW3"};
  for (int i = 0; i < 3; ++i) {
    NewsItem item{keys[i],
                  static_cast<int16_t>(i + 1),
                  "Sysop",
                  titles[i],
                  "01/02/92",
                  'Y',
                  reinterpret_cast<const uint8_t *>(memos[i]),
                  std::strlen(memos[i])};
    const size_t length = news_encode_old(record, NEWS_OLD_RECORD_MAX, &item);
    ASSERT_GT(isam_add_var(db, record, static_cast<int16_t>(length)), 0);
  }
  isam_free_record(record);
  ASSERT_EQ(isam_close(db), 0);
}

// Takes item key `key`'s entry out of index 0, so that the index reaches
// one record fewer than the data file holds.
void drop_entry(const char *key) {
  IsamDb *db = isam_open("NEWSTEXT", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  uint8_t k[NEWS_KEY_WIDTH] = {};
  std::memcpy(k, key, std::strlen(key));
  ASSERT_GT(bt_delete(db->index_slots[0], k), 0);
  ASSERT_EQ(isam_close(db), 0);
}

std::vector<std::vector<std::string>> rows_of(const char *file, const char *sql) {
  sqlite3 *db = nullptr;
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto *t = sqlite3_column_text(st, c);
      row.emplace_back(t == nullptr ? "NULL" : reinterpret_cast<const char *>(t));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

TEST_F(IsamtoolExport, Cp437NewsReadsAsUtf8InCsvJsonAndSqlite) {
  make_news();
  const Outcome csv = tool({"news", "NEWSTEXT", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find("\r\n")),
            "address,serial,length,key,conference,text1,title,text2,flag,day_number,day_date,"
            "field100,memo,memo_ends");
  EXPECT_NE(csv.out.find("\r\n2,2,115,NW2,2,Sysop,Caf\xC3\xA9,01/02/92,89,,,,\"\xE2\x94\x80\xE2"
                         "\x94\x80\xE2\x94\x80\nline, \"\"two\"\"\n\",1\r\n"),
            std::string::npos)
      << csv.out;
  const Outcome json = tool({"news", "NEWSTEXT", "--format", "json"});
  EXPECT_NE(json.out.find("\"title\":\"Caf\xC3\xA9\""), std::string::npos) << json.out;
  // raw: the bytes as they are (JSON: as the code points of the same values).
  const Outcome raw = tool({"news", "NEWSTEXT", "--format", "json", "--encoding", "raw"});
  EXPECT_NE(raw.out.find("\"title\":\"Caf\xC2\x82\""), std::string::npos) << raw.out;
  const Outcome table = tool({"news", "NEWSTEXT"});
  EXPECT_NE(table.out.find("NW2            2  Sysop                Caf\xC3\xA9      "),
            std::string::npos)
      << table.out;

  const Outcome exported = tool({"export", "NEWSTEXT", "--sqlite", "news.db"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "news.db: 3 records, 3 news items, text in cp437\n");
  const auto news = rows_of("news.db",
                            "SELECT address, \"key\", conference, text1, title, text2, flag, "
                            "day_number, day_date, memo, memo_ends FROM news ORDER BY \"key\"");
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[1], (std::vector<std::string>{"2", "NW2", "2", "Sysop", "Caf\xC3\xA9", "01/02/92",
                                               "89", "NULL", "NULL",
                                               "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\nline, "
                                               "\"two\"\n",
                                               "1"}));
  const auto records =
      rows_of("news.db", "SELECT address, serial, key_order, key0, length FROM records");
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"1", "1", "1", "NW1", "104"},
                                                            {"2", "2", "2", "NW2", "115"},
                                                            {"3", "3", "3", "NW3", "97"}}));
  EXPECT_EQ(rows_of("news.db", "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));

  // The file is made new: an existing one stays as it was unless asked.
  const auto before = snapshot();
  const Outcome again = tool({"export", "NEWSTEXT", "--sqlite", "news.db"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("news.db exists; --replace writes over it"), std::string::npos)
      << again.err;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tool({"export", "NEWSTEXT", "--sqlite", "news.db", "--replace"}).status, 0);
  const Outcome bad = tool({"export", "NEWSTEXT", "--sqlite", "x.db", "--encoding", "UTF-8"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(IsamtoolExport, AnIndexReachingFewerRecordsIsSaid) {
  make_news();
  drop_entry("NW2");
  const char *sentence = "index 0 reaches 2 of the 3 records the data file counts";
  for (const char *command : {"dump", "news"}) {
    const Outcome r = tool({command, "NEWSTEXT"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find(sentence), std::string::npos) << command << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("isamtool ") + command + " NEWSTEXT --by-address"),
              std::string::npos)
        << r.err;
    // In address order every record is there.
    EXPECT_EQ(tool({command, "NEWSTEXT", "--by-address"}).status, 0) << command;
  }
  // The database layer refuses an index whose count is out of step, and
  // the export says how to get every record all the same.
  const Outcome refused = tool({"export", "NEWSTEXT", "--sqlite", "key.db"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("isamtool export NEWSTEXT --by-address exports the records"),
            std::string::npos)
      << refused.err;
  // With the index's own count set back, only the walk tells.
  poke(on_disk("NEWSTEXT.nx"), kSlotKeyCount, 3, 4);
  const Outcome exported = tool({"export", "NEWSTEXT", "--sqlite", "key.db"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_NE(exported.err.find(sentence), std::string::npos) << exported.err;
  EXPECT_EQ(rows_of("key.db", "SELECT count(*) FROM records"),
            (std::vector<std::vector<std::string>>{{"2"}}));
  const Outcome all = tool({"export", "NEWSTEXT", "--sqlite", "all.db", "--by-address"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(rows_of("all.db", "SELECT address, key_order FROM records"),
            (std::vector<std::vector<std::string>>{{"1", "NULL"}, {"2", "NULL"}, {"3", "NULL"}}));
}

// The new file and its folder entry must reach the disk before the export
// says it is done, and a file that cannot be made (or made over an old one)
// is said: each such call failed once, the status is not 0, a sentence says
// what, and no half-made file is left.
TEST_F(IsamtoolExport, EachFailingCallOfTheOutputFileIsSaid) {
  make_parts(10, 5, false);
  const struct {
    PlatOp op;
    uint32_t nth;
    bool replace;  // over an existing parts.db
    const char *said;
    bool left;  // parts.db is there afterwards
  } cases[] = {
      {PLAT_OP_SYNC, 1, false, "parts.db was written but cannot be put on disk", true},
      {PLAT_OP_SYNC, 2, false, "parts.db was written but cannot be put on disk", true},
      {PLAT_OP_CREATE, 1, false, "parts.db cannot be made", false},
      {PLAT_OP_ATTRIBUTES, 1, false, "parts.db cannot be made", false},
      {PLAT_OP_LIST, 1, true, "parts.db cannot be replaced: its folder cannot be listed", true},
      {PLAT_OP_DELETE, 1, true, "parts.db cannot be replaced", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " #" + std::to_string(c.nth));
    std::remove("parts.db");
    if (c.replace) testsupport::write_text("parts.db", "old");
    std::vector<std::string> args = {"export", "PARTS", "--sqlite", "parts.db"};
    if (c.replace) args.push_back("--replace");
    plat_calls_reset();
    plat_fault_on(c.op, c.nth, PLAT_FAULT_ERROR);
    const Outcome r = tool(args);
    const bool fired = plat_fault_fired() != 0;
    plat_fault_clear();
    EXPECT_TRUE(fired) << "the call is not made through the platform layer";
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::file_exists("parts.db"), c.left);
    if (c.replace) {
      EXPECT_EQ(testsupport::read_text("parts.db"), "old");
    }
  }
  std::remove("parts.db");
  const Outcome again = tool({"export", "PARTS", "--sqlite", "parts2.db"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// The output holds the data file's records: it is never more open than
// that file (whatever the umask would give), and an existing name is
// refused without --replace.
TEST_F(IsamtoolExport, TheFileTakesTheBitsOfTheDataFile) {
  make_parts(4, 6, false);
  for (const mode_t bits : {0600u, 0640u, 0664u}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(::chmod("PARTS.dt", bits), 0);
    std::remove("parts.db");
    const mode_t before = ::umask(0);
    const Outcome r = tool({"export", "PARTS", "--sqlite", "parts.db"});
    ::umask(before);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat("parts.db", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, bits);
  }
  const Outcome again = tool({"export", "PARTS", "--sqlite", "parts.db"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("parts.db exists; --replace writes over it"), std::string::npos)
      << again.err;
}

}  // namespace
}  // namespace isamtool_test
