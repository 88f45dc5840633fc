// The workloads, each twice: on the engine and on SQLite, over the same
// items (sqlite_data.h). Every function runs one measured pass and returns
// its Sample; the stores a pass only reads are built beforehand by Sources,
// outside the measurement.
//
//   convert  copy the n items of a keyed store into a new one, in key order:
//            per item one lookup in the new store and, when the key is new,
//            one insert and one commit (the engine: isam_next on the old
//            database, isam_find + isam_add_var + isam_flush on the new one;
//            SQLite: one transaction per item)
//   insert   n keyed items in random key order into an empty store, one
//            commit at the end (engine_bulk: the engine's bulk build)
//   lookup   n point lookups of random keys, each reading its record
//   scan     all n records in key order
//   findscan the reads of a user of old data: a tenth of the keys looked up
//            in random order, and from each the range of kRangeLength
//            records that starts there, in key order (shorter where the
//            store ends); its rate counts every record read
#ifndef BENCH_SQLITE_WORKLOADS_H
#define BENCH_SQLITE_WORKLOADS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite_measure.h"

namespace bench {

// Read-only source stores of n items, built once per n in a directory of
// their own and kept for the whole program run.
class Sources {
 public:
  Sources();
  ~Sources();
  Sources(const Sources &) = delete;
  Sources &operator=(const Sources &) = delete;
  // Name (path without extension) of an engine database of n old records.
  std::string engine(long n);
  // Path of an SQLite database of n old records.
  std::string sqlite(long n);

 private:
  std::string root_;
};

Sources &sources();

inline constexpr long kRangeLength = 1000;
// The items whose keys findscan looks up in a store of n: a tenth of them, in
// random order.
std::vector<int32_t> findscan_probes(long n);

// pool: entries per index page pool; 0 keeps the engine's default.
Sample engine_convert(long n, int16_t pool);
// bulk: the database is built with ISAM_MODE_BULK (its writes held until the close).
Sample engine_insert(long n, int16_t pool, bool bulk = false);
Sample engine_lookup(long n, int16_t pool);
Sample engine_scan(long n, int16_t pool);
Sample engine_findscan(long n, int16_t pool);

// journal: "WAL" or "OFF" (synchronous=OFF in both).
Sample sqlite_convert(long n, const char *journal);
Sample sqlite_insert(long n);
Sample sqlite_lookup(long n);
Sample sqlite_scan(long n);
Sample sqlite_findscan(long n);

}  // namespace bench

#endif
