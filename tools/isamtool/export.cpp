// `isamtool export N --sqlite FILE`: the database in a new SQLite file.
//
//   export_info  (name, value): the database, its data kind, the order and
//                encoding of the export, the records written
//   records      address (the record number), serial, key_order (the place
//                in key 0's order from 1; null in address order), one column
//                per key decoded by its type (text keys as text in the
//                encoding, a case-insensitive one COLLATE NOCASE; int16 and
//                int32 keys as integers; others as their bytes), length and
//                data (the user record as a blob); an index per key
//   news         for a news database only (one variable-length key over the
//                item key, as news/record.h gives it): the news fields as
//                columns, the day number beside the date it stands for
//
// Everything is written in one transaction into a file made new (an existing
// one is refused unless --replace), checked with PRAGMA integrity_check and
// synced before the command says it is done; on a failure the file is
// removed again.
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "isam/bytes.h"
#include "isam/repair.h"
#include "news/record.h"
#include "platform/platform.h"
#include "tools/isamtool/codepage.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/export_source.h"
#include "tools/isamtool/news_item.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

enum class Column { kText, kInt16, kInt32, kBytes };

Column column_of(const ExportKey &key, bool raw) {
  const unsigned type = key.kind & ISAM_KEY_TYPE_MASK;
  if (type == 1 || type == 5) return raw ? Column::kBytes : Column::kText;
  if (key.segments.size() == 1 && type == 3 && key.segments[0].second == 2) return Column::kInt16;
  if (key.segments.size() == 1 && type == 4 && key.segments[0].second == 4) return Column::kInt32;
  return Column::kBytes;
}

// The bytes of a key's segments in a user record (past its end: zeros).
// A text key's segment ends at its zero byte; a byte key's trailing zeros
// are dropped.
std::string key_bytes(const ExportKey &key, const uint8_t *user, size_t length) {
  const unsigned type = key.kind & ISAM_KEY_TYPE_MASK;
  std::string s;
  for (const auto &[offset, width] : key.segments) {
    std::string part;
    for (int i = 0; i < width; ++i) {
      const size_t at = static_cast<size_t>(offset) + static_cast<size_t>(i);
      const char c = at < length ? static_cast<char>(user[at]) : '\0';
      if (type == 1 && c == '\0') break;
      part += c;
    }
    s += part;
  }
  if (type == 5) s.erase(s.find_last_not_of('\0') + 1);
  return s;
}

// The news database's definition: one key, text without case, one segment
// over the item key.
bool is_news_definition(const std::vector<ExportKey> &keys) {
  if (keys.size() != 1 || keys[0].segments.size() != 1) return false;
  return (keys[0].kind & ISAM_KEY_TYPE_MASK) == static_cast<uint16_t>(news_key_list[2]) &&
         keys[0].segments[0].first == news_key_list[0] &&
         keys[0].segments[0].second == news_key_list[1];
}

struct Sqlite {
  sqlite3 *db = nullptr;
  ~Sqlite() {
    if (db != nullptr) sqlite3_close(db);
  }
  std::string error() const { return db == nullptr ? "no memory" : sqlite3_errmsg(db); }
  bool exec(const std::string &sql, std::string &why) const {
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    why = message != nullptr ? message : error();
    sqlite3_free(message);
    return false;
  }
};

struct Statement {
  sqlite3_stmt *st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
  void text(int at, const std::string &s, bool raw) const {
    if (raw) {
      sqlite3_bind_blob(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  bool run(const Sqlite &db, std::string &why) const {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_DONE) return true;
    why = db.error();
    return false;
  }
};

bool prepare(const Sqlite &db, const std::string &sql, Statement &s, std::string &why) {
  if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &s.st, nullptr) == SQLITE_OK) return true;
  why = db.error();
  return false;
}

