// Inside the ISAM layer: routine numbers and codes, the definition block,
// record buffers, the key work area and the pieces that the record and
// positioning operations share.
#ifndef ISAM_ISAMV3_INTERNAL_H
#define ISAM_ISAMV3_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"

// Records a failure of this module at the line of the check; always -1.
#define ISAM_FAIL(routine, code) ERR_FAIL(ERR_PATH_ISAM, (routine), (code))

namespace isam {

// Routine numbers.
inline constexpr int16_t kRoutineCreateFixed = 300;
inline constexpr int16_t kRoutineParseSpec = 301;
inline constexpr int16_t kRoutineOpen = 302;
inline constexpr int16_t kRoutineKeyTable = 304;
inline constexpr int16_t kRoutineClose = 305;
inline constexpr int16_t kRoutineAddFixed = 306;
inline constexpr int16_t kRoutineFlush = 307;
inline constexpr int16_t kRoutineUpdateFixed = 309;
inline constexpr int16_t kRoutineGoto = 310;
inline constexpr int16_t kRoutineFirst = 312;
inline constexpr int16_t kRoutineNext = 314;
inline constexpr int16_t kRoutinePrevLast = 315;
inline constexpr int16_t kRoutineSelectKey = 316;
inline constexpr int16_t kRoutineDelete = 317;
inline constexpr int16_t kRoutineSeek = 318;
inline constexpr int16_t kRoutineCreateIndex = 319;
inline constexpr int16_t kRoutineMaintain = 321;
inline constexpr int16_t kRoutineAddKey = 325;
inline constexpr int16_t kRoutineDropPendingKeys = 326;
inline constexpr int16_t kRoutineRecordLength = 327;
inline constexpr int16_t kRoutineCreateVar = 328;
inline constexpr int16_t kRoutineAddVar = 329;
inline constexpr int16_t kRoutineUpdateVar = 330;
inline constexpr int16_t kRoutineSetMode = 331;
inline constexpr int16_t kRoutineSetBuffers = 332;
inline constexpr int16_t kRoutineAllocRecord = 333;
inline constexpr int16_t kRoutineReadAt = 335;
inline constexpr int16_t kRoutineAllocPage = 340;
inline constexpr int16_t kRoutineFetchPage = 342;

// Codes of this module (the common ones are ERR_* in isam/errstat.h).
inline constexpr int16_t kBadKeySpec = 343;
inline constexpr int16_t kBadKeyCount = 344;
inline constexpr int16_t kTooManyKeys = 345;
inline constexpr int16_t kNoCurrentRecord = 347;
inline constexpr int16_t kNotReadInFull = 348;
inline constexpr int16_t kBadKeyNumber = 350;
inline constexpr int16_t kOtherRecord = 351;
inline constexpr int16_t kOldKeyMissing = 353;
inline constexpr int16_t kOldKeyNotRestored = 354;
inline constexpr int16_t kDuplicateKey = 356;
inline constexpr int16_t kNoPendingKeys = 357;
inline constexpr int16_t kWrongDatabaseKind = 358;
inline constexpr int16_t kOutOfStep = 361;
// The definition block or the index files do not describe this database.
inline constexpr int16_t kBadDefinition = 362;
// A stored record does not fit the caller's buffer, or is shorter than its serial.
inline constexpr int16_t kRecordDoesNotFit = 363;
// An index entry met by a step names a record number that holds no record.
inline constexpr int16_t kEntryNamesNoRecord = 364;

inline constexpr int kMaxKeys = ISAM_MAX_KEYS;
inline constexpr int kDefinitionSize = ISAM_DEFINITION_SIZE;
inline constexpr int kDefinitionWords = kDefinitionSize / 2;
inline constexpr int16_t kEndWord = -1;
inline constexpr int kSerialSize = ISAM_SERIAL_SIZE;
inline constexpr int kMaxKeyBytes = 100;    // segments of one key
inline constexpr int kMaxDupKeyBytes = 92;  // with the serial, counted twice by the index file
inline constexpr int kIndexSlotsPerFile = 10;

// Keeps the recorded failure through clean-up steps that may record their own.
class KeepError {
 public:
  KeepError() : saved_(error_status) {}
  ~KeepError() { error_status = saved_; }
  KeepError(const KeepError &) = delete;
  KeepError &operator=(const KeepError &) = delete;

