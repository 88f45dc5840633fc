#include "tools/isamtool/hexdigits.h"

#include <cstring>

namespace isamtool {

namespace {

// Sixteen characters at a time in the compiler's vector types (plain SIMD
// registers where the machine has them, else the compiler splits them).
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Mask16 = int8_t __attribute__((vector_size(16)));
using Halves8 = uint16_t __attribute__((vector_size(16)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));

constexpr size_t kStep = 16;

Bytes16 load16(const char *p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// All ones in the lanes whose character is no hex digit: a digit is
// 0x30-0x39, a letter 0x41-0x46 or 0x61-0x66 (one range once the case bit
// 0x20 is set).
Mask16 not_hex(Bytes16 c) {
  return reinterpret_cast<Mask16>((c - '0') > 9) & reinterpret_cast<Mask16>(((c | 0x20) - 'a') > 5);
}

bool none_set(Mask16 m) {
  uint64_t halves[2];
  std::memcpy(halves, &m, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// The value of a character known to be a hex digit: its low four bits,
// plus 9 for a letter (bit 0x40 set).
uint8_t value_of(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  return static_cast<uint8_t>((c & 0x0F) + ((c >> 6) & 1) * 9);
}

bool tail_is_hex(std::string_view digits, size_t from) {
  for (size_t i = from; i < digits.size(); ++i) {
    if (hex_digit_value(digits[i]) < 0) return false;
  }
  return true;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_digits_only(std::string_view digits) {
  Mask16 bad = {};
  size_t i = 0;
  for (; i + kStep <= digits.size(); i += kStep) bad |= not_hex(load16(digits.data() + i));
  return none_set(bad) && tail_is_hex(digits, i);
}

bool decode_hex_digits(std::string_view digits, uint8_t *out) {
  Mask16 bad = {};
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Each pair of digits as one 16-bit lane: the first (high half) in the
  // lane's low byte.
  for (; i + kStep <= digits.size(); i += kStep) {
    const Bytes16 c = load16(digits.data() + i);
    bad |= not_hex(c);
    const Bytes16 values = (c & 0x0F) + ((c >> 6) & 1) * 9;
    Halves8 pairs;
    std::memcpy(&pairs, &values, sizeof pairs);
    const Bytes8 bytes = __builtin_convertvector(((pairs & 0xFF) << 4) | (pairs >> 8), Bytes8);
    std::memcpy(out + i / 2, &bytes, sizeof bytes);
  }
#endif
  if (!none_set(bad) || !tail_is_hex(digits, i)) return false;
  for (; i + 1 < digits.size(); i += 2) {
    out[i / 2] = static_cast<uint8_t>(value_of(digits[i]) << 4 | value_of(digits[i + 1]));
  }
  return true;
}

}  // namespace isamtool