constexpr const char *kNewsTable =
    "CREATE TABLE news (\n"
    "  address INTEGER PRIMARY KEY REFERENCES records (address),\n"
    "  \"key\" TEXT COLLATE NOCASE NOT NULL, -- the item key\n"
    "  conference INTEGER NOT NULL,\n"
    "  text1 TEXT NOT NULL, -- the text at offset 11 (the poster)\n"
    "  title TEXT NOT NULL,\n"
    "  text2 TEXT NOT NULL, -- the text at offset 83 (a date as the add-on wrote it)\n"
    "  flag INTEGER NOT NULL,\n"
    "  day_number INTEGER, -- new layout only: the day of the conversion\n"
    "  day_date TEXT, -- ISO 8601 date of day_number; the add-on read two-digit years as 19xx,\n"
    "                 -- so a conversion run in 2005 shows 1905\n"
    "  field100 INTEGER, -- new layout only\n"
    "  memo TEXT NOT NULL, -- without its 0x1A end byte; CR LF read as LF\n"
    "  memo_ends INTEGER NOT NULL -- 1 when a 0x1A ended the memo\n"
    ");\n"
    "CREATE INDEX news_key ON news (\"key\");\n";

// Whether something is at exactly `path` (not at a name that differs from
// it only in letter case): 1 or 0, -1 when its folder cannot be listed.
int exactly_there(const std::string &path) {
  struct Seen {
    const std::string &path;
    bool there;
  } seen{path, false};
  const auto found = [](void *c, const char *entry, int) {
    auto &s = *static_cast<Seen *>(c);
    if (s.path == entry) s.there = true;
  };
  const int n = plat_find_matches(path.c_str(), found, &seen);
  return n < 0 ? -1 : seen.there ? 1 : 0;
}

std::string errno_text(int saved) {
  return saved != 0 ? std::string(": ") + std::strerror(saved) : std::string();
}

// Deletes the file at exactly `path` when there is one.
bool remove_if_there(const std::string &path, std::string &why) {
  const int there = exactly_there(path);
  if (there < 0) {
    why = path + " cannot be replaced: its folder cannot be listed";
    return false;
  }
  errno = 0;
  if (there == 1 && plat_delete(path.c_str()) != 0) {
    why = path + " cannot be replaced" + errno_text(errno);
    return false;
  }
  return true;
}

// Makes `path` as a new empty file (refusing one that exists), so that
// SQLite opens it as a new database. It takes after `like`, the data file
// whose records it will hold: never more open than that file, and with its
// owner where the process may give it.
bool make_new_file(const std::string &path, const std::string &like, bool replace,
                   std::string &why) {
  if (replace) {
    if (!remove_if_there(path, why)) return false;
    std::string ignored;
    remove_if_there(path + "-journal", ignored);
  }
  plat_create_new_like(nullptr, like.c_str());
  errno = 0;
  const int fd = plat_create(path.c_str());
  const int saved = errno;
  plat_create_plain();
  if (fd < 0) {
    why = saved == EEXIST ? path + " exists; --replace writes over it"
                          : path + " cannot be made" + errno_text(saved);
    return false;
  }
  if (plat_close(fd) != 0) {
    std::string ignored;
    remove_if_there(path, ignored);
    why = path + " cannot be made: its close failed";
    return false;
  }
  return true;
}

// The folder entry of a file made new reaches the disk with its folder;
// false when that fails.
bool sync_folder_of(const std::string &path) {
  return plat_sync_directory(path.c_str()) == 0;
}

struct Tally {
  uint64_t written = 0;
  uint64_t skipped = 0;
  uint64_t news = 0;
};

