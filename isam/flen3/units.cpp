// Unit operations: direct reads and writes of one record or page, the header
// area under the 42/38 status protocol, the free chains, the user header of a
// data file and the record count.
//
// Status protocol: the file on disk says 42 after a create, flush or close.
// The first change after that (allocating, freeing or writing a unit) rewrites
// the whole header area with 38 before it returns; with mode 0x0008 a free or
// a write rewrites it with 42 instead, so the file stays marked clean. In
// recovery mode (0x8000) the header is never written.
#include <cstdlib>
#include <cstring>

#include "isam/flen3/internal.h"
#include "platform/platform.h"

namespace flen {

namespace {

// The status step that follows a change: rewrites the header area when the
// file on disk still says clean. keep_clean: mode 0x0008 keeps it at 42.
int16_t mark_changed(FlenFile *slot0, bool keep_clean) {
  if ((slot0->mode & FLEN_MODE_RECOVERY) != 0) return 0;
  if (get16(slot0, FLEN_H_STATUS) != FLEN_STATUS_CLEAN) return 0;
  const bool stays_clean =
      keep_clean && (slot0->mode & FLEN_MODE_WRITE_CLEAN) != 0 && slot0->damaged == 0;
  if (header_write(slot0, stays_clean ? FLEN_STATUS_CLEAN : FLEN_STATUS_CHANGED) == 0) return 0;
  // The unit on disk has changed but the header has not: a later flush or
  // close must still write it.
  put16(slot0, FLEN_H_STATUS, FLEN_STATUS_CHANGED);
  return -1;
}

// The fields an allocation changes, to put back when it cannot complete.
struct ChainState {
  explicit ChainState(FlenFile *f)
      : file(f),
        in_use(get32(f, FLEN_H_IN_USE)),
        free_count(get32(f, FLEN_H_FREE_COUNT)),
        free_head(get32(f, FLEN_H_FREE_HEAD)),
        end_offset(get32(f->primary, FLEN_H_END_OFFSET)),
        status(get16(f->primary, FLEN_H_STATUS)) {}
  // After a header write that failed; a header that went out part way must
  // be written whole later, so the status then stays 38.
  void restore() const {
    put32(file, FLEN_H_IN_USE, in_use);
    put32(file, FLEN_H_FREE_COUNT, free_count);
    put32(file, FLEN_H_FREE_HEAD, free_head);
    put32(file->primary, FLEN_H_END_OFFSET, end_offset);
    put16(file->primary, FLEN_H_STATUS, state.header_torn ? FLEN_STATUS_CHANGED : status);
  }
  FlenFile *file;
  uint32_t in_use, free_count, free_head, end_offset;
  uint16_t status;
};

bool is_read_only(const FlenFile *f) {
  return (f->primary->mode & FLEN_MODE_READ_ONLY) != 0;
}

// Temporary unit buffer.
struct UnitBuffer {
  explicit UnitBuffer(uint16_t length)
      : bytes(static_cast<uint8_t *>(std::calloc(length == 0 ? 1 : length, 1))) {}
  ~UnitBuffer() { std::free(bytes); }
  UnitBuffer(const UnitBuffer &) = delete;
  UnitBuffer &operator=(const UnitBuffer &) = delete;
  uint8_t *bytes;
};

}  // namespace

int32_t unit_read(FlenFile *f, int32_t number, void *buffer) {
  uint32_t offset;
  if (!unit_offset(f, number, offset)) return FLEN_FAIL(kRoutineUnitRead, ERR_BAD_ARGUMENT);
  const uint16_t length = record_length(f);
  const int32_t got = plat_read_at(f->fd, offset, buffer, length);
  if (got != length) return FLEN_FAIL(kRoutineUnitRead, err_read_code(got));
  return length;
}

int32_t unit_write(FlenFile *f, int32_t number, const void *buffer) {
  uint32_t offset;
  if (!unit_offset(f, number, offset)) return FLEN_FAIL(kRoutineUnitWrite, ERR_BAD_ARGUMENT);
  const uint16_t length = record_length(f);
  const int32_t put = plat_write_at(f->fd, offset, buffer, length);
  if (put != length) return FLEN_FAIL(kRoutineUnitWrite, err_write_code(put));
  FlenFile *slot0 = f->primary;
  const uint16_t count = static_cast<uint16_t>(get16(slot0, FLEN_H_UPDATE_COUNT) + 1);
  put16(slot0, FLEN_H_UPDATE_COUNT, count);
  slot0->counter = count;
  return length;
}

// Header writes are always made through slot 0, whose counter is the one the
// B-tree compares with update_count.
int16_t header_write(FlenFile *slot0, uint16_t status) {
  if ((slot0->mode & FLEN_MODE_READ_ONLY) != 0) return 0;
  const uint16_t previous = get16(slot0, FLEN_H_STATUS);
  put16(slot0, FLEN_H_STATUS, status);
  ++slot0->counter;
  put16(slot0, FLEN_H_UPDATE_COUNT, slot0->counter);
  const int32_t put = plat_write_at(slot0->fd, 0, slot0->header, slot0->header_bytes);
  if (put == static_cast<int32_t>(slot0->header_bytes)) return 0;
  // The header did not reach the disk: the status in memory must not claim
  // it did, or the next flush would pass the file over and lose the header.
  // When part of it did, the disk holds a header that is neither, so the
  // next flush or close must write it whole whatever it said before.
  state.header_torn = put > 0;
  put16(slot0, FLEN_H_STATUS, state.header_torn ? FLEN_STATUS_CHANGED : previous);
  return FLEN_FAIL(kRoutineWriteHeader, err_write_code(put));
}

int16_t header_read(FlenFile *slot0) {
  const uint32_t bytes = static_cast<uint32_t>(slot_total(slot0)) * FLEN_SLOT_SIZE;
  const int32_t got = plat_read_at(slot0->fd, 0, slot0->header, bytes);
  if (got != static_cast<int32_t>(bytes)) return FLEN_FAIL(kRoutineReadHeader, err_read_code(got));
  return 0;
}

}  // namespace flen

