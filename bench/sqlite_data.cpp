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

// A text field: the text cut to width - 1 characters, zeros behind it.
void put_text(uint8_t *to, const char *text, size_t width) {
  std::memset(to, 0, width);
  std::memcpy(to, text, std::min(std::strlen(text), width - 1));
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
  char text[64];
  item_key(n, text);
  put_text(out, text, kKeyBytes);
  const auto conference = static_cast<int16_t>(n % 40);
  out[9] = static_cast<uint8_t>(conference & 0xFF);
  out[10] = static_cast<uint8_t>((conference >> 8) & 0xFF);
  std::snprintf(text, sizeof text, "Poster %ld", n % 97);
  put_text(out + 11, text, 21);
  std::snprintf(text, sizeof text, "Generated news item number %ld", n);
  put_text(out + 32, text, 51);
  put_text(out + 83, "12/01/92", 12);
  out[95] = 'N';
  const size_t memo = mix(static_cast<uint32_t>(n)) % 600;
  std::memset(out + kOldFixed, 'a' + static_cast<int>(n % 26), memo);
  out[kOldFixed + memo] = kMemoEnd;
  return kOldFixed + static_cast<int>(memo) + 1;
}

int convert_record(const uint8_t *old, int old_length, int32_t day, uint8_t *out) {
  std::memcpy(out, old, kOldFixed);
  for (int i = 0; i < 4; ++i) out[96 + i] = static_cast<uint8_t>((day >> (8 * i)) & 0xFF);
  out[100] = 0;
  out[101] = 0;
  int i = kOldFixed;
  uint8_t *to = out + kNewFixed;
  while (i < old_length && old[i] != kMemoEnd) *to++ = old[i++];
  *to = kMemoEnd;
  const int length = old_length + 14;
  // The converted record is 8 bytes longer than its memo needs; those bytes
  // carry no meaning (zero here).
  const auto used = static_cast<int>(to - out) + 1;
  if (used < length) std::memset(out + used, 0, static_cast<size_t>(length - used));
  return length;
}

std::vector<int32_t> shuffled(long n, uint32_t seed) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

}  // namespace bench
