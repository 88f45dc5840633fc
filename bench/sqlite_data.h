// The data every workload uses, for the engine and for SQLite alike: news
// items shaped like the old news records (96-byte fixed part, then a memo of
// 0..599 bytes ended by 0x1A), with 9-byte text keys "K0000000".. compared
// without regard to letter case. Items are made on demand from their number,
// so that a million of them need no memory.
#ifndef BENCH_SQLITE_DATA_H
#define BENCH_SQLITE_DATA_H

#include <cstdint>
#include <vector>

#include "news/record.h"

namespace bench {

inline constexpr int kKeyBytes = NEWS_KEY_WIDTH;    // text and its zero byte
inline constexpr int kOldFixed = NEWS_OLD_FIXED;    // fixed part of an old record
inline constexpr int kNewFixed = NEWS_FIXED;        // fixed part of a converted record
inline constexpr int kRecordMax = NEWS_RECORD_MAX;  // largest converted record
inline constexpr int kStoreUnit = NEWS_STORE_UNIT;  // store allocation unit
inline constexpr uint8_t kMemoEnd = MEMO_END;

// Writes item n's key (8 characters and a zero byte) to out.
void item_key(long n, char out[kKeyBytes]);

// Writes item n as an old record to out (room for kRecordMax bytes); returns
// its user length.
int old_record(long n, uint8_t *out);

// Builds the converted record from an old one as the converter does (the
// fixed part by news_renew_fixed, the memo behind it). old_length is the old
// user length; the result is old_length + NEWS_GROWTH.
int convert_record(const uint8_t *old, int old_length, int32_t day, uint8_t *out);

// 0..n-1 in a fixed pseudo-random order (the order items are inserted in).
std::vector<int32_t> shuffled(long n, uint32_t seed);

// Records a range of `length` read from each of `probes` (items of a store of
// n, whose keys sort as their numbers) holds in all, shortened at the end.
long range_records(const std::vector<int32_t> &probes, long n, long length);

}  // namespace bench

#endif