using namespace flen;

extern "C" uint32_t flen_record_count(FlenFile *file) {
  if (file == nullptr || file->primary == nullptr) return 0;
  return get32(file, is_data_file(file->primary) ? FLEN_H_IN_USE : FLEN_H_KEY_COUNT);
}

extern "C" int32_t flen_write_user_header(FlenFile *file, const void *buffer) {
  if (!is_open_slot(file) || !is_data_file(file->primary)) {
    return FLEN_FAIL(kRoutineWriteUserHeader, kCodeNotDataFile);
  }
  if (is_read_only(file)) return FLEN_FAIL(kRoutineWriteUserHeader, kCodeReadOnlyUser);
  const uint16_t size = get16(file, FLEN_H_USER_HEADER_SIZE);
  if (size == 0) return 0;
  if (buffer == nullptr) return FLEN_FAIL(kRoutineWriteUserHeader, ERR_BAD_ARGUMENT);
  const int32_t put = plat_write_at(file->fd, file->header_bytes, buffer, size);
  if (put != size) return FLEN_FAIL(kRoutineWriteUserHeader, err_write_code(put));
  return size;
}

extern "C" int32_t flen_read_user_header(FlenFile *file, void *buffer) {
  if (!is_open_slot(file) || !is_data_file(file->primary)) {
    return FLEN_FAIL(kRoutineWriteUserHeader, kCodeNotDataFile);
  }
  const uint16_t size = get16(file, FLEN_H_USER_HEADER_SIZE);
  if (buffer == nullptr || size == 0) return size;
  const int32_t got = plat_read_at(file->fd, file->header_bytes, buffer, size);
  // A short read of the user header records code 5, not 2: callers know it by that.
  if (got == PLAT_SEEK_FAILED) return FLEN_FAIL(kRoutineReadUserHeader, ERR_SEEK);
  if (got != size) return FLEN_FAIL(kRoutineReadUserHeader, ERR_SHORT_WRITE);
  return size;
}

