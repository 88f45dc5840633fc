// The workloads on SQLite: one table of (key, record) with a unique key
// compared without regard to letter case (COLLATE NOCASE), prepared
// statements throughout, synchronous=OFF.
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite_data.h"
#include "sqlite_workloads.h"

namespace bench {

namespace {

constexpr int32_t kDay = 727168;

// Owns one connection. Every Statement made on it must be destroyed first: sqlite3_close refuses
// while a prepared statement is left, and the destructor then ends the program. Declaring the Db
// before its Statements in a block gives that order.
class Db {
 public:
  Db(const std::string &path, const char *journal) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      die("sqlite3_open_v2", sqlite3_errmsg(db_));
    }
    exec((std::string("PRAGMA journal_mode=") + journal).c_str());
    exec("PRAGMA synchronous=OFF");
  }
  ~Db() {
    if (sqlite3_close(db_) != SQLITE_OK) die("sqlite3_close", sqlite3_errmsg(db_));
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) die(sql, message);
  }
  sqlite3 *get() { return db_; }
  void create_table() {
    // UNIQUE makes SQLite keep an index on key in NOCASE order, which can serve the equality
    // lookups, the key >= ranges and ORDER BY key alike.
    exec("CREATE TABLE news(key TEXT NOT NULL COLLATE NOCASE UNIQUE, rec BLOB NOT NULL)");
  }

 private:
  sqlite3 *db_ = nullptr;
};

class Statement {
 public:
  Statement(Db &db, const char *sql) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &s_, nullptr) != SQLITE_OK) {
      die(sql, sqlite3_errmsg(db.get()));
    }
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  sqlite3_stmt *get() { return s_; }
  // Steps once; true for a row, false when done.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die("sqlite3_step", sqlite3_errmsg(sqlite3_db_handle(s_)));
    return false;
  }
  // Copies the blob in column of the current row into record, as a reader
  // of the record would.
  void copy_blob(int column, std::vector<uint8_t> &record) {
    const int length = sqlite3_column_bytes(s_, column);
    std::memcpy(record.data(), sqlite3_column_blob(s_, column), static_cast<size_t>(length));
  }
  // Runs a statement that returns no rows and makes it ready again.
  void run() {
    step();
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(s_);
  }

 private:
  sqlite3_stmt *s_ = nullptr;
};

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the key's bytes must stay in
// place and unchanged until the statement has been stepped and reset.
void bind_key(Statement &s, const char *key) {
  sqlite3_bind_text(s.get(), 1, key, -1, SQLITE_STATIC);
}

void fill(Db &db, long n) {
  Statement insert(db, "INSERT INTO news(key, rec) VALUES(?1, ?2)");
  std::vector<uint8_t> record(kRecordMax);
  db.exec("BEGIN");
  for (int32_t item : shuffled(n, 1)) {
    const int length = old_record(item, record.data());
    // The record starts with its zero-terminated key, so the same buffer serves both columns; the
    // length -1 makes SQLite stop at the zero.
    bind_key(insert, reinterpret_cast<const char *>(record.data()));
    sqlite3_bind_blob(insert.get(), 2, record.data(), length, SQLITE_STATIC);
    insert.run();
  }
  db.exec("COMMIT");
}

}  // namespace

std::string Sources::sqlite(long n) {
  const std::string path = root_ + "/s" + std::to_string(n) + ".db";
  if (std::filesystem::exists(path)) return path;
  Db db(path, "WAL");
  db.create_table();
  fill(db, n);
  return path;
}

