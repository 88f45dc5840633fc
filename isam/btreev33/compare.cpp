// Key order. The user part of a key is compared by the index's comparison
// type; between equal user parts of a duplicate index the discriminator
// decides (the caller's int32 in front for the record kind, the int32
// sequence number behind for the sequence kind), so every stored key is
// distinct. The direction turns the whole order round.
//
// Comparison types (kind bits 0..3):
//   1  text, letter case ignored, ends after a NUL in the first key
//   3  int16          4  int32
//   5  bytes, letter case ignored, exactly `length` bytes
//   others: the routine installed with bt_compare_hook; with none installed
//   the bytes are compared as unsigned values, so every index has a total
//   order even before its caller installs its routine.
#include <bit>
#include <cstdint>
#include <cstring>

#include "isam/btreev33/internal.h"

namespace {

int fold(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

uint64_t word_at(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool has_zero_byte(uint64_t w) {
  return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

// Bytes that are equal fold equal, so the bytes up to the first one that
// differs are passed over a word at a time. For text a word that holds a NUL
// is left to the byte compare, which ends after the NUL. Returns where the
// byte compare starts.
int16_t equal_prefix(int16_t length, const uint8_t *a, const uint8_t *b, bool stop_at_nul) {
  int16_t i = 0;
  while (i + 8 <= length) {
    const uint64_t wa = word_at(a + i);
    if (stop_at_nul && has_zero_byte(wa)) break;
    if (const uint64_t x = wa ^ word_at(b + i); x != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return static_cast<int16_t>(i + std::countr_zero(x) / 8);
      }
      break;
    }
    i = static_cast<int16_t>(i + 8);
  }
  return i;
}

int16_t compare_text(int16_t length, const uint8_t *a, const uint8_t *b) {
  for (int16_t i = equal_prefix(length, a, b, true); i < length; ++i) {
    const int ca = fold(a[i]);
    const int cb = fold(b[i]);
    if (ca != cb) return static_cast<int16_t>(ca - cb);
    if (a[i] == 0) break;
  }
  return 0;
}

int16_t compare_folded_bytes(int16_t length, const uint8_t *a, const uint8_t *b) {
  for (int16_t i = equal_prefix(length, a, b, false); i < length; ++i) {
    const int ca = fold(a[i]);
    const int cb = fold(b[i]);
    if (ca != cb) return static_cast<int16_t>(ca - cb);
  }
  return 0;
}

int16_t compare_plain_bytes(int16_t length, const uint8_t *a, const uint8_t *b) {
  const int r = std::memcmp(a, b, static_cast<size_t>(length));
  return static_cast<int16_t>((r > 0) - (r < 0));
}

template <typename T>
int16_t sign_of(T a, T b) {
  return static_cast<int16_t>((a > b) - (a < b));
}

int16_t clamp16(int v) {
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(v);
}

}  // namespace

using namespace btree;

int16_t bt_compare_values(int16_t length, int16_t type, const void *a, const void *b) {
  const auto *pa = static_cast<const uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  if (length < 0) length = 0;
  switch (type & 0x0F) {
    case 1:
      return compare_text(length, pa, pb);
    case 3:
      // A key too short for its integer type is compared as bytes rather
      // than read past its end.
      if (length < 2) return compare_plain_bytes(length, pa, pb);
      return sign_of(isam::get_i16(pa), isam::get_i16(pb));
    case 4:
      if (length < 4) return compare_plain_bytes(length, pa, pb);
      return sign_of(isam::get_i32(pa), isam::get_i32(pb));
    case 5:
      return compare_folded_bytes(length, pa, pb);
    default: {
      BtCompareFn hook = bt_compare_hook(nullptr);
      if (hook != nullptr) return hook(length, type, a, b);
      return compare_plain_bytes(length, pa, pb);
    }
  }
}

int16_t bt_builtin_comparison(uint16_t type) {
  switch (type & 0x0F) {
    case 1:
    case 3:
    case 4:
    case 5:
      return 1;
    default:
      return 0;
  }
}

int16_t bt_compare_keys(BtIndex *ix, void *a, const void *b) {
  auto *pa = static_cast<uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  const int16_t offset = ix->user_offset;
  const int16_t dir = direction(ix);
  const int16_t r = bt_compare_values(static_cast<int16_t>(ix->compared_length - offset), kind(ix),
                                      pa + offset, pb + offset);
  const int16_t k = key_length(ix);
  // A stored key too short to hold its discriminator has none to compare.
  if (!has_duplicates(ix) || r != 0 || k < 4) return clamp16(r * dir);

  const int tail = record_kind(ix) ? 0 : k - 4;
  if (sequence_kind(ix) && work.insert_mode != 0 && isam::get_i32(pa + tail) == 0) {
    // A new key meeting its group for the first time takes the next sequence
    // number and so sorts after every entry already in the group.
    const uint32_t next = h32(ix, FLEN_H_SERIAL) + 1u;
    put_h32(ix, FLEN_H_SERIAL, next);
    isam::put_u32(pa + tail, next);
    return dir;
  }
  return clamp16(sign_of(isam::get_i32(pa + tail), isam::get_i32(pb + tail)) * dir);
}