extern "C" int32_t flen_allocate(FlenFile *file) {
  if (!is_open_slot(file)) return FLEN_FAIL(kRoutineAllocate, ERR_BAD_ARGUMENT);
  FlenFile *slot0 = file->primary;
  if (is_read_only(file)) return FLEN_FAIL(kRoutineAllocate, ERR_READ_ONLY);
  const uint16_t length = record_length(file);
  const bool data = is_data_file(slot0);
  const ChainState before(file);
  int32_t result;
  const uint32_t head = get32(file, FLEN_H_FREE_HEAD);
  if (head != 0) {
    // Units too short for the freed image are never freed, so no chain can
    // run through them.
    if (length < kMinRecordLength) return FLEN_FAIL(kRoutineAllocate, kCodeDamagedFreeChain);
    UnitBuffer unit(length);
    if (unit.bytes == nullptr) return FLEN_FAIL(kRoutineAllocate, ERR_NO_MEMORY);
    if (head > INT32_MAX) return FLEN_FAIL(kRoutineAllocate, kCodeDamagedFreeChain);
    if (unit_read(file, static_cast<int32_t>(head), unit.bytes) != length) {
      return FLEN_FAIL(kRoutineAllocate, 0);
    }
    // Handing out a unit that is not on the chain would overwrite live data.
    if (!is_freed_image(unit.bytes)) return FLEN_FAIL(kRoutineAllocate, kCodeDamagedFreeChain);
    result = static_cast<int32_t>(head);
    put32(file, FLEN_H_FREE_HEAD, isam::get_u32(unit.bytes + sizeof isam::kDeletionMark));
    put32(file, FLEN_H_IN_USE, get32(file, FLEN_H_IN_USE) + 1);
    const uint32_t free_count = get32(file, FLEN_H_FREE_COUNT);
    if (free_count > 0) put32(file, FLEN_H_FREE_COUNT, free_count - 1);
  } else {
    const uint32_t in_use = get32(file, FLEN_H_IN_USE);
    const uint32_t end = get32(slot0, FLEN_H_END_OFFSET);
    if (data) {
      if (in_use >= static_cast<uint32_t>(INT32_MAX)) {
        return FLEN_FAIL(kRoutineAllocate, kCodeFileFull);
      }
      result = static_cast<int32_t>(in_use + 1);
    } else {
      if (static_cast<uint64_t>(end) + length > static_cast<uint64_t>(INT32_MAX)) {
        return FLEN_FAIL(kRoutineAllocate, kCodeFileFull);
      }
      result = static_cast<int32_t>(end);
    }
    put32(file, FLEN_H_IN_USE, in_use + 1);
    put32(slot0, FLEN_H_END_OFFSET, end + length);
  }
  if (mark_changed(slot0, false) != 0) {
    // Nothing was written: the unit stays where it was and is not handed out.
    before.restore();
    return FLEN_FAIL(kRoutineAllocate, 0);
  }
  if (!data) {
    file->position_invalid = 1;
    pool_clear_dirty(file, static_cast<uint32_t>(result));
  }
  return result;
}

extern "C" int16_t flen_free(FlenFile *file, int32_t number) {
  if (!is_open_slot(file)) return FLEN_FAIL(kRoutineFree, ERR_BAD_ARGUMENT);
  FlenFile *slot0 = file->primary;
  if (is_read_only(file)) return FLEN_FAIL(kRoutineFree, kCodeReadOnlyUser);
  if (flen_check_free(file) != 0) return -1;
  uint32_t offset;
  const uint32_t in_use = get32(file, FLEN_H_IN_USE);
  if (!unit_offset(file, number, offset) || in_use == 0) {
    return FLEN_FAIL(kRoutineFree, ERR_BAD_ARGUMENT);
  }
  if (!is_data_file(slot0)) pool_clear_dirty(file, static_cast<uint32_t>(number));
  const uint16_t length = record_length(file);
  UnitBuffer unit(length);
  if (unit.bytes == nullptr) return FLEN_FAIL(kRoutineFree, ERR_NO_MEMORY);
  build_freed_image(unit.bytes, length, get32(file, FLEN_H_FREE_HEAD));
  if (unit_write(file, number, unit.bytes) != length) return FLEN_FAIL(kRoutineFree, 0);
  put32(file, FLEN_H_FREE_HEAD, static_cast<uint32_t>(number));
  put32(file, FLEN_H_FREE_COUNT, get32(file, FLEN_H_FREE_COUNT) + 1);
  put32(file, FLEN_H_IN_USE, in_use - 1);
  if (mark_changed(slot0, true) != 0) return FLEN_FAIL(kRoutineFree, 0);
  return 0;
}

