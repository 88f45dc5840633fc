// Browse pages: up to `capacity` consecutive entries of the active index,
// each its record's address and its key value, collected in one call without
// reading the records.
//
// One allocation holds the page, its two arrays and the kept resume key;
// the key block is a separate allocation, remade whenever the active index's
// value size changes:
//
//   IsamPage | capacity x int32 addresses | pad | capacity x pointer keys
//            | pad | ResumeKey
//   key_block: capacity x key_size bytes, entry i at i x key_size
//
// A key value is the stored index key without its serial. Each fetch also
// keeps, behind the arrays, the whole stored key (serial included, for an
// index with duplicates) of the entry it left in resume_address. The next
// fetch continues from that key: the first entry after it in index order
// (before it, backwards), whether the record is still there or was deleted
// or changed in between, so equal key values are neither repeated nor
// skipped. When resume_address names another record than the one kept
// (the caller set it, or chose another key), the fetch puts the index on
// that record's own entry and continues from there.
//
// The start treats every direction but 1 as backwards, and the steps every
// direction but -1 as forwards; callers set exactly 1 or -1.
#include <cstdlib>
#include <cstring>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

constexpr int16_t kForwards = 1;
constexpr int16_t kBackwards = -1;

size_t addresses_offset() {
  return sizeof(IsamPage);
}
size_t aligned(size_t offset, size_t align) {
  return (offset + align - 1) / align * align;
}
size_t keys_offset(int16_t capacity) {
  size_t end = addresses_offset() + sizeof(int32_t) * static_cast<size_t>(capacity);
  return aligned(end, alignof(uint8_t *));
}

// The entry a fetch left in resume_address, kept whole.
struct ResumeKey {
  const IsamDb *db;
  const BtIndex *index;  // the active index it was taken from
  int16_t key;           // and its key number
  int32_t address;       // its record
  uint8_t bytes[BT_MAX_KEY];
};

size_t resume_offset(int16_t capacity) {
  size_t end = keys_offset(capacity) + sizeof(uint8_t *) * static_cast<size_t>(capacity);
  return aligned(end, alignof(ResumeKey));
}
ResumeKey &resume_key(IsamPage *page) {
  return *reinterpret_cast<ResumeKey *>(reinterpret_cast<uint8_t *>(page) +
                                        resume_offset(page->capacity));
}

// Key pointer i at offset i x key_size of the block.
void point_keys(IsamPage *page) {
  for (int16_t i = 0; i < page->capacity; ++i) {
    page->keys[i] = page->key_block + static_cast<size_t>(i) * static_cast<size_t>(page->key_size);
  }
}

// A key block for values of size bytes; false when the memory is not there.
bool fit_key_block(IsamPage *page, int16_t size) {
  if (page->key_size != size || page->key_block == nullptr) {
    std::free(page->key_block);
    page->key_block = nullptr;
    page->key_size = 0;
    auto *block = static_cast<uint8_t *>(
        std::malloc(static_cast<size_t>(page->capacity) * static_cast<size_t>(size)));
    if (block == nullptr) return false;
    page->key_block = block;
    page->key_size = size;
  }
  point_keys(page);
  std::memset(page->key_block, 0,
              static_cast<size_t>(page->capacity) * static_cast<size_t>(page->key_size));
  return true;
}

