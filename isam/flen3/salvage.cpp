// Reading a data file back after a crash or damage (see flen_salvage_open in
// isam/flen3.h): the file is read unit by unit to its real end through the
// platform layer, and the record length is taken from the header only where
// the header's own counts or the file's size bear it out.
//
//   0            header slot (250 bytes)
//   250          user header (U bytes)
//   250+U+(n-1)L unit n, L bytes: a record (serial first), a freed unit
//                (deletion mark, next free unit, zeros) or zeros
//
// The header counts units as end_offset = 250 + U + (in_use + free_count) L
// at every header write; units appended since the last one lie past it.
#include <cstdint>
#include <cstring>
#include <limits>

#include "isam/bytes.h"
#include "isam/flen3/internal.h"
#include "platform/platform.h"

using namespace flen;

namespace {

constexpr uint64_t kReach = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kSerialBytes = 4;  // the smallest record: a serial and one byte
constexpr uint32_t kLargestLength = 0x7FFF + kSerialBytes;

int16_t give_up(FlenSalvage *file, int16_t code, int line) {
  flen_salvage_close(file);
  err_set(ERR_PATH_FLEN3, kRoutineOpen, code, static_cast<int16_t>(line));
  return -1;
}

bool divides(uint64_t bytes, uint64_t length) {
  return length != 0 && bytes % length == 0;
}

// The record length the header's fields and the file's size bear out, or 0.
uint32_t settled_length(const uint8_t *h, uint64_t first, uint64_t held, bool &rebuilt) {
  rebuilt = false;
  const uint32_t stored = isam::get_u16(h + FLEN_H_RECORD_LENGTH);
  const uint64_t end = isam::get_u32(h + FLEN_H_END_OFFSET);
  const uint64_t counted =
      uint64_t{isam::get_u32(h + FLEN_H_IN_USE)} + isam::get_u32(h + FLEN_H_FREE_COUNT);
  const bool usable = stored > kSerialBytes && stored <= kLargestLength;
  const uint64_t given = end >= first ? end - first : 0;
  if (usable && end >= first && given == counted * stored) return stored;
  // The counts and end_offset agree on another length that the file's units
  // bear out: the length field is the one damaged.
  if (counted != 0 && given != 0 && given % counted == 0) {
    const uint64_t length = given / counted;
    if (length > kSerialBytes && length <= kLargestLength && divides(held, length)) {
      rebuilt = length != stored;
      return static_cast<uint32_t>(length);
    }
  }
  // Else a count is damaged, or the file was cut inside a unit.
  return usable ? stored : 0;
}

}  // namespace

extern "C" int16_t flen_salvage_open(const char *path, uint16_t user_header_size,
                                     FlenSalvage *file) {
  return flen_salvage_open_as(path, user_header_size, 0, file);
}