Sample sqlite_convert(long n, const char *journal) {
  const std::string source = sources().sqlite(n);
  ScratchDir dir("convert");
  std::vector<uint8_t> converted(kRecordMax + 16);
  long added = 0;
  Meter meter;
  meter.start();
  {
    // The block closes both databases before meter.stop(), so the cost of closing counts as part
    // of the run.
    Db old(source, "WAL");
    Db db("news.db", journal);
    db.create_table();
    Statement walk(old, "SELECT key, rec FROM news ORDER BY key");
    Statement find(db, "SELECT 1 FROM news WHERE key = ?1");
    Statement insert(db, "INSERT INTO news(key, rec) VALUES(?1, ?2)");
    Statement begin(db, "BEGIN");
    Statement commit(db, "COMMIT");
    while (walk.step()) {
      // The pointer belongs to walk's current row and holds until walk steps again, which is long
      // enough for both find and insert to use it uncopied.
      const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(walk.get(), 0));
      bind_key(find, key);
      const bool present = find.step();
      // Needed whether or not a row came back: it ends the lookup's read before the transaction
      // below and lets the next key be bound.
      sqlite3_reset(find.get());
      if (present) continue;
      const auto *old_rec = static_cast<const uint8_t *>(sqlite3_column_blob(walk.get(), 1));
      const int old_length = sqlite3_column_bytes(walk.get(), 1);
      const int length = convert_record(old_rec, old_length, kDay, converted.data());
      begin.run();
      bind_key(insert, key);
      sqlite3_bind_blob(insert.get(), 2, converted.data(), length, SQLITE_STATIC);
      insert.run();
      commit.run();
      ++added;
    }
  }
  Sample s = meter.stop();
  // Checked after the meter has stopped. A key skipped as already present also leaves added below
  // n, so it ends the program here.
  if (added != n) die("convert: records missing", std::to_string(added).c_str());
  return s;
}

Sample sqlite_insert(long n) {
  ScratchDir dir("insert");
  Meter meter;
  meter.start();
  {
    Db db("news.db", "WAL");
    db.create_table();
    // Includes the single commit at the end of fill.
    fill(db, n);
  }
  return meter.stop();
}

Sample sqlite_lookup(long n) {
  const std::string source = sources().sqlite(n);
  const std::vector<int32_t> probes = shuffled(n, 2);
  std::vector<uint8_t> record(kRecordMax);
  Meter meter;
  meter.start();
  {
    Db db(source, "WAL");
    Statement find(db, "SELECT rec FROM news WHERE key = ?1");
    char key[kKeyBytes];
    for (int32_t item : probes) {
      item_key(item, key);
      bind_key(find, key);
      if (!find.step()) die("lookup: key missing", key);
      find.copy_blob(0, record);
      // Must come before item_key overwrites the buffer that find still points to.
      sqlite3_reset(find.get());
    }
  }
  return meter.stop();
}

Sample sqlite_scan(long n) {
  const std::string source = sources().sqlite(n);
  std::vector<uint8_t> record(kRecordMax);
  long seen = 0;
  Meter meter;
  meter.start();
  {
    Db db(source, "WAL");
    Statement walk(db, "SELECT key, rec FROM news ORDER BY key");
    while (walk.step()) {
      walk.copy_blob(1, record);
      ++seen;
    }
  }
  Sample s = meter.stop();
  if (seen != n) die("scan: records missing", std::to_string(seen).c_str());
  return s;
}

Sample sqlite_findscan(long n) {
  const std::string source = sources().sqlite(n);
  const std::vector<int32_t> probes = findscan_probes(n);
  std::vector<uint8_t> record(kRecordMax);
  long seen = 0;
  Meter meter;
  meter.start();
  {
    Db db(source, "WAL");
    // The range includes the probed key itself and ends early at the end of the store: with 5000
    // records, a probe that has 4800 keys before it yields 200 rows, not 1000.
    Statement range(db, "SELECT key, rec FROM news WHERE key >= ?1 ORDER BY key LIMIT ?2");
    char key[kKeyBytes];
    for (int32_t item : probes) {
      item_key(item, key);
      bind_key(range, key);
      sqlite3_bind_int64(range.get(), 2, kRangeLength);
      while (range.step()) {
        range.copy_blob(1, record);
        ++seen;
      }
      sqlite3_reset(range.get());
    }
  }
  Sample s = meter.stop();
  // Short ranges make the total depend on which keys were probed, so the expected count is worked
  // out from the probes rather than as their number times kRangeLength.
  if (seen != range_records(probes, n, kRangeLength)) {
    die("findscan: records missing", std::to_string(seen).c_str());
  }
  // The ranges overlap and repeat records, so the count handled differs from the store's size and
  // is reported separately.
  s.records = seen;
  return s;
}

}  // namespace bench