 private:
  ErrorStatus saved_;
};

// ---- names ----

// N + ext into a 66-byte name buffer; false when it does not fit.
bool make_file_name(char (&out)[ISAM_NAME_SIZE], const char *name, const char *ext);
// A usable database name: present and at most 61 characters.
bool name_fits(const char *name);

// ---- the definition block ----

// One key as the definition block describes it.
struct KeyShape {
  uint16_t kind;       // type of the first triple, without 0x20 and 0x10
  int32_t total;       // sum of the segment lengths
  int32_t extent;      // first user-record byte past every segment
  int16_t first_word;  // word index of the key's first (offset, length) pair
  int16_t segments;
};

struct Definition {
  int16_t key_count;
  KeyShape keys[kMaxKeys];
};

enum class DefinitionCheck { kSound, kBadCount, kMalformed };

// Turns a KeySpec into a cleared 1024-byte definition block (routine 301);
// the key count, or -1 with code 343 when the description is refused.
int16_t parse_key_spec(KeySpec description, uint8_t *block);

// Reads the block's words back into key shapes, never past the block. Totals
// and extents are for the caller to judge.
DefinitionCheck describe_definition(const uint8_t *block, Definition &out);

// The block as a KeySpec (first segment typed with the kind, further ones
// 0x20), ended by -1; the number of words written, or 0 when out is too small.
size_t definition_to_key_spec(const uint8_t *block, const Definition &def, int16_t *out,
                              size_t out_words);

// Stored key length and kind of a key's index.
inline int16_t index_key_length(const KeyShape &key) {
  return static_cast<int16_t>(key.total + ((key.kind & ISAM_KEY_DUPLICATES) ? kSerialSize : 0));
}
inline int16_t index_key_kind(const KeyShape &key) {
  return static_cast<int16_t>(key.kind |
                              ((key.kind & ISAM_KEY_DUPLICATES) ? ISAM_KEY_SERIAL_FIRST : 0));
}

// The key length the index file stores for a key's index (integer indexes
// without duplicates are as wide as their integer).
inline int16_t stored_key_length(const KeyShape &key) {
  return flen_index_key_length(index_key_length(key), index_key_kind(key));
}

// Refuses (code 343, 135 or 143 under routine) a key the index file could
// not hold as described: lengths against the record, the serial's share of
// the 100-byte stored key, and comparison types that have no index form.
int16_t check_key(const KeyShape &key, int32_t record_length, int16_t routine);

// The node order for a key's index: the largest order (5..12) whose node
// stays within 1800 bytes, counting the serial twice.
int16_t node_order_for(const KeyShape &key);

// The key table: K pointers, then each key's (offset, length) pairs ended
// by -1, in one block released with free_key_table. Null when memory is short.
int16_t **build_key_table(const uint8_t *block, const Definition &def);
void free_key_table(int16_t **table);

// A key table released when it goes out of scope, unless handed on.
class KeyTable {
 public:
  explicit KeyTable(int16_t **table) : table_(table) {}
  ~KeyTable() { free_key_table(table_); }
  KeyTable(const KeyTable &) = delete;
  KeyTable &operator=(const KeyTable &) = delete;
  int16_t **get() const { return table_; }
  int16_t **release() {
    int16_t **t = table_;
    table_ = nullptr;
    return t;
  }

