#include "sqlite_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

namespace bench {

namespace {

// A well-mixed 32-bit value of n, so that memo lengths do not follow the keys.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

void item_key(long n, char out[kKeyBytes]) {
  long digits = n % 10000000;
  out[0] = 'K';
  for (int i = 7; i >= 1; --i) {
    out[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  out[8] = 0;
}

int old_record(long n, uint8_t *out) {
  char key[kKeyBytes];
  item_key(n, key);
  char poster[32];
  std::snprintf(poster, sizeof poster, "Poster %ld", n % 97);
  char title[64];
  std::snprintf(title, sizeof title, "Generated news item number %ld", n);
  // Memos of 0..599 bytes, one letter each; room for the longest and its end.
  static uint8_t memo[600];
  const size_t memo_length = mix(static_cast<uint32_t>(n)) % 600;
  std::memset(memo, 'a' + static_cast<int>(n % 26), memo_length);
  const NewsItem item = {
      key, static_cast<int16_t>(n % 40), poster, title, "12/01/92", 'N', memo, memo_length};
  return static_cast<int>(news_encode_old(out, kOldFixed + sizeof memo + 1, &item));
}

int convert_record(const uint8_t *old, int old_length, int32_t day, uint8_t *out) {
  news_renew_fixed(out, old, day);
  size_t memo_length = 0;
  const int32_t length = news_renew_memo(out, old, old_length, old_length, &memo_length, nullptr);
  // The converted record is 8 bytes longer than its memo needs; those bytes
  // carry no meaning (zero here).
  const auto used = static_cast<int32_t>(NEWS_FIXED + memo_length + 1);
  if (used < length) std::memset(out + used, 0, static_cast<size_t>(length - used));
  return length;
}

std::vector<int32_t> shuffled(long n, uint32_t seed) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

long range_records(const std::vector<int32_t> &probes, long n, long length) {
  long total = 0;
  for (int32_t item : probes) total += std::min(length, n - item);
  return total;
}

}  // namespace bench
