// Opening, flushing and closing a database.
//
// The open trusts nothing it reads: the definition block must describe 1..10
// well-formed keys within its 1024 bytes, N".nx" (and N".nx$" for keys
// beyond its slots) must hold an index slot per key, in key order, whose
// stored length, kind, duplicates flag and direction are what the key says
// (slots behind the last one a key uses are passed over), every
// segment must lie inside the records the handle holds, and every index
// must hold one entry per live record (code 361).
#include <cstdlib>
#include <cstring>

#include "isam/isamv3/internal.h"
#include "platform/platform.h"

namespace isam {

namespace {

// The handle that holds the files is released whatever their closes give,
// so a paged file whose write-back fails is given up, not kept open.
bool close_data_file(IsamDb *db) {
  if (db->fixed_file != nullptr) return flen_close_for_good(db->fixed_file) >= 0;
  if (db->var_file != nullptr) return vlen_close(db->var_file) >= 0;
  return true;
}

bool close_index_files(IsamDb *db) {
  bool closed = true;
  if (db->pending_file != nullptr && flen_close_for_good(db->pending_file) < 0) closed = false;
  if (db->index_slots[0] != nullptr && flen_close_for_good(db->index_slots[0]) < 0) closed = false;
  return closed;
}

enum class CloseOrder { kDataFirst, kIndexesFirst };

// Releases everything a handle holds; every step is tried. Returns false
// when a file failed to close.
bool release_handle(IsamDb *db, CloseOrder order) {
  bool closed = true;
  if (order == CloseOrder::kDataFirst) {
    closed = close_data_file(db);
    if (!close_index_files(db)) closed = false;
  } else {
    closed = close_index_files(db);
    if (!close_data_file(db)) closed = false;
  }
  if (db->current_buffer != nullptr) isam_free_record(db->current_buffer);
  free_key_table(db->key_table);
  std::free(db->db_name);
  std::free(db);
  return closed;
}

// A failed open gives back what it took and keeps the failure's own record.
IsamDb *fail_open(IsamDb *db, int16_t routine, int16_t code, int16_t line) {
  err_set(ERR_PATH_ISAM, routine, code, line);
  KeepError keep;
  release_handle(db, CloseOrder::kIndexesFirst);  // the reverse of the open
  return nullptr;
}
#define FAIL_OPEN(db, routine, code) fail_open((db), (routine), (code), __LINE__)

// Does index slot ix hold the index that key describes?
bool slot_matches(const BtIndex *ix, const KeyShape &key) {
  return (slot_mismatch(ix, key.kind, stored_key_length(key)) & ~ISAM_SLOT_DIRECTION_WORD) == 0;
}

}  // namespace

uint16_t slot_mismatch(const BtIndex *ix, uint16_t key_kind, int16_t key_length) {
  const bool duplicates = (key_kind & ISAM_KEY_DUPLICATES) != 0;
  const int16_t direction = (key_kind & ISAM_KEY_DESCENDING) != 0 ? -1 : 1;
  const uint16_t kind = flen_key_kind(ix);
  uint16_t mask = 0;
  if (flen_key_length(ix) != key_length) mask |= ISAM_SLOT_KEY_LENGTH;
  if (flen_duplicates(ix) != (duplicates ? 1 : 0)) mask |= ISAM_SLOT_DUPLICATES;
  if (slot_direction(ix) != direction) {
    mask |= ISAM_SLOT_DIRECTION;
  } else if (flen_direction(ix) != direction) {
    mask |= ISAM_SLOT_DIRECTION_WORD;
  }
  if ((kind & ISAM_KEY_TYPE_MASK) != (key_kind & ISAM_KEY_TYPE_MASK) ||
      ((kind & ISAM_KEY_SERIAL_FIRST) != 0) != duplicates) {
    mask |= ISAM_SLOT_KIND;
  }
  return mask;
}

int16_t read_definition_block(IsamDb *db, uint8_t *block, int16_t routine) {
  if (is_fixed(db)) {
    int32_t size = flen_read_user_header(db->fixed_file, nullptr);
    if (size != kDefinitionSize) {
      return ISAM_FAIL(routine, size < 0 ? ERR_PASSED_UP : kBadDefinition);
    }
    if (flen_read_user_header(db->fixed_file, block) != kDefinitionSize) {
      return ISAM_FAIL(routine, ERR_PASSED_UP);
    }
    return 0;
  }
  if (vlen_user_header_size(db->var_file) != kDefinitionSize) {
    return ISAM_FAIL(routine, kBadDefinition);
  }
  // The store records nothing when this transfer fails.
  if (vlen_read_user_header(db->var_file, block) != kDefinitionSize) {
    return ISAM_FAIL(routine, ERR_LOWER_STEP);
  }
  return 0;
}

}  // namespace isam