 private:
  int16_t **table_;
};

// Reads the definition block from the data file's user header into block
// (1024 bytes); 0, or -1 (code 362 when the user header is not 1024 bytes).
int16_t read_definition_block(IsamDb *db, uint8_t *block, int16_t routine);

// ---- record buffers ----
//
// An allocation from isam_alloc_record:
//
//   off size content
//     0    4 capacity: bytes of the user part
//     4    4 the record's serial
//     8  cap the user part (the address callers hold)
inline constexpr int kBufferPrefix = 8;

inline uint8_t *serial_bytes(void *user) {
  return static_cast<uint8_t *>(user) - kSerialSize;
}
inline uint32_t buffer_capacity(const void *user) {
  return get_u32(static_cast<const uint8_t *>(user) - kBufferPrefix);
}
// A record buffer of exactly size user bytes, zeroed; null when memory is short.
uint8_t *new_record_buffer(uint32_t size);

// ---- the handle ----

inline bool is_fixed(const IsamDb *db) {
  return db->fixed_file != nullptr;
}
// Records the data file holds.
inline int32_t live_records(const IsamDb *db) {
  if (is_fixed(db)) return static_cast<int32_t>(flen_record_count(db->fixed_file));
  return vlen_record_count(db->var_file);
}

// The data file's mode word.
inline uint16_t data_file_mode(const IsamDb *db) {
  return is_fixed(db) ? db->fixed_file->mode : db->var_file->mode;
}
inline BtIndex *active_index(const IsamDb *db) {
  return db->index_slots[db->active_key];
}

// The store's largest block (variable-length databases).
inline uint16_t store_max_block(const IsamDb *db) {
  return vlen_max_block(db->var_file);
}

// Slots defined in an index file (slot 0 given), 0 for none.
inline int32_t slots_used(const FlenFile *file) {
  return file == nullptr ? 0 : static_cast<int32_t>(flen_slots_used(file));
}

// First user-record byte past every segment of key k, or of every key.
int32_t key_extent(const IsamDb *db, int16_t key);
int32_t keys_extent(const IsamDb *db);

// Bytes of current_buffer, counted from its serial, that hold the current
// record: image_length, widened for a variable-length database whose keys
// reach past its minimum block.
int32_t kept_length(const IsamDb *db);

// No current record, state 0, status -3, the kept image zeroed.
void clear_position(IsamDb *db);

// Reads the record at an address into buffer (or positions only when it is
// null) and makes it current (routine 335). The user length, 0 when there is
// no record (the position then stays), or -1.
int32_t read_at_address(IsamDb *db, int32_t address, void *buffer);

// Reads the leading kept_length bytes of the stored record at address into
// current_buffer (from its serial on), zeroing what a shorter record does not
// reach; the position fields are not touched. The bytes read, 0 when the
// number holds no record (variable-length), or -1 recorded under routine.
int32_t read_record_image(IsamDb *db, int32_t address, int16_t routine);

// Keeps length stored bytes of a record buffer (from its serial on) as the
// current record's image.
void keep_record_image(IsamDb *db, const void *record, int32_t length);

// ---- keys ----

inline constexpr int kKeyWorkSize = kSerialSize + kMaxKeyBytes;

// Builds key k of a user record (with the serial in front of it for an index
// with duplicates) in the one key work area shared by all handles, and
// returns where the key starts. Every build overwrites the area.
const uint8_t *build_key(IsamDb *db, int16_t key, const uint8_t *user_record);

// -1 for a descending index, else 1.
int16_t slot_direction(const BtIndex *ix);
// How slot ix differs from the index of a key of this kind and stored key
// length: ISAM_SLOT_* bits.
uint16_t slot_mismatch(const BtIndex *ix, uint16_t key_kind, int16_t key_length);

// Compares the value parts (without serial) of two stored keys of an index.
int16_t compare_key_values(BtIndex *ix, const uint8_t *a, const uint8_t *b);

// Keys in the order their indexes are changed: unique ones, then those with
// duplicates, then the active key. Returns K.
int16_t processing_order(const IsamDb *db, int16_t *order);

enum class IndexChange { kDone, kDuplicate, kFailed };

// Brings every index in step for one record (routine 321): old_record is
// the record's previous image (null for an add). A duplicate is undone and
// recorded with code 356 before kDuplicate is returned; after any other
// failure the indexes already changed are put back too (the failure's own
// record stands) before kFailed is returned.
IndexChange maintain_indexes(IsamDb *db, int32_t address, const uint8_t *old_record,
                             const uint8_t *new_record);

// Marks the file of an index damaged: a failed change left it out of step
// with the records, so it is never marked clean again while open.
void mark_damaged(BtIndex *ix);

}  // namespace isam

#endif
