// The data every workload uses, for the engine and for SQLite alike: news
// items shaped like the old news records (96-byte fixed part, then a memo of
// 0..599 bytes ended by 0x1A), with 9-byte text keys "K0000000".. compared
// without regard to letter case. Items are made on demand from their number,
// so that a million of them need no memory.
#ifndef BENCH_SQLITE_DATA_H
#define BENCH_SQLITE_DATA_H

#include <cstdint>
#include <vector>

namespace bench {

inline constexpr int kKeyBytes = 9;      // text and its zero byte
inline constexpr int kOldFixed = 96;     // fixed part of an old record
inline constexpr int kNewFixed = 102;    // fixed part of a converted record
inline constexpr int kRecordMax = 3331;  // largest converted record
inline constexpr int kStoreUnit = 25;    // store allocation unit
inline constexpr uint8_t kMemoEnd = 0x1A;

// Writes item n's key (8 characters and a zero byte) to out.
void item_key(long n, char out[kKeyBytes]);

// Writes item n as an old record to out (room for kRecordMax bytes); returns
// its user length.
int old_record(long n, uint8_t *out);

// Builds the converted record from an old one as the converter does: fixed
// fields copied, day number and a zero 16-bit field at 96, the memo behind
// 102. old_length is the old user length; the result is old_length + 14.
int convert_record(const uint8_t *old, int old_length, int32_t day, uint8_t *out);

// 0..n-1 in a fixed pseudo-random order (the order items are inserted in).
std::vector<int32_t> shuffled(long n, uint32_t seed);

}  // namespace bench

#endif
