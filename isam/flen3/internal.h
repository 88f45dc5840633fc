// Inside of the paged-file module: the module state (open index slots, pool
// defaults, shared pool and clock), header field access on the in-memory
// header block, and the helpers the four source files share.
//
// Invariants the pool code keeps:
// - every entry of a pool table that holds a page names an owner slot that is
//   open (its handle memory is live); closing a file removes its entries from
//   the shared pool before the handles are freed;
// - the filled entries of a table form a prefix: an entry that becomes empty
//   is moved behind all filled ones, because scans and write-backs stop at the
//   first empty entry.
#ifndef ISAM_FLEN3_INTERNAL_H
#define ISAM_FLEN3_INTERNAL_H

#include <cstdint>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/flen3.h"

namespace flen {

// Routine numbers of this module.
enum Routine : int16_t {
  kRoutineCreate = 100,
  kRoutineWriteUserHeader = 101,
  kRoutineReadUserHeader = 102,
  kRoutineOpen = 103,
  kRoutineAddIndex = 104,
  kRoutineSetBuffers = 105,
  kRoutineAllocate = 106,
  kRoutineRead = 108,
  kRoutineWrite = 109,
  kRoutineClose = 110,
  kRoutineFlush = 111,
  kRoutineBuildPool = 113,
  kRoutineWriteBackPool = 114,
  kRoutineWriteHeader = 115,
  kRoutineReadHeader = 116,
  kRoutineSlotArray = 117,
  kRoutineOpenSlot = 119,
  kRoutineUnitRead = 120,
  kRoutineUnitWrite = 121,
  kRoutineFree = 122,
  kRoutinePageForRead = 123,
  kRoutinePageForWrite = 124,
  kRoutineFlushPages = 125,
};

// Codes of this module (the common ones are ERR_* in isam/errstat.h).
enum Code : int16_t {
  kCodeUserHeaderWrite = 101,
  kCodePoolSetUp = 105,
  kCodeHeaderWrite = 115,
  kCodeSlotArray = 117,
  kCodeMissing = 126,
  kCodeNotSlotZero = 127,
  kCodeNotDataFile = 128,
  kCodeReadOnlyUser = 129,
  kCodeAllSlotsDefined = 131,
  kCodeKeyTooLong = FLEN_ERR_KEY_TOO_LONG,
  kCodeHeaderTooShort = 137,
  kCodeHandleAllocation = 138,
  kCodeHeaderArea = 139,
  kCodeNotClean = FLEN_ERR_NOT_CLEAN,
  kCodeKeyKind2 = FLEN_ERR_KEY_KIND_2,
  // Added here: a header that cannot describe a valid file (open refused).
  kCodeInvalidHeader = 144,
  // Added here: the head of a free chain is not a freed unit.
  kCodeDamagedFreeChain = 145,
  // Added here: the next unit would lie past the 31-bit address range.
  kCodeFileFull = 146,
  // Added here: a change failed part way, so the file is not marked clean.
  kCodeDamagedFile = 147,
  // Added here: a unit shorter than the 9-byte freed image cannot be freed.
  kCodeUnitTooShort = 148,
};

inline constexpr uint16_t kMaxSlots = 255;
inline constexpr uint16_t kMinRecordLength = 9;  // the freed image needs 9 bytes
inline constexpr uint16_t kMaxOrder = 12;
// Bytes of pages a bulk build holds per file before it writes them back: an
// index's nodes are changed all over the file again and again, so it holds
// the index of a million short keys whole; a data file is written in order.
inline constexpr uint32_t kBulkIndexBudget = 24u << 20;
inline constexpr uint32_t kBulkDataBudget = 4u << 20;

// Records a failure of this module at the line of the check; always -1.
#define FLEN_FAIL(routine, code) ERR_FAIL(ERR_PATH_FLEN3, (routine), (code))

// ---- header fields on the in-memory header block ----

inline uint32_t get32(const FlenFile *f, int off) {
  return isam::get_u32(f->header + off);
}
inline uint16_t get16(const FlenFile *f, int off) {
  return isam::get_u16(f->header + off);
}
inline void put32(FlenFile *f, int off, uint32_t v) {
  isam::put_u32(f->header + off, v);
}
inline void put16(FlenFile *f, int off, uint16_t v) {
  isam::put_u16(f->header + off, v);
}

inline bool is_data_file(const FlenFile *slot0) {
  return get16(slot0, FLEN_H_KIND) == FLEN_KIND_DATA;
}
// Slots in the handle array of a file (slot 0 given).
inline uint16_t slot_total(const FlenFile *slot0) {
  return is_data_file(slot0) ? 1 : get16(slot0, FLEN_H_SLOT_COUNT);
}
inline uint16_t record_length(const FlenFile *f) {
  return get16(f, FLEN_H_RECORD_LENGTH);
}
// An index slot that was opened (bound as a B-tree index) and still is.
inline bool is_open_index_slot(const FlenFile *f) {
  return f != nullptr && f->self == f && f->primary != nullptr && !is_data_file(f->primary);
}
// Any slot usable for unit operations: opened, with its file's slot 0.
inline bool is_open_slot(const FlenFile *f) {
  return f != nullptr && f->self == f && f->primary != nullptr;
}

// ---- format.cpp ----

// Byte offset of unit `number` of slot f; false when the number cannot name a
// unit (record number below 1, page address inside the header area, or a
// unit reaching past 4 GiB).
bool unit_offset(const FlenFile *f, int32_t number, uint32_t &offset);
// Builds the freed image (deletion mark, link, zeros) over length bytes.
void build_freed_image(uint8_t *unit, uint16_t length, uint32_t next);
bool is_freed_image(const uint8_t *unit);
// Checks slot 0 as read from disk before it sizes anything.
bool first_slot_is_valid(const uint8_t *slot0);
// Checks the whole header area (slots slot_count of an index file).
bool header_area_is_valid(const uint8_t *block);

// ---- units.cpp ----

int32_t unit_read(FlenFile *f, int32_t number, void *buffer);         // routine 120
int32_t unit_write(FlenFile *f, int32_t number, const void *buffer);  // routine 121
int16_t header_write(FlenFile *slot0, uint16_t status);               // routine 115
int16_t header_read(FlenFile *slot0);                                 // routine 116

// ---- pool.cpp ----

// Writes a pool back (routine 114): dirty entries go to their owners' files;
// reset_clock sets the clock to 0 at every entry that holds a page.
int16_t pool_write_back(FlenPoolEntry *pool, int16_t count, bool reset_clock);
// Clears the dirty flag of the entry holding page for slot, if any.
void pool_clear_dirty(FlenFile *slot, uint32_t page);
// Drops the pool of a slot that is being released, and every entry of the
// shared pool owned by a slot of the file slot0 (nothing is written).
void pool_release_slot(FlenFile *slot);
void pool_forget_file(FlenFile *slot0);
// Drops every entry of the shared pool owned by one slot (nothing is written).
void pool_forget_slot(FlenFile *slot);
// Frees the shared pool once no index slot is open.
void pool_release_shared_if_unused();

// ---- files.cpp: the list of open index slots ----

struct OpenSlots {
  FlenFile **slots = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// ---- module state ----

struct ModuleState {
  OpenSlots open;
  int16_t default_kind = 1;
  int16_t default_count = 5;
  FlenPoolEntry *shared_pool = nullptr;
  int16_t shared_count = 5;
  uint16_t clock = 0;
  // The last header write that failed moved part of the header: the header
  // on disk may already carry the new status.
  bool header_torn = false;
};

extern ModuleState state;

}  // namespace flen

#endif
