// Little-endian integer access on byte buffers, the only way the engine reads
// or writes integers in file images.
#ifndef ISAM_BYTES_H
#define ISAM_BYTES_H

#include <cstdint>

namespace isam {

inline uint16_t get_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t get_i16(const uint8_t *p) {
  return static_cast<int16_t>(get_u16(p));
}
inline uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t get_i32(const uint8_t *p) {
  return static_cast<int32_t>(get_u32(p));
}

inline void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_i16(uint8_t *p, int16_t v) {
  put_u16(p, static_cast<uint16_t>(v));
}
inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_i32(uint8_t *p, int32_t v) {
  put_u32(p, static_cast<uint32_t>(v));
}

// The five bytes ESC "del" ESC that begin a freed unit or block.
inline constexpr uint8_t kDeletionMark[5] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};

}  // namespace isam

#endif
