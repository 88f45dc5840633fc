// The news conversion on SQLite as a program of its own, for the whole
// program's ratio: convert_bench times it beside convfile on the same mknews
// data, in the same minutes.
//
//   sqlite_news import DIR   copies the old NEWSTEXT database in DIR (as
//                            mknews made it) into DIR/old.db, untimed
//   sqlite_news convert DIR  converts DIR/old.db into DIR/news.db as the
//                            converter does: the old records in key order;
//                            per record a look-up of its key in the new
//                            database and, when it is new, the converted
//                            record in a transaction of its own (WAL,
//                            synchronous=OFF)
//
// Keys are the old records' first 9 bytes as text, unique without regard to
// letter case; a record whose key an earlier one had is left out, as the
// converter leaves it out.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "sqlite_data.h"

namespace {

[[noreturn]] void fail(const char *what, const char *detail) {
  std::fprintf(stderr, "sqlite_news: %s: %s\n", what, detail);
  std::exit(1);
}

sqlite3 *open_db(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("sqlite3_open_v2", sqlite3_errmsg(db));
  }
  return db;
}

void exec(sqlite3 *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) fail(sql, message);
}

sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql, sqlite3_errmsg(db));
  return s;
}

void step_done(sqlite3_stmt *s) {
  if (sqlite3_step(s) != SQLITE_DONE) fail("sqlite3_step", sqlite3_errmsg(sqlite3_db_handle(s)));
  sqlite3_reset(s);
}

void setup(sqlite3 *db) {
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "CREATE TABLE news(key TEXT NOT NULL COLLATE NOCASE UNIQUE, rec BLOB NOT NULL)");
}

// The key text of a record: its first 9 bytes up to a zero byte.
std::string key_of(const uint8_t *record) {
  char key[bench::kKeyBytes + 1] = {};
  std::memcpy(key, record + NEWS_KEY_OFFSET, bench::kKeyBytes);
  return key;
}

int import(const std::string &dir) {
  IsamDb *old = isam_open((dir + "/NEWSTEXT").c_str(), ISAM_MODE_STANDARD | FLEN_MODE_READ_ONLY);
  if (old == nullptr) fail("isam_open", isam_error_text());
  auto *record = static_cast<uint8_t *>(isam_alloc_record(nullptr, bench::kRecordMax));
  sqlite3 *db = open_db(dir + "/old.db");
  setup(db);
  sqlite3_stmt *insert = prepare(db, "INSERT OR IGNORE INTO news(key, rec) VALUES(?1, ?2)");
  exec(db, "BEGIN");
  int32_t got = isam_first(old, record);
  while (got >= 0 && isam_status(old) != ISAM_AT_END && isam_position(old) != 0) {
    const std::string key = key_of(record);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, record, got, SQLITE_TRANSIENT);
    step_done(insert);
    got = isam_next(old, record);
  }
  if (got < 0) fail("isam_next", isam_error_text());
  exec(db, "COMMIT");
  sqlite3_finalize(insert);
  sqlite3_close(db);
  isam_free_record(record);
  isam_close(old);
  return 0;
}

int convert(const std::string &dir) {
  sqlite3 *old = open_db(dir + "/old.db");
  sqlite3 *db = open_db(dir + "/news.db");
  setup(db);
  sqlite3_stmt *walk = prepare(old, "SELECT key, rec FROM news ORDER BY key");
  sqlite3_stmt *find = prepare(db, "SELECT 1 FROM news WHERE key = ?1");
  sqlite3_stmt *insert = prepare(db, "INSERT INTO news(key, rec) VALUES(?1, ?2)");
  sqlite3_stmt *begin = prepare(db, "BEGIN");
  sqlite3_stmt *commit = prepare(db, "COMMIT");
  std::vector<uint8_t> converted(bench::kRecordMax + 16);
  // Today's day number, once: the converter's is the same for every record.
  const auto day = static_cast<int32_t>(std::time(nullptr) / 86400 + 719163);
  int rc;
  while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
    const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(walk, 0));
    sqlite3_bind_text(find, 1, key, -1, SQLITE_STATIC);
    const bool present = sqlite3_step(find) == SQLITE_ROW;
    sqlite3_reset(find);
    if (present) continue;
    const auto *rec = static_cast<const uint8_t *>(sqlite3_column_blob(walk, 1));
    const int old_length = std::min(sqlite3_column_bytes(walk, 1), bench::kRecordMax - NEWS_GROWTH);
    const int length = bench::convert_record(rec, old_length, day, converted.data());
    step_done(begin);
    sqlite3_bind_text(insert, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, converted.data(), length, SQLITE_STATIC);
    step_done(insert);
    step_done(commit);
  }
  if (rc != SQLITE_DONE) fail("sqlite3_step", sqlite3_errmsg(old));
  for (sqlite3_stmt *s : {walk, find, insert, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(db);
  sqlite3_close(old);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "import") == 0) return import(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "convert") == 0) return convert(argv[2]);
  std::fprintf(stderr, "usage: sqlite_news import|convert DIR\n");
  return 2;
}
