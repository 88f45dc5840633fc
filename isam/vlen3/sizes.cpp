// Block sizes of a pair before there is one (see vlen_sizes_sound in
// isam/vlen3.h): whether a triple is one a pair can have, and the arguments
// vlen_create turns into it.
#include <cstdint>
#include <limits>

#include "isam/vlen3/internal.h"

using namespace vlen3;

extern "C" int16_t vlen_sizes_sound(uint16_t min_block, uint16_t max_block, uint16_t unit) {
  // Judged as an open judges the header of an empty pair with these sizes.
  VlenFile f{};
  set_h32(f, VLEN_H_MAGIC, VLEN_MAGIC);
  set_h16(f, VLEN_H_MIN_BLOCK, min_block);
  set_h16(f, VLEN_H_MAX_BLOCK, max_block);
  set_h16(f, VLEN_H_UNIT, unit);
  if (unit != 0) set_h32(f, VLEN_H_MAP_BASE, map_base_of(min_block, max_block, unit));
  set_h32(f, VLEN_H_STORE_END, kStoreHeaderSize);
  uint8_t copy[kStoreHeaderSize];
  isam::put_u16(copy + 0, min_block);
  isam::put_u16(copy + 2, max_block);
  isam::put_u16(copy + 4, unit);
  const int16_t problem =
      header_problem(f.header, copy, std::numeric_limits<int64_t>::max(), kStoreHeaderSize);
  return problem == 0 ? 1 : 0;
}

extern "C" int32_t vlen_create_length(uint16_t min_block, uint16_t max_block, uint16_t unit) {
  // The create takes a min_block only up to kLargestMaxBlock (and rounds
  // it up to the unit).
  if (vlen_sizes_sound(min_block, max_block, unit) != 1 || min_block > kLargestMaxBlock) return -1;
  // It rounds the largest length (+ the size word) up to the unit, and
  // takes that only up to kLargestMaxBlock: the smallest length that rounds
  // up to max_block stays within it.
  const uint32_t lowest = uint32_t{max_block} - unit + 1;
  const uint32_t block = lowest > min_block ? lowest : min_block;
  return static_cast<int32_t>(block - VLEN_SIZE_WORD);
}

extern "C" uint32_t vlen_sizes_block(uint16_t min_block, uint16_t unit, uint32_t length) {
  return block_size_of(min_block, unit, length);
}
