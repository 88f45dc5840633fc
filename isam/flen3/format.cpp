// The paged file format: where units lie, the freed-unit image, and the
// checks a header read from disk must pass before it sizes anything, and
// the header fields the layers above read. The file layout, the header slot
// and the freed unit are drawn in isam/flen3.h.
#include <cstring>

#include "isam/flen3/internal.h"
#include "platform/platform.h"

namespace flen {

namespace {

// Turns unit numbers into file offsets, judges headers read from disk and hands header fields to
// callers. The checks work on raw slot bytes: header_area_is_valid first has slot 0 accepted, then
// tests each defined index slot, whose stored record length must agree with flen_page_size. The
// accessors read the in-memory header block of a FlenFile instead, and fields_of decodes either
// source the same way. Of the header, only the serial counter is changed here, in memory alone.
constexpr uint64_t kAddressLimit = 0xFFFFFFFFull;

uint16_t at16(const uint8_t *slot, int off) {
  return isam::get_u16(slot + off);
}
uint32_t at32(const uint8_t *slot, int off) {
  return isam::get_u32(slot + off);
}

// One defined index slot: a key the B-tree can hold and the page size that
// goes with it, and no data-file marker.
bool index_slot_is_valid(const uint8_t *slot) {
  const uint16_t key_length = at16(slot, FLEN_H_KEY_LENGTH);
  const uint16_t order = at16(slot, FLEN_H_ORDER);
  const uint16_t kind = at16(slot, FLEN_H_KIND);
  if (key_length < 1 || key_length > BT_MAX_KEY) return false;
  if (order < 1 || order > kMaxOrder) return false;
  if (kind == FLEN_KIND_DATA) return false;
  // A duplicate index carries a 4-byte discriminator besides its user key.
  if (at16(slot, FLEN_H_DUPLICATES) != 0 && key_length < 5) return false;
  // The page size is stored as well as derivable, so the two must agree: order 2 with key length
  // 10 needs a record length of 78. The range checks above come first so that only bounded values
  // enter the formula.
  return at16(slot, FLEN_H_RECORD_LENGTH) ==
         flen_page_size(static_cast<int16_t>(order), static_cast<int16_t>(key_length));
}

}  // namespace

// Slot 0 decides the addressing scheme, while the unit length comes from the slot passed in, since
// each index slot has its own page size. On false, offset is left untouched.
bool unit_offset(const FlenFile *f, int32_t number, uint32_t &offset) {
  const FlenFile *slot0 = f->primary;
  const uint64_t length = record_length(f);
  uint64_t at;
  if (is_data_file(slot0)) {
    if (number < 1) return false;
    // Record numbers start at 1, right behind the header slot and the user header. With 100-byte
    // records and a 20-byte user header, record 3 starts 220 bytes after the slot.
    at = FLEN_SLOT_SIZE + static_cast<uint64_t>(get16(slot0, FLEN_H_USER_HEADER_SIZE)) +
         static_cast<uint64_t>(number - 1) * length;
  } else {
    // An index page is named by its own byte address, so nothing is scaled; addresses inside the
    // header area are refused.
    if (number < 0 || static_cast<uint32_t>(number) < slot0->header_bytes) return false;
    at = static_cast<uint64_t>(number);
  }
  // The sum is made in 64 bits, so it cannot wrap before the comparison, and the cast below loses
  // nothing.
  if (at + length > kAddressLimit) return false;
  offset = static_cast<uint32_t>(at);
  return true;
}

// The unit must have room for the mark and the 4-byte link. Zeroing comes first because it would
// otherwise wipe both.
void build_freed_image(uint8_t *unit, uint16_t length, uint32_t next) {
  std::memset(unit, 0, length);
  std::memcpy(unit, isam::kDeletionMark, sizeof isam::kDeletionMark);
  isam::put_u32(unit + sizeof isam::kDeletionMark, next);
}

// Compares the mark alone; the link behind it is not examined.
bool is_freed_image(const uint8_t *unit) {
  return std::memcmp(unit, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0;
}

bool first_slot_is_valid(const uint8_t *slot0) {
  const uint16_t slot_count = at16(slot0, FLEN_H_SLOT_COUNT);
  const uint32_t slots_used = at32(slot0, FLEN_H_SLOTS_USED);
  if (at16(slot0, FLEN_H_KIND) == FLEN_KIND_DATA) {
    // Records under 9 bytes are usable; only freeing them is refused.
    return slot_count == 1 && slots_used == 1 && at16(slot0, FLEN_H_RECORD_LENGTH) >= 1;
  }
  if (slot_count < 1 || slot_count > kMaxSlots) return false;
  if (slots_used < 1 || slots_used > slot_count) return false;
  // Room is demanded for every slot the header area can hold, not just the defined ones: with
  // slot_count 4 and slots_used 2, the end offset must still lie at or past four slots.
  return at32(slot0, FLEN_H_END_OFFSET) >= static_cast<uint32_t>(slot_count) * FLEN_SLOT_SIZE;
}

// The block must hold all slots_used slots. Slots beyond that count are not yet defined, so their
// contents are not tested.
bool header_area_is_valid(const uint8_t *block) {
  // Must come first: it bounds slots_used, which drives the loop below.
  if (!first_slot_is_valid(block)) return false;
  if (at16(block, FLEN_H_KIND) == FLEN_KIND_DATA) return true;
  const uint32_t slots_used = at32(block, FLEN_H_SLOTS_USED);
  for (uint32_t i = 0; i < slots_used; ++i) {
    if (!index_slot_is_valid(block + i * FLEN_SLOT_SIZE)) return false;
  }
  return true;
}

}  // namespace flen

// Order 12 with key length 10 gives 2 * 12 * 18 + 6 = 438 bytes.
extern "C" int16_t flen_page_size(int16_t order, int16_t key_length) {
  return static_cast<int16_t>(2 * order * (key_length + 8) + 6);
}

using namespace flen;

extern "C" uint16_t flen_kind(const FlenFile *file) {
  return get16(file, FLEN_H_KIND);
}

extern "C" uint16_t flen_record_length(const FlenFile *file) {
  return record_length(file);
}

extern "C" uint32_t flen_slots_used(const FlenFile *file) {
  return get32(file, FLEN_H_SLOTS_USED);
}

extern "C" uint64_t flen_units_given_out(const FlenFile *file) {
  // Widened before adding, so two large 32-bit counts cannot wrap; 7 units in use and 3 free give
  // 10.
  return static_cast<uint64_t>(get32(file, FLEN_H_IN_USE)) + get32(file, FLEN_H_FREE_COUNT);
}

extern "C" uint32_t flen_free_head(const FlenFile *file) {
  return get32(file, FLEN_H_FREE_HEAD);
}

extern "C" int16_t flen_key_length(const FlenFile *file) {
  return static_cast<int16_t>(get16(file, FLEN_H_KEY_LENGTH));
}

// Reads the same field as flen_kind, so a data file's slot yields FLEN_KIND_DATA here rather than
// a kind of key.
extern "C" uint16_t flen_key_kind(const FlenFile *file) {
  return get16(file, FLEN_H_KIND);
}

extern "C" int16_t flen_direction(const FlenFile *file) {
  return isam::get_i16(file->header + FLEN_H_DIRECTION);
}

extern "C" uint16_t flen_duplicates(const FlenFile *file) {
  return get16(file, FLEN_H_DUPLICATES);
}

// Advances first and returns the new value, so a counter of 0 hands out 1. The change reaches the
// disk only when the header is written.
extern "C" uint32_t flen_next_serial(FlenFile *file) {
  const uint32_t serial = get32(file, FLEN_H_SERIAL) + 1;
  put32(file, FLEN_H_SERIAL, serial);
  return serial;
}

extern "C" uint32_t flen_serial_counter(const FlenFile *file) {
  return get32(file, FLEN_H_SERIAL);
}

// Sets the last serial handed out, not the next one: after a value of 41, flen_next_serial returns
// 42.
extern "C" void flen_set_serial_counter(FlenFile *file, uint32_t value) {
  put32(file, FLEN_H_SERIAL, value);
}

extern "C" uint16_t flen_status(const FlenFile *file) {
  return get16(file, FLEN_H_STATUS);
}

namespace {

// Expects the bytes of one whole slot in stored form; direction and openers are the two fields
// read as signed.
void fields_of(const uint8_t *h, FlenHeaderFields *out) {
  out->magic = at32(h, FLEN_H_MAGIC);
  out->header_area = at32(h, FLEN_H_HEADER_AREA);
  out->slots_used = at32(h, FLEN_H_SLOTS_USED);
  out->end_offset = at32(h, FLEN_H_END_OFFSET);
  out->user_header_size = at16(h, FLEN_H_USER_HEADER_SIZE);
  out->status = at16(h, FLEN_H_STATUS);
  out->slot_count = at16(h, FLEN_H_SLOT_COUNT);
  out->in_use = at32(h, FLEN_H_IN_USE);
  out->free_count = at32(h, FLEN_H_FREE_COUNT);
  out->free_head = at32(h, FLEN_H_FREE_HEAD);
  out->key_count = at32(h, FLEN_H_KEY_COUNT);
  out->root = at32(h, FLEN_H_ROOT);
  out->serial = at32(h, FLEN_H_SERIAL);
  out->duplicates = at16(h, FLEN_H_DUPLICATES);
  out->direction = isam::get_i16(h + FLEN_H_DIRECTION);
  out->key_length = at16(h, FLEN_H_KEY_LENGTH);
  out->kind = at16(h, FLEN_H_KIND);
  out->order = at16(h, FLEN_H_ORDER);
  out->record_length = at16(h, FLEN_H_RECORD_LENGTH);
  out->update_count = at16(h, FLEN_H_UPDATE_COUNT);
  out->openers = isam::get_i16(h + FLEN_H_OPENERS);
  out->exclusive = at16(h, FLEN_H_EXCLUSIVE);
  out->lock_count = at16(h, FLEN_H_LOCK_COUNT);
}

}  // namespace

extern "C" int16_t flen_magic_matches(const void *bytes, uint32_t size) {
  // The size must cover the magic's four bytes, so a short or null buffer counts as no match
  // instead of being read.
  if (bytes == nullptr || size < FLEN_H_MAGIC + 4u) return 0;
  return at32(static_cast<const uint8_t *>(bytes), FLEN_H_MAGIC) == FLEN_MAGIC ? 1 : 0;
}

extern "C" void flen_header_fields(const FlenFile *file, FlenHeaderFields *fields) {
  fields_of(file->header, fields);
}

// Reads the slot from the file rather than from memory, so header changes not yet written do not
// show. On failure the caller's fields stay as they were.
extern "C" int16_t flen_disk_header_fields(const FlenFile *file, FlenHeaderFields *fields) {
  if (file == nullptr || file->primary == nullptr || fields == nullptr) return -1;
  // The handles of a file form one array starting at primary, so the distance from it is the slot
  // number: the third handle reads from 2 * FLEN_SLOT_SIZE.
  const auto slot = static_cast<uint32_t>(file - file->primary);
  uint8_t h[FLEN_SLOT_SIZE];
  if (plat_read_at(file->fd, slot * FLEN_SLOT_SIZE, h, sizeof h) !=
      static_cast<int32_t>(sizeof h)) {
    return -1;
  }
  fields_of(h, fields);
  return 0;
}

// The 64-bit result leaves room for -1 beside every 32-bit offset. The handle is tested first
// because unit_offset follows primary unchecked.
extern "C" int64_t flen_unit_offset(const FlenFile *file, int32_t number) {
  uint32_t offset = 0;
  if (!is_open_slot(file) || !unit_offset(file, number, offset)) return -1;
  return offset;
}