extern "C" int16_t flen_salvage_open_as(const char *path, uint16_t user_header_size,
                                        uint16_t record_length, FlenSalvage *file) {
  if (path == nullptr || file == nullptr || (record_length != 0 && record_length <= kSerialBytes)) {
    return FLEN_FAIL(kRoutineOpen, ERR_BAD_ARGUMENT);
  }
  *file = FlenSalvage{};
  file->fd = plat_open_read(path);
  const int64_t size = file->fd < 0 ? -1 : plat_size(file->fd);
  if (size < 0) return give_up(file, ERR_OPEN, __LINE__);
  file->size = static_cast<uint64_t>(size);
  if (file->size < FLEN_SLOT_SIZE ||
      plat_read_at(file->fd, 0, file->header, FLEN_SLOT_SIZE) != FLEN_SLOT_SIZE) {
    return give_up(file, kCodeHeaderTooShort, __LINE__);
  }
  const uint8_t *h = file->header;
  if (isam::get_u32(h + FLEN_H_MAGIC) != FLEN_MAGIC) file->rebuilt |= FLEN_REBUILT_MAGIC;
  if (isam::get_u16(h + FLEN_H_KIND) != FLEN_KIND_DATA) file->rebuilt |= FLEN_REBUILT_KIND;
  if (isam::get_u32(h + FLEN_H_HEADER_AREA) != FLEN_SLOT_SIZE ||
      isam::get_u32(h + FLEN_H_SLOTS_USED) != 1 || isam::get_u16(h + FLEN_H_SLOT_COUNT) != 1) {
    file->rebuilt |= FLEN_REBUILT_SLOTS;
  }
  const uint16_t stored_user = isam::get_u16(h + FLEN_H_USER_HEADER_SIZE);
  file->user_header_size = user_header_size != 0 ? user_header_size : stored_user;
  if (file->user_header_size != stored_user) file->rebuilt |= FLEN_REBUILT_USER_HEADER;
  file->first = FLEN_SLOT_SIZE + uint32_t{file->user_header_size};
  if (file->size < file->first) return give_up(file, kCodeHeaderTooShort, __LINE__);

  const uint64_t reach = file->size < kReach ? file->size : kReach;
  const uint64_t held = reach - file->first;
  bool rebuilt = false;
  const uint32_t length =
      record_length != 0 ? record_length : settled_length(h, file->first, held, rebuilt);
  rebuilt =
      rebuilt || (record_length != 0 && record_length != isam::get_u16(h + FLEN_H_RECORD_LENGTH));
  if (length == 0) return give_up(file, kCodeInvalidHeader, __LINE__);
  file->record_length = static_cast<uint16_t>(length);
  if (rebuilt) file->rebuilt |= FLEN_REBUILT_RECORD_LENGTH;
  const uint64_t whole = held / length;
  file->units = whole > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                    ? static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                    : static_cast<uint32_t>(whole);
  file->cut_unit = static_cast<uint16_t>(held - whole * length);
  if (isam::get_u32(h + FLEN_H_END_OFFSET) != file->first + uint64_t{file->units} * length) {
    file->rebuilt |= FLEN_REBUILT_END_OFFSET;
  }
  file->serial = isam::get_u32(h + FLEN_H_SERIAL);
  return 0;
}

extern "C" void flen_salvage_close(FlenSalvage *file) {
  if (file == nullptr || file->fd < 0) return;
  plat_close(file->fd);
  file->fd = -1;
}

extern "C" int16_t flen_salvage_unit(const FlenSalvage *file, uint32_t n, void *unit) {
  if (file == nullptr || unit == nullptr || file->fd < 0 || n == 0 || n > file->units) {
    return FLEN_FAIL(kRoutineUnitRead, ERR_BAD_ARGUMENT);
  }
  const uint32_t length = file->record_length;
  const uint64_t at = file->first + uint64_t{length} * (n - 1);
  auto *bytes = static_cast<uint8_t *>(unit);
  if (at + length > kReach || plat_read_at(file->fd, static_cast<uint32_t>(at), bytes, length) !=
                                  static_cast<int32_t>(length)) {
    return FLEN_UNIT_UNREADABLE;
  }
  if (length >= sizeof isam::kDeletionMark &&
      std::memcmp(bytes, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
    return FLEN_UNIT_FREED;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return FLEN_UNIT_RECORD;
  }
  return FLEN_UNIT_ZEROS;
}

extern "C" int32_t flen_salvage_user_header(const FlenSalvage *file, void *buffer) {
  if (file == nullptr || file->fd < 0 || (buffer == nullptr && file->user_header_size != 0)) {
    return FLEN_FAIL(kRoutineReadUserHeader, ERR_BAD_ARGUMENT);
  }
  const uint32_t n = file->user_header_size;
  if (n == 0) return 0;
  return plat_read_at(file->fd, FLEN_SLOT_SIZE, buffer, n) == static_cast<int32_t>(n)
             ? static_cast<int32_t>(n)
             : -1;
}
