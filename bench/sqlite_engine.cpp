// The workloads on the engine, through its ISAM layer as the converter and
// the tools use it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "sqlite_data.h"
#include "sqlite_workloads.h"

namespace bench {

namespace {

constexpr uint16_t kMode = ISAM_MODE_STANDARD;  // the converter's open mode
constexpr int32_t kDay = 727168;                // any day number; the converter's is today's
// The key lies at offset 0 of the old and the new layout alike: both databases are created with
// this one definition, and engine_convert relies on it when it copies kKeyBytes from the front of
// an old record.
const int16_t kNewsKey[] = {0, kKeyBytes, 1, -1};
constexpr int16_t kOldRecordMax = kRecordMax - 14;

// Call it straight after the engine call that failed, before another one can change the error
// text. It does not return, since die exits.
void fail(const char *what) {
  die(what, isam_error_text());
}

// The database the old records live in: the old layout's definition.
void create_old(const char *name) {
  if (isam_create_var(name, kNewsKey, kOldFixed, kOldRecordMax, kStoreUnit) != 0) {
    fail("isam_create_var (old layout)");
  }
}

// The engine's own pool defaults (a private pool of 5 entries per index);
// isam_set_buffers on a handle also makes its setting the default, so every
// workload starts from these.
constexpr int16_t kDefaultKind = 1;
constexpr int16_t kDefaultCount = 5;

IsamDb *open_db(const char *name, int16_t pool, uint16_t mode = kMode) {
  // The defaults are put back before the open, so a 64-entry pool set by an earlier workload does
  // not carry over into this handle.
  if (isam_set_buffers(nullptr, -1, kDefaultKind, kDefaultCount) != 0) fail("isam_set_buffers");
  IsamDb *db = isam_open(name, mode);
  if (db == nullptr) fail("isam_open");
  // A pool of 0 keeps the 5 default entries; 64 replaces them for this handle.
  if (pool != 0 && isam_set_buffers(db, -1, 1, pool) != 0) fail("isam_set_buffers");
  return db;
}

// A record buffer of the converter's size.
struct Record {
  uint8_t *p = static_cast<uint8_t *>(isam_alloc_record(nullptr, kRecordMax));
  Record() {
    if (p == nullptr) die("isam_alloc_record", "");
  }
  ~Record() { isam_free_record(p); }
  // The destructor frees p, so a copy would free the same buffer twice.
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
};

// Adds n old records in random key order; one flush at the end (by close).
void fill(const char *name, long n, int16_t pool, uint16_t mode = kMode) {
  IsamDb *db = open_db(name, pool, mode);
  Record r;
  for (int32_t item : shuffled(n, 1)) {
    const int length = old_record(item, r.p);
    if (isam_add_var(db, r.p, static_cast<int16_t>(length)) != length) fail("isam_add_var");
  }
  // The close belongs to the work: engine_insert times fill as a whole, so the final flush counts,
  // as does making the records.
  if (isam_close(db) != 0) fail("isam_close");
}

}  // namespace

std::string Sources::engine(long n) {
  const std::string dir = root_ + "/e" + std::to_string(n);
  const std::string name = dir + "/OLDNEWS";
  // The directory's existence alone marks the store as built: for n = 10000 the first call fills
  // e10000/OLDNEWS, with the default pool whichever pool is measured, and later calls reuse it.
  if (std::filesystem::exists(dir)) return name;
  std::filesystem::create_directory(dir);
  create_old(name.c_str());
  fill(name.c_str(), n, 0);
  return name;
}

Sample engine_convert(long n, int16_t pool) {
  // Fetched before the meter starts, so building the store is not timed. The path is absolute and
  // stays valid after ScratchDir changes the working directory.
  const std::string source = sources().engine(n);
  ScratchDir dir("convert");
  Meter meter;
  meter.start();
  IsamDb *old = open_db(source.c_str(), pool);
  if (isam_create_var("NEWSTEXT", kNewsKey, kNewFixed, kRecordMax, kStoreUnit) != 0) {
    fail("isam_create_var (new layout)");
  }
  IsamDb *db = open_db("NEWSTEXT", pool);
  // b keeps the old record until convert_record has read it; a first carries the key into the
  // lookup and is then overwritten with the converted record.
  Record a, b;
  long converted = 0;
  int32_t r = isam_first(old, b.p);
  while (r > 0) {
    std::memcpy(a.p, b.p, kKeyBytes);
    // Item keys are distinct up to 10,000,000 records, so each lookup is expected to miss and lead
    // to an insert; the count after the loop checks this.
    if (isam_find(db, a.p) <= 0) {
      // The stored length includes the serial and the size word, while convert_record takes the
      // user length alone, so both are subtracted.
      const int stored = isam_record_length(old, isam_position(old));
      const int length = convert_record(b.p, stored - ISAM_SERIAL_SIZE - VLEN_SIZE_WORD, kDay, a.p);
      if (isam_add_var(db, a.p, static_cast<int16_t>(length)) != length) fail("isam_add_var");
      // One flush per record makes each insert its own commit, unlike fill, which leaves flushing
      // to the close.
      if (isam_flush(db) != 0) fail("isam_flush");
      ++converted;
    }
    // A failed read also ends the loop, and then shows up as a converted count short of n.
    r = isam_next(old, b.p);
    if (isam_status(old) == ISAM_AT_END) break;
  }
  if (isam_close(db) != 0 || isam_close(old) != 0) fail("isam_close");
  Sample s = meter.stop();
  if (converted != n) die("convert: records missing", std::to_string(converted).c_str());
  return s;
}

Sample engine_insert(long n, int16_t pool, bool bulk) {
  ScratchDir dir("insert");
  create_old("NEWS");
  Meter meter;
  meter.start();
  fill("NEWS", n, pool, bulk ? kMode | ISAM_MODE_BULK : kMode);
  return meter.stop();
}

Sample engine_lookup(long n, int16_t pool) {
  const std::string source = sources().engine(n);
  // Seed 2, where fill uses 1, keeps the lookups from following the order in which the records
  // were inserted.
  const std::vector<int32_t> probes = shuffled(n, 2);
  Record r;
  Meter meter;
  meter.start();
  IsamDb *db = open_db(source.c_str(), pool);
  for (int32_t item : probes) {
    item_key(item, reinterpret_cast<char *>(r.p));
    if (isam_find(db, r.p) <= 0) fail("isam_find");
  }
  if (isam_close(db) != 0) fail("isam_close");
  return meter.stop();
}

Sample engine_scan(long n, int16_t pool) {
  const std::string source = sources().engine(n);
  Record r;
  Meter meter;
  meter.start();
  IsamDb *db = open_db(source.c_str(), pool);
  long seen = 0;
  for (int32_t got = isam_first(db, r.p); got > 0; got = isam_next(db, r.p)) {
    // Tested before counting, so that a call reporting the end adds nothing to seen.
    if (isam_status(db) == ISAM_AT_END) break;
    ++seen;
  }
  if (isam_close(db) != 0) fail("isam_close");
  Sample s = meter.stop();
  if (seen != n) die("scan: records missing", std::to_string(seen).c_str());
  return s;
}

Sample engine_findscan(long n, int16_t pool) {
  const std::string source = sources().engine(n);
  const std::vector<int32_t> probes = findscan_probes(n);
  Record r;
  long seen = 0;
  Meter meter;
  meter.start();
  IsamDb *db = open_db(source.c_str(), pool);
  for (int32_t item : probes) {
    item_key(item, reinterpret_cast<char *>(r.p));
    if (isam_find(db, r.p) <= 0) fail("isam_find");
    ++seen;
    for (long i = 1; i < kRangeLength; ++i) {
      // A range starting near the last key is cut short: with n = 10000, item 9999 yields one
      // record, which range_records counts as min(kRangeLength, 1).
      if (isam_next(db, r.p) <= 0 || isam_status(db) == ISAM_AT_END) break;
      ++seen;
    }
  }
  if (isam_close(db) != 0) fail("isam_close");
  Sample s = meter.stop();
  if (seen != range_records(probes, n, kRangeLength)) {
    die("findscan: records missing", std::to_string(seen).c_str());
  }
  // run_case divides by this count instead of n, so the figures are per record read, not per
  // record in the store.
  s.records = seen;
  return s;
}

}  // namespace bench
