// What the converter makes of individual old news records, run as the real
// program on databases built with the engine: the new key's comparison, text
// fields that fill their width, records shorter than the old fixed part, and
// an index entry naming a map entry that holds no record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "convfile/news.h"
#include "isam/bytes.h"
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
    const RunResult recovered = testsupport::run_program({ISAMTOOL_BIN, "recover", "NEWSTEXT"});
    EXPECT_EQ(recovered.exit_status, 0) << recovered.out << recovered.err;
    const RunResult again = run_convfile();
    EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_EQ(converted_records().size(), 2u);
  }
}

}  // namespace