// Puts the active index on the entry of the record at address and makes that
// record current (positioned only). The record must still be there and its
// entry must lead back to it.
int16_t position_on(IsamDb *db, int32_t address) {
  // current_buffer is about to hold another record's image: the current
  // record may no longer be changed from it.
  db->record_state = 0;
  int32_t read = read_record_image(db, address, kRoutineFetchPage);
  if (read <= 0) {
    clear_position(db);
    return read < 0 ? -1 : ISAM_FAIL(kRoutineFetchPage, kNoCurrentRecord);
  }
  int32_t found = bt_find(active_index(db), build_key(db, db->active_key, db->current_buffer));
  if (found != address) {
    clear_position(db);
    if (found < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
    return ISAM_FAIL(kRoutineFetchPage, found == 0 ? kNoCurrentRecord : kOtherRecord);
  }
  db->current_address = address;
  db->position_status = ISAM_POSITIONED;
  return 0;
}

// Continues from the kept key: the handle ends on the first entry after it
// (forwards) or before it, or, when there is none, on the entry at the end
// with that end's status. 1, 0 for an empty index, or -1.
int16_t resume_after_key(IsamDb *db, const ResumeKey &kept, bool forwards) {
  BtIndex *ix = active_index(db);
  uint8_t landed[kKeyWorkSize];
  // The first entry not below the key, or the last entry when all are below.
  int32_t address = bt_locate(ix, kept.bytes, landed, 1);
  if (address < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
  if (address == 0) return 0;
  uint8_t at[BT_MAX_KEY];
  std::memcpy(at, ix->current_key, static_cast<size_t>(flen_key_length(ix)));
  int16_t order = bt_compare_keys(ix, at, kept.bytes);
  db->current_address = address;
  db->record_state = 0;
  db->position_status = ISAM_POSITIONED;
  if (forwards ? order > 0 : order < 0) return 1;  // the landed entry comes first
  int32_t stepped = forwards ? isam_next(db, nullptr) : isam_prev(db, nullptr);
  return stepped < 0 ? static_cast<int16_t>(-1) : static_cast<int16_t>(1);
}

void store_entry(IsamDb *db, IsamPage *page) {
  BtIndex *ix = active_index(db);
  int32_t address = db->current_address;
  page->addresses[page->filled] = address;
  page->resume_address = address;
  ResumeKey &kept = resume_key(page);
  kept.db = db;
  kept.index = ix;
  kept.key = db->active_key;
  kept.address = address;
  std::memcpy(kept.bytes, ix->current_key, static_cast<size_t>(flen_key_length(ix)));
  std::memcpy(page->keys[page->filled], ix->current_key + ix->user_offset,
              static_cast<size_t>(page->key_size));
  ++page->filled;
}

void reverse_entries(IsamPage *page) {
  for (int16_t lo = 0, hi = static_cast<int16_t>(page->filled - 1); lo < hi; ++lo, --hi) {
    int32_t address = page->addresses[lo];
    page->addresses[lo] = page->addresses[hi];
    page->addresses[hi] = address;
    uint8_t *key = page->keys[lo];
    page->keys[lo] = page->keys[hi];
    page->keys[hi] = key;
  }
}

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" IsamPage *isam_alloc_page(int16_t capacity) {
  if (capacity < 1) {
    ISAM_FAIL(kRoutineAllocPage, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  size_t size = resume_offset(capacity) + sizeof(ResumeKey);
  auto *memory = static_cast<uint8_t *>(std::calloc(1, size));
  if (memory == nullptr) {
    ISAM_FAIL(kRoutineAllocPage, ERR_NO_MEMORY);
    return nullptr;
  }
  auto *page = reinterpret_cast<IsamPage *>(memory);
  page->capacity = capacity;
  page->addresses = reinterpret_cast<int32_t *>(memory + addresses_offset());
  page->keys = reinterpret_cast<uint8_t **>(memory + keys_offset(capacity));
  return page;
}

extern "C" void isam_free_page(IsamPage *page) {
  if (page == nullptr) return;
  std::free(page->key_block);
  std::free(page);
}

extern "C" int16_t isam_fetch_page(IsamDb *db, IsamPage *page) {
  if (db == nullptr || page == nullptr || page->capacity < 1 || page->addresses == nullptr ||
      page->keys == nullptr) {
    return ISAM_FAIL(kRoutineFetchPage, ERR_BAD_ARGUMENT);
  }
  bool start_forwards = page->scan_direction == kForwards;
  bool forwards = page->scan_direction != kBackwards;
  BtIndex *ix = active_index(db);
  auto value_size = static_cast<int16_t>(ix->compared_length - ix->user_offset);
  if (value_size < 1) return ISAM_FAIL(kRoutineFetchPage, kBadDefinition);
  if (!fit_key_block(page, value_size)) return -1;  // nothing recorded, as for a record buffer

  page->filled = 0;
  int16_t end_status = forwards ? ISAM_AT_END : ISAM_AT_START;
  int32_t result;
  const ResumeKey &kept = resume_key(page);
  if (page->resume_address == 0) {
    result = start_forwards ? isam_first(db, nullptr) : isam_last(db, nullptr);
    if (result < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
    if (result == 0) return 0;  // an empty index
  } else if (kept.db == db && kept.index == ix && kept.key == db->active_key &&
             kept.address == page->resume_address) {
    result = resume_after_key(db, kept, start_forwards);
    if (result < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
    if (result == 0) return 0;  // an empty index
  } else {
    if (position_on(db, page->resume_address) < 0)
      return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
    result = start_forwards ? isam_next(db, nullptr) : isam_prev(db, nullptr);
    if (result < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
  }
  while (page->filled < page->capacity && db->position_status != end_status) {
    store_entry(db, page);
    result = forwards ? isam_next(db, nullptr) : isam_prev(db, nullptr);
    if (result < 0) return ISAM_FAIL(kRoutineFetchPage, ERR_PASSED_UP);
  }
  if (!forwards) reverse_entries(page);
  return page->filled;
}