extern "C" int16_t flen_check_free(FlenFile *file) {
  if (!is_open_slot(file)) return FLEN_FAIL(kRoutineFree, ERR_BAD_ARGUMENT);
  if (record_length(file) < kMinRecordLength) return FLEN_FAIL(kRoutineFree, kCodeUnitTooShort);
  return 0;
}

extern "C" int16_t flen_give_back(FlenFile *file, int32_t number) {
  if (!is_open_slot(file)) return FLEN_FAIL(kRoutineFree, ERR_BAD_ARGUMENT);
  if (is_read_only(file)) return FLEN_FAIL(kRoutineFree, kCodeReadOnlyUser);
  const uint16_t length = record_length(file);
  if (length >= kMinRecordLength) return flen_free(file, number);
  // Appended, so it must be the last unit: the end goes back over it.
  FlenFile *slot0 = file->primary;
  const uint32_t in_use = get32(file, FLEN_H_IN_USE);
  const uint32_t end = get32(slot0, FLEN_H_END_OFFSET);
  uint32_t offset;
  if (!unit_offset(file, number, offset) || in_use == 0 ||
      static_cast<uint64_t>(offset) + length != end ||
      (is_data_file(slot0) && static_cast<uint32_t>(number) != in_use)) {
    return FLEN_FAIL(kRoutineFree, kCodeUnitTooShort);
  }
  put32(file, FLEN_H_IN_USE, in_use - 1);
  put32(slot0, FLEN_H_END_OFFSET, end - length);
  if (mark_changed(slot0, true) != 0) return FLEN_FAIL(kRoutineFree, 0);
  return 0;
}

extern "C" int16_t flen_mark_changed(FlenFile *file) {
  if (!is_open_slot(file)) return FLEN_FAIL(kRoutineWriteHeader, ERR_BAD_ARGUMENT);
  FlenFile *slot0 = file->primary;
  if (is_read_only(file) || (slot0->mode & (FLEN_MODE_RECOVERY | FLEN_MODE_WRITE_CLEAN)) != 0) {
    return 0;
  }
  if (get16(slot0, FLEN_H_STATUS) != FLEN_STATUS_CLEAN) return 0;
  // header_write puts the status back when the header did not reach the disk.
  if (header_write(slot0, FLEN_STATUS_CHANGED) != 0) return FLEN_FAIL(kRoutineWriteHeader, 0);
  return 0;
}

extern "C" int32_t flen_read(FlenFile *file, int32_t number, void *buffer) {
  if (!is_open_slot(file) || buffer == nullptr) {
    return FLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  return unit_read(file, number, buffer);
}

extern "C" int32_t flen_write(FlenFile *file, int32_t number, const void *buffer) {
  if (!is_open_slot(file) || buffer == nullptr) {
    return FLEN_FAIL(kRoutineWrite, ERR_BAD_ARGUMENT);
  }
  if (is_read_only(file)) return FLEN_FAIL(kRoutineWrite, ERR_READ_ONLY);
  // A number that names no unit changes nothing, not even the status.
  uint32_t offset;
  if (!unit_offset(file, number, offset)) return FLEN_FAIL(kRoutineUnitWrite, ERR_BAD_ARGUMENT);
  const int32_t result = unit_write(file, number, buffer);
  if (mark_changed(file->primary, true) != 0) return FLEN_FAIL(kRoutineWrite, 0);
  return result;
}
