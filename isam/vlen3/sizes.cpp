// Block sizes of a pair before there is one (see vlen_sizes_sound in
// isam/vlen3.h): whether a triple is one a pair can have, the arguments
// vlen_create turns into it and the smallest block it makes from them, and
// the sizes one file of a pair carries, read without opening the pair.
#include <cstdint>
#include <limits>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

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

extern "C" uint16_t vlen_create_min_block(uint16_t min_block, uint16_t unit) {
  const uint16_t kept = min_block < kDefaultMinBlock ? kDefaultMinBlock : min_block;
  if (kept > kLargestMaxBlock) return 0;
  const uint16_t u = (unit < 1 || unit > kLargestUnit) ? kDefaultUnit : unit;
  if (kept % u == 0) return kept;
  if (kept < u) return u;
  return static_cast<uint16_t>((kept + u - 1u) / u * u);
}

extern "C" int16_t vlen_read_sizes(const char *path, int16_t file, VlenSizes *sizes) {
  if (path == nullptr || sizes == nullptr ||
      (file != VLEN_SIZES_OF_MAP && file != VLEN_SIZES_OF_STORE)) {
    return -1;
  }
  const int fd = plat_open_read(path);
  if (fd < 0) return VLEN_FAIL(kRoutineHeaderRead, ERR_OPEN);
  const int64_t size = plat_size(fd);
  // The map's sizes lie at 30..35 behind the magic at 0; the store's at 0..5.
  const uint32_t want = file == VLEN_SIZES_OF_MAP ? VLEN_H_UNIT + 2 : kStoreHeaderSize;
  uint8_t head[VLEN_H_UNIT + 2];
  int16_t result = 0;
  if (size < 0) {
    result = VLEN_FAIL(kRoutineHeaderRead, ERR_SHORT_READ);
  } else if (size >= want) {
    const int32_t got = plat_read_at(fd, 0, head, want);
    if (got != static_cast<int32_t>(want)) {
      result = VLEN_FAIL(kRoutineHeaderRead, err_read_code(got));
    } else if (file == VLEN_SIZES_OF_STORE) {
      *sizes = {isam::get_u16(head), isam::get_u16(head + 2), isam::get_u16(head + 4)};
      result = 1;
    } else if (isam::get_u32(head + VLEN_H_MAGIC) == VLEN_MAGIC) {
      *sizes = {isam::get_u16(head + VLEN_H_MIN_BLOCK), isam::get_u16(head + VLEN_H_MAX_BLOCK),
                isam::get_u16(head + VLEN_H_UNIT)};
      result = 1;
    }
  }
  if (plat_close(fd) != 0 && result >= 0) result = VLEN_FAIL(kRoutineHeaderRead, ERR_CLOSE);
  return result;
}

extern "C" uint32_t vlen_sizes_block(uint16_t min_block, uint16_t unit, uint32_t length) {
  return block_size_of(min_block, unit, length);
}