bool write_all(const ExportOptions &o, ExportSource &source, const TextDecoder &decoder,
               const Sqlite &db, Tally &tally, std::ostream &err, std::string &why) {
  const bool raw = decoder.raw();
  const std::vector<ExportKey> &keys = source.keys();
  const bool news = !source.fixed() && is_news_definition(keys);
  NewsLayout layout;
  if (news) {
    layout = news_layout(source.fixed_file(), source.var_file(), o.layout);
    if (!layout.note.empty()) err << "isamtool: " << layout.note << '\n';
  }

  std::string sql =
      "PRAGMA foreign_keys = OFF;\nBEGIN;\n"
      "CREATE TABLE export_info (name TEXT PRIMARY KEY, value);\n"
      "CREATE TABLE records (\n  address INTEGER PRIMARY KEY, -- the record number\n"
      "  serial INTEGER NOT NULL,\n"
      "  key_order INTEGER, -- place in key 0's order from 1; null when exported by address\n";
  std::string insert = "INSERT INTO records VALUES (?, ?, ?";
  for (size_t k = 0; k < keys.size(); ++k) {
    const Column c = column_of(keys[k], raw);
    const char *type = c == Column::kText    ? "TEXT COLLATE NOCASE"
                       : c == Column::kBytes ? "BLOB"
                                             : "INTEGER";
    sql += "  key" + std::to_string(k) + " " + type + ",\n";
    insert += ", ?";
  }
  sql += "  length INTEGER NOT NULL, -- user bytes\n  data BLOB NOT NULL -- the user record\n);\n";
  insert += ", ?, ?)";
  if (news) sql += kNewsTable;
  if (!db.exec(sql, why)) return false;

  Statement records;
  Statement items;
  if (!prepare(db, insert, records, why)) return false;
  if (news &&
      !prepare(db, "INSERT INTO news VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", items, why)) {
    return false;
  }

  Progress progress("export", source.progress_total());
  uint32_t address = 0;
  std::vector<uint8_t> stored;
  std::string skipped;
  uint64_t place = 0;
  while (source.next(address, stored, skipped)) {
    ++place;
    progress.step(source.progress_done());
    if (!skipped.empty()) {
      progress.done();  // the sentence gets a line of its own; the bar comes back
      err << "isamtool: " << skipped << '\n';
      ++tally.skipped;
      continue;
    }
    const uint8_t *user = stored.data() + ISAM_SERIAL_SIZE;
    const size_t length = stored.size() - ISAM_SERIAL_SIZE;
    int at = 1;
    sqlite3_bind_int64(records.st, at++, address);
    sqlite3_bind_int64(records.st, at++,
                       isam_stored_serial(stored.data(), static_cast<uint32_t>(stored.size())));
    if (o.by_address) {
      sqlite3_bind_null(records.st, at++);
    } else {
      sqlite3_bind_int64(records.st, at++, static_cast<sqlite3_int64>(place));
    }
    for (const ExportKey &key : keys) {
      const std::string bytes = key_bytes(key, user, length);
      const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
      switch (column_of(key, raw)) {
        case Column::kText:
          records.text(at++, decoder.text(b, bytes.size()), false);
          break;
        case Column::kInt16:
          sqlite3_bind_int(records.st, at++, bytes.size() == 2 ? isam::get_i16(b) : 0);
          break;
        case Column::kInt32:
          sqlite3_bind_int(records.st, at++, bytes.size() == 4 ? isam::get_i32(b) : 0);
          break;
        case Column::kBytes:
          records.text(at++, bytes, true);
          break;
      }
    }
    sqlite3_bind_int64(records.st, at++, static_cast<sqlite3_int64>(length));
    sqlite3_bind_blob(records.st, at++, user, static_cast<int>(length), SQLITE_TRANSIENT);
    if (!records.run(db, why)) return false;
    ++tally.written;
    if (!news) continue;
    if (length < layout.fixed) {
      progress.done();
      err << "isamtool: record " << address
          << " is shorter than the fixed part of a news record: in the records table only\n";
      ++tally.skipped;
      continue;
    }
    const NewsItemText n = news_item_text(user, length, layout.new_layout, decoder);
    at = 1;
    sqlite3_bind_int64(items.st, at++, address);
    items.text(at++, n.key, raw);
    sqlite3_bind_int(items.st, at++, n.conference);
    items.text(at++, n.text1, raw);
    items.text(at++, n.title, raw);
    items.text(at++, n.text2, raw);
    sqlite3_bind_int(items.st, at++, n.flag);
    if (layout.new_layout) {
      sqlite3_bind_int(items.st, at++, n.day_number);
      if (n.day_date.empty()) {
        sqlite3_bind_null(items.st, at++);
      } else {
        items.text(at++, n.day_date, false);
      }
      sqlite3_bind_int(items.st, at++, n.field100);
    } else {
      at += 3;  // null
    }
    items.text(at++, n.memo, raw);
    sqlite3_bind_int(items.st, at++, n.memo_ends ? 1 : 0);
    if (!items.run(db, why)) return false;
    ++tally.news;
  }
  progress.done();

  // The indexes after the rows: one sort each instead of an insert per row.
  std::string tail;
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string column = "key" + std::to_string(k);
    const char *direction = (keys[k].kind & ISAM_KEY_DESCENDING) != 0 ? " DESC" : "";
    tail +=
        "CREATE INDEX records_" + column + " ON records (" + column + direction + ", serial);\n";
  }
  Statement info;
  if (!db.exec(tail, why) || !prepare(db, "INSERT INTO export_info VALUES (?, ?)", info, why)) {
    return false;
  }
  const auto put = [&](const char *name, const std::string &value) {
    sqlite3_bind_text(info.st, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(info.st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    return info.run(db, why);
  };
  if (!put("database", o.name) || !put("data", source.fixed() ? "fixed" : "variable") ||
      !put("order", o.by_address ? "address" : "key 0") || !put("encoding", decoder.name()) ||
      !put("records", std::to_string(tally.written)) ||
      (news && !put("news_layout", layout.new_layout ? "new" : "old"))) {
    return false;
  }
  return db.exec("COMMIT;", why);
}

bool integrity_ok(const Sqlite &db, std::string &why) {
  Statement check;
  if (!prepare(db, "PRAGMA integrity_check", check, why)) return false;
  std::string result;
  while (sqlite3_step(check.st) == SQLITE_ROW) {
    const unsigned char *row = sqlite3_column_text(check.st, 0);
    result += row != nullptr ? reinterpret_cast<const char *>(row) : "";
  }
  if (result == "ok") return true;
  why = "the SQLite file fails its integrity check: " + result;
  return false;
}

}  // namespace