using namespace isam;

extern "C" IsamDb *isam_open(const char *name, uint16_t mode) {
  bt_init();
  if (!name_fits(name)) {
    ISAM_FAIL(kRoutineOpen, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  auto *db = static_cast<IsamDb *>(std::calloc(1, sizeof(IsamDb)));
  if (db == nullptr) {
    ISAM_FAIL(kRoutineOpen, ERR_NO_MEMORY);
    return nullptr;
  }
  char data_path[ISAM_NAME_SIZE];
  char store_path[ISAM_NAME_SIZE];
  char index_path[ISAM_NAME_SIZE];
  char pending_path[ISAM_NAME_SIZE];
  make_file_name(data_path, name, ".dt");
  make_file_name(store_path, name, ".st");
  make_file_name(index_path, name, ".nx");
  make_file_name(pending_path, name, ".nx$");

  // The data file, and from it the definition block.
  if (plat_exists(data_path)) {
    db->fixed_file = flen_open(data_path, mode);
    if (db->fixed_file == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_PASSED_UP);
    if (db->fixed_file->mode & FLEN_MODE_RECOVERY) {
      return FAIL_OPEN(db, kRoutineOpen, FLEN_ERR_NOT_CLEAN);
    }
  } else if (plat_exists(store_path)) {
    // A store not closed cleanly opens read-only (its module says so) and the open goes on.
    db->var_file = vlen_open(name, mode);
    if (db->var_file == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_PASSED_UP);
  } else {
    return FAIL_OPEN(db, kRoutineOpen, ERR_NO_DATABASE);
  }
  if (is_fixed(db) && flen_kind(db->fixed_file) != FLEN_KIND_DATA) {
    return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
  }
  uint8_t block[kDefinitionSize];
  if (read_definition_block(db, block, kRoutineOpen) < 0) {
    return FAIL_OPEN(db, kRoutineOpen, ERR_PASSED_UP);
  }

  // The key table.
  Definition def;
  switch (describe_definition(block, def)) {
    case DefinitionCheck::kBadCount:
      return FAIL_OPEN(db, kRoutineKeyTable, kBadKeyCount);
    case DefinitionCheck::kMalformed:
      return FAIL_OPEN(db, kRoutineKeyTable, kBadDefinition);
    case DefinitionCheck::kSound:
      break;
  }
  for (int k = 0; k < def.key_count; ++k) {
    const KeyShape &key = def.keys[k];
    // An integer index stores its integer's width: a shorter key would
    // leave the rest of every entry undefined.
    if (key.total < 1 || key.total > kMaxKeyBytes ||
        stored_key_length(key) > index_key_length(key)) {
      return FAIL_OPEN(db, kRoutineKeyTable, kBadDefinition);
    }
  }
  db->key_table = build_key_table(block, def);
  if (db->key_table == nullptr) return FAIL_OPEN(db, kRoutineKeyTable, ERR_NO_MEMORY);
  db->key_total = def.key_count;

  // The indexes: N".nx" slots first, then N".nx$" for the keys beyond them.
  // Slots behind those the keys use are left by an add-key whose build
  // failed (the slot it defined stays defined); nothing uses them.
  FlenFile *index_file = flen_open(index_path, mode);
  if (index_file == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_PASSED_UP);
  db->index_slots[0] = index_file;
  int32_t main_slots = slots_used(index_file);
  if (main_slots < 1) return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
  int32_t main_keys = main_slots < def.key_count ? main_slots : def.key_count;
  for (int32_t i = 1; i < main_keys; ++i) db->index_slots[i] = index_file + i;
  if (def.key_count > main_keys) {
    FlenFile *pending = flen_open(pending_path, mode);
    if (pending == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_PASSED_UP);
    db->pending_file = pending;
    int32_t pending_keys = def.key_count - main_keys;
    if (slots_used(pending) < pending_keys) return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
    for (int32_t i = 0; i < pending_keys; ++i) db->index_slots[main_keys + i] = pending + i;
  }
  for (int k = 0; k < def.key_count; ++k) {
    if (!slot_matches(db->index_slots[k], def.keys[k])) {
      return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
    }
  }

  // Every index must hold one entry per live record.
  int32_t records = live_records(db);
  for (int k = 0; k < def.key_count; ++k) {
    if (static_cast<int32_t>(flen_record_count(db->index_slots[k])) != records) {
      return FAIL_OPEN(db, kRoutineOpen, kOutOfStep);
    }
  }
  // A bulk build starts from nothing: holding back the writes to records
  // someone already has would put them at risk.
  if ((mode & ISAM_MODE_BULK) != 0 && records != 0) {
    return FAIL_OPEN(db, kRoutineOpen, ERR_BAD_ARGUMENT);
  }

  size_t name_length = std::strlen(name);
  db->db_name = static_cast<char *>(std::malloc(name_length + 1));
  if (db->db_name == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_NO_MEMORY);
  std::memcpy(db->db_name, name, name_length + 1);
  db->active_key = 0;

  // Keys are built from the records the handle keeps, so every segment must lie inside them.
  int32_t extent = keys_extent(db);
  if (is_fixed(db)) {
    uint16_t stored = flen_record_length(db->fixed_file);
    if (stored > INT16_MAX || stored < kSerialSize + extent) {
      return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
    }
    db->image_length = static_cast<int16_t>(stored);
  } else {
    uint16_t min_block = vlen_min_block(db->var_file);
    if (min_block > INT16_MAX || min_block > store_max_block(db) || extent > store_max_block(db)) {
      return FAIL_OPEN(db, kRoutineOpen, kBadDefinition);
    }
    db->image_length = static_cast<int16_t>(min_block);
  }

  db->current_buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  if (db->current_buffer == nullptr) return FAIL_OPEN(db, kRoutineOpen, ERR_NO_MEMORY);
  clear_position(db);
  return db;
}

extern "C" int16_t isam_close(IsamDb *db) {
  if (db == nullptr) return ISAM_FAIL(kRoutineClose, ERR_BAD_ARGUMENT);
  return release_handle(db, CloseOrder::kDataFirst) ? 0 : ISAM_FAIL(kRoutineClose, ERR_PASSED_UP);
}

extern "C" int16_t isam_flush(IsamDb *db) {
  if (db == nullptr) return ISAM_FAIL(kRoutineFlush, ERR_BAD_ARGUMENT);
  bool flushed = true;
  if (is_fixed(db)) {
    if (flen_flush(db->fixed_file) < 0) flushed = false;
  } else if (vlen_flush(db->var_file) < 0) {
    flushed = false;
  }
  if (flen_flush(db->index_slots[0]) < 0) flushed = false;
  if (db->pending_file != nullptr && flen_flush(db->pending_file) < 0) flushed = false;
  return flushed ? 0 : ISAM_FAIL(kRoutineFlush, ERR_PASSED_UP);
}

namespace {

// Gives a held handle a new budget; true for a handle not held (a file not
// opened with the bulk bit holds nothing and is left so).
bool budget_file(int32_t fd, uint16_t mode, uint32_t bytes) {
  return (mode & ISAM_FILE_MODE_BULK) == 0 || plat_hold_writes(fd, bytes) == 0;
}

}  // namespace

extern "C" int16_t isam_bulk_budget(IsamDb *db, uint32_t bytes) {
  if (db == nullptr) return ISAM_FAIL(kRoutineSetMode, ERR_BAD_ARGUMENT);
  // The data files grow at their ends and need little (a 32nd holds a
  // write-back of two whole transfers of the platform's); the index files,
  // changed all over again and again, share the rest.
  const uint32_t data = bytes / 32;
  bool set = true;
  if (is_fixed(db)) {
    const FlenFile *f = db->fixed_file->primary;
    set = budget_file(f->fd, f->mode, data);
  } else {
    const VlenFile *v = db->var_file;
    set = budget_file(v->store_fd, v->mode, data) && budget_file(v->map_fd, v->mode, data / 2);
  }
  const uint32_t indexes = bytes - data - (is_fixed(db) ? 0 : data / 2);
  const FlenFile *index = db->index_slots[0]->primary;
  const FlenFile *pending = db->pending_file != nullptr ? db->pending_file->primary : nullptr;
  const uint32_t each = pending != nullptr ? indexes / 2 : indexes;
  set = budget_file(index->fd, index->mode, each) && set;
  if (pending != nullptr) set = budget_file(pending->fd, pending->mode, each) && set;
  return set ? 0 : ISAM_FAIL(kRoutineSetMode, ERR_SHORT_WRITE);
}

extern "C" uint16_t isam_slot_mismatch(const BtIndex *ix, const IsamKeyView *key) {
  if (ix == nullptr || key == nullptr) return 0xFFFF;
  return slot_mismatch(ix, key->kind, key->index_key_length);
}