int run_export(const ExportOptions &o, std::ostream &out, std::ostream &err) {
  TextDecoder decoder;
  std::string why;
  if (!TextDecoder::make(o.encoding, decoder, why)) {
    err << "isamtool: " << why << '\n';
    return kExitUsage;
  }
  ExportSource source;
  if (!source.open(o.name, o.by_address, why)) {
    err << "isamtool: " << why << '\n';
    return kExitUsage;
  }
  if (!source.definition_problem().empty()) {
    err << "isamtool: the definition block has a fault (" << source.definition_problem()
        << "): only the keys before it have columns\n";
  }
  std::string base(repair_database_name(o.name.c_str(), nullptr, 0), '\0');
  repair_database_name(o.name.c_str(), base.data(), static_cast<uint32_t>(base.size() + 1));
  const std::string data_file = resolved(base + (source.fixed() ? ".dt" : ".st"));
  if (!make_new_file(o.sqlite, data_file, o.replace, why)) {
    err << "isamtool: " << why << '\n';
    return kExitUsage;
  }
  Tally tally;
  bool done = false;
  {
    Sqlite db;
    if (sqlite3_open_v2(o.sqlite.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      why = db.error();
    } else if (write_all(o, source, decoder, db, tally, err, why) && integrity_ok(db, why)) {
      done = sqlite3_close(db.db) == SQLITE_OK;
      if (!done) why = db.error();
      db.db = nullptr;
    }
  }
  if (!done) {
    std::string ignored;
    remove_if_there(o.sqlite, ignored);
    remove_if_there(o.sqlite + "-journal", ignored);
    err << "isamtool: " << o.sqlite << " not written (removed again): " << why << '\n';
    return kExitUsage;
  }
  if (plat_sync_file(o.sqlite.c_str()) != 0) {
    err << "isamtool: " << o.sqlite
        << " was written but cannot be put on disk (its sync failed); a crash now may lose it\n";
    return kExitUsage;
  }
  if (!sync_folder_of(o.sqlite)) {
    err << "isamtool: " << o.sqlite
        << " was written but cannot be put on disk (its folder's sync failed); a crash now may "
           "lose it\n";
    return kExitUsage;
  }

  bool problems = tally.skipped != 0;
  if (!source.stop().empty()) {
    err << "isamtool: " << source.stop() << '\n';
    problems = true;
  } else if (!o.by_address && source.reached() < source.counted()) {
    err << "isamtool: index 0 reaches " << source.reached() << " of the "
        << counted(source.counted(), "record", "records")
        << " the data file counts: the records it does not reach are not exported; isamtool "
           "export "
        << o.name << " --by-address exports them all\n";
    problems = true;
  }
  out << o.sqlite << ": " << counted(tally.written, "record", "records");
  if (tally.news != 0) out << ", " << counted(tally.news, "news item", "news items");
  if (tally.skipped != 0) out << " (" << tally.skipped << " skipped)";
  out << ", text in " << decoder.name() << '\n';
  if (tally.skipped != 0) {
    err << "isamtool: " << counted(tally.skipped, "record", "records") << " skipped\n";
  }
  return problems ? kExitProblems : kExitSound;
}

}  // namespace isamtool
