// Keys added to an existing database, and dropping the pending ones again.
//
// Key numbering: keys 0..T-1 are the index slots of N".nx" in slot order,
// keys T..K-1 those of the pending file N".nx$" in slot order; the
// definition block, the key table and index_slots always follow this one
// order, since the open pairs them by position.
//
// Adding a key checks and merges everything it can before any file changes,
// then defines the new slot, installs the merged key table and fills the
// index from every live record in address order. A build that fails puts
// back what the call changed: the handle's key table and slots, and the file
// that received the slot, so that the database opens with its old keys:
//
//   - a pending file made for this key is closed and deleted;
//   - a slot added to an existing file is taken out again: the file's header
//     goes back to what it was before the slot was defined (slots_used,
//     end_offset; the nodes the build wrote lie past end_offset and are
//     reused by later growth), it is written with the clean status and the
//     file is opened afresh, so that no state of the removed slot outlives
//     the call.
//
// A file may also hold slots behind the ones its keys use: an engine that
// puts back only the first 250 header bytes after a failed build leaves the
// slot it defined. The open passes them over; a key added into that file
// first takes them out, so that its slot comes right after the keys' own.
#include <cstdlib>
#include <cstring>

#include "isam/isamv3/internal.h"
#include "platform/platform.h"

namespace isam {

namespace {

constexpr uint16_t kOpenBit = FLEN_MODE_OPEN;
constexpr int kLargestKeyAdded = 8;  // with 9 keys no key can be added
// A key's triples: every segment writes two words and its key's two, within
// the 512-word definition block.
constexpr size_t kMaxSegments = kDefinitionWords / 2;
constexpr size_t kMaxSpecWords = 3 * kMaxSegments + 1;
constexpr int16_t kPrivatePool = 1;
constexpr int16_t kPoolBuffers = 5;

// Keys are added and dropped only through a handle open for writing.
bool open_for_writing(const IsamDb *db) {
  uint16_t mode = data_file_mode(db);
  return (mode & kOpenBit) && !(mode & FLEN_MODE_READ_ONLY);
}

// T: the keys whose indexes are slots of N".nx".
int16_t main_keys(const IsamDb *db) {
  int16_t t = 0;
  while (t < db->key_total && db->index_slots[t]->primary == db->index_slots[0]) ++t;
  return t;
}

// The definition block a KeySpec makes, when it makes a sound one.
bool sound_definition(const int16_t *spec, uint8_t *block, Definition &def) {
  return parse_key_spec(spec, block) >= 0 &&
         describe_definition(block, def) == DefinitionCheck::kSound;
}

// The definition block as a KeySpec, checked to describe this handle's keys.
int16_t read_description(IsamDb *db, int16_t routine, uint8_t *block, Definition &def,
                         int16_t *spec) {
  if (read_definition_block(db, block, routine) < 0) return ISAM_FAIL(routine, ERR_PASSED_UP);
  if (describe_definition(block, def) != DefinitionCheck::kSound ||
      def.key_count != db->key_total) {
    return ISAM_FAIL(routine, kBadDefinition);
  }
  if (definition_to_key_spec(block, def, spec, kMaxSpecWords) == 0) {
    return ISAM_FAIL(routine, kBadDefinition);
  }
  return 0;
}

// Words of the KeySpec taken by keys 0..count-1.
size_t words_of_keys(const Definition &def, int count) {
  size_t words = 0;
  for (int k = 0; k < count; ++k) words += 3 * static_cast<size_t>(def.keys[k].segments);
  return words;
}

int16_t write_definition(IsamDb *db, const uint8_t *block) {
  int32_t written = is_fixed(db) ? flen_write_user_header(db->fixed_file, block)
                                 : vlen_write_user_header(db->var_file, block);
  return written == kDefinitionSize ? 0 : -1;
}

// The first key of a description (its first triple and the continuation
// triples after it), ended by -1; the words written with the end, or 0 when
// the description holds no key or one too long for a definition block.
size_t first_key_of(KeySpec description, int16_t *out) {
  size_t w = 0;
  for (size_t at = 0;; at += 3) {
    int16_t offset = description[at];
    if (offset == kEndWord) break;
    if (w > 0 && !(static_cast<uint16_t>(description[at + 2]) & ISAM_KEY_CONTINUES)) break;
    if (w + 3 >= kMaxSpecWords) return 0;
    out[w++] = offset;
    out[w++] = description[at + 1];
    out[w++] = description[at + 2];
  }
  if (w == 0) return 0;
  out[w++] = kEndWord;
  return w;
}

// Highest record address the data file has given out.
int32_t highest_address(const IsamDb *db) {
  const uint64_t highest =
      is_fixed(db) ? flen_units_given_out(db->fixed_file) : vlen_highest(db->var_file);
  return highest > INT32_MAX ? INT32_MAX : static_cast<int32_t>(highest);
}

// Fills the new index j from every live record, in address order (routine
// 325). 0, or -1 with the failure recorded.
int16_t build_index(IsamDb *db, int16_t j, IsamProgressFn progress) {
  BtIndex *ix = db->index_slots[j];
  int32_t highest = highest_address(db);
  for (int64_t next = 1; next <= highest; ++next) {
    auto a = static_cast<int32_t>(next);
    int32_t read = read_record_image(db, a, kRoutineAddKey);
    if (read < 0) return -1;
    if (read == 0) continue;  // a freed record number of the store
    const uint8_t *image = serial_bytes(db->current_buffer);
    if (is_fixed(db) && std::memcmp(image, kDeletionMark, sizeof kDeletionMark) == 0) continue;
    int32_t inserted = bt_insert(ix, build_key(db, j, db->current_buffer), a);
    if (inserted < 0) return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
    if (inserted != a) return ISAM_FAIL(kRoutineAddKey, kDuplicateKey);
    if (progress != nullptr) progress(a);
  }
  // A data file whose counts do not describe its records would leave the
  // index out of step with it, and the database would not open again.
  if (static_cast<int32_t>(flen_record_count(ix)) != live_records(db)) {
    return ISAM_FAIL(kRoutineAddKey, kOutOfStep);
  }
  return 0;
}

// What a call changes in the handle, to put back after a failed build.
struct HandleState {
  BtIndex *slots[kMaxKeys];
  FlenFile *pending;
  int16_t **key_table;
  int16_t key_total;
  int16_t active_key;

  explicit HandleState(const IsamDb *db)
      : pending(db->pending_file),
        key_table(db->key_table),
        key_total(db->key_total),
        active_key(db->active_key) {
    std::memcpy(slots, db->index_slots, sizeof slots);
  }
  void restore(IsamDb *db) const {
    std::memcpy(db->index_slots, slots, sizeof slots);
    db->pending_file = pending;
    db->key_table = key_table;
    db->key_total = key_total;
    db->active_key = active_key;
  }
};

// ---- the steps of isam_add_key ----

// May this handle take one more key? T, the keys of N".nx", in main_slots.
int16_t check_handle(const IsamDb *db, KeySpec description, int32_t &main_slots) {
  if (db == nullptr || description == nullptr) return ISAM_FAIL(kRoutineAddKey, ERR_BAD_ARGUMENT);
  if (!open_for_writing(db)) return ISAM_FAIL(kRoutineAddKey, ERR_READ_ONLY);
  int16_t keys = db->key_total;
  if (keys > kLargestKeyAdded) return ISAM_FAIL(kRoutineAddKey, kTooManyKeys);
  main_slots = main_keys(db);
  if (main_slots < 1 || (db->pending_file == nullptr) != (main_slots == keys)) {
    return ISAM_FAIL(kRoutineAddKey, kBadDefinition);
  }
  return 0;
}

// The key a call adds: the first key of its description.
struct NewKey {
  int16_t spec[kMaxSpecWords];  // its triples, ended by -1
  size_t words;                 // with the end word
  KeyShape shape;
  int16_t length;  // stored key length and kind of its index
  int16_t kind;
};

// The description parses as at create; its first key is the new one,
// checked as a create checks its keys.
int16_t parse_new_key(const IsamDb *db, KeySpec description, NewKey &out) {
  uint8_t key_block[kDefinitionSize];
  if (parse_key_spec(description, key_block) < 0) return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  out.words = first_key_of(description, out.spec);
  if (out.words == 0) return ISAM_FAIL(kRoutineAddKey, kBadKeySpec);
  if (parse_key_spec(out.spec, key_block) < 0) return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  Definition def;
  if (describe_definition(key_block, def) != DefinitionCheck::kSound) {
    return ISAM_FAIL(kRoutineAddKey, kBadKeySpec);
  }
  out.shape = def.keys[0];
  out.length = index_key_length(out.shape);
  out.kind = index_key_kind(out.shape);
  if (out.length > kMaxKeyBytes) return ISAM_FAIL(kRoutineAddKey, FLEN_ERR_KEY_TOO_LONG);
  int32_t record_length = is_fixed(db) ? db->image_length - kSerialSize : db->image_length;
  return check_key(out.shape, record_length, kRoutineAddKey) < 0 ? -1 : 0;
}

// The definition before and after the call, and the new key's number.
struct MergedKeys {
  uint8_t old_block[kDefinitionSize];
  uint8_t block[kDefinitionSize];
  int16_t j;
};

// The merged description: the new key after key T-1 when it joins N".nx"
// while pending keys exist, else after the last key. Its key table, or null
// with the failure recorded.
int16_t **merge_keys(IsamDb *db, const NewKey &key, int16_t into_main, int32_t main_slots,
                     MergedKeys &out) {
  Definition def;
  int16_t spec[kMaxSpecWords];
  if (read_description(db, kRoutineAddKey, out.old_block, def, spec) < 0) return nullptr;
  int16_t keys = db->key_total;
  bool pending_open = db->pending_file != nullptr;
  out.j = static_cast<int16_t>(into_main != 0 && pending_open ? main_slots : keys);
  size_t before = words_of_keys(def, out.j);
  size_t after = words_of_keys(def, keys) + 1 - before;  // with the end word
  int16_t merged[2 * kMaxSpecWords];
  std::memcpy(merged, spec, before * sizeof(int16_t));
  std::memcpy(merged + before, key.spec, (key.words - 1) * sizeof(int16_t));
  std::memcpy(merged + before + key.words - 1, spec + before, after * sizeof(int16_t));
  Definition merged_def;
  if (!sound_definition(merged, out.block, merged_def)) {
    ISAM_FAIL(kRoutineAddKey, ERR_LOWER_STEP);
    return nullptr;
  }
  int16_t **table = build_key_table(out.block, merged_def);
  if (table == nullptr) ISAM_FAIL(kRoutineAddKey, ERR_LOWER_STEP);
  return table;
}

// Where the new index lives.
struct NewSlot {
  FlenFile *file = nullptr;    // slot 0 of the file that holds it
  BtIndex *slot = nullptr;     // the new index slot
  bool fresh_pending = false;  // N".nx$" was made for it
  FlenAddMark mark{};          // the file's slot 0 before, when it was not
  char pending_path[ISAM_NAME_SIZE];
};

// Defines the new index slot: in N".nx", in the open pending file, or as
// the first slot of a pending file made for it.
int16_t define_slot(IsamDb *db, const NewKey &key, int16_t into_main, int32_t main_slots,
                    NewSlot &out) {
  if (bt_order(node_order_for(key.shape)) < 0) return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  FlenFile *file = into_main != 0 ? db->index_slots[0] : db->pending_file;
  out.fresh_pending = file == nullptr;
  if (!make_file_name(out.pending_path, db->db_name, ".nx$")) {
    return ISAM_FAIL(kRoutineAddKey, ERR_BAD_ARGUMENT);
  }
  if (out.fresh_pending) {
    const char *path = out.pending_path;
    // A pending file on disk while the definition has none is left from an
    // interrupted run; nothing describes its content, so it is started afresh.
    if (plat_exists(path)) plat_delete(path);
    if (flen_create(path, key.length, key.kind, 0, kIndexSlotsPerFile) < 0) {
      KeepError keep;  // a partly written file is not left behind
      if (plat_exists(path)) plat_delete(path);
      return -1;
    }
    file = flen_open(path, ISAM_MODE_STANDARD);
    if (file == nullptr) {
      KeepError keep;
      plat_delete(path);
      return -1;
    }
    out.file = file;
    out.slot = file;
    return 0;
  }
  // Slots behind the ones the keys use were left by an earlier failed
  // build; the new slot must come right after the keys' own, as the open
  // pairs keys and slots by position.
  auto own =
      static_cast<int16_t>(file == db->index_slots[0] ? main_slots : db->key_total - main_slots);
  if (slots_used(file) > own && flen_drop_slots(file, own) < 0) {
    return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  }
  flen_mark_before_add(file, &out.mark);
  int16_t n = flen_add_index(file, key.length, key.kind);
  if (n < 0) return ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  out.file = file;
  out.slot = file + n;
  return 0;
}

// The handle takes the merged keys, with the new slot at j.
void install_keys(IsamDb *db, const NewSlot &added, int16_t j, int16_t **table) {
  int16_t keys = db->key_total;
  for (int16_t k = keys; k > j; --k) db->index_slots[k] = db->index_slots[k - 1];
  db->index_slots[j] = added.slot;
  if (added.fresh_pending) db->pending_file = added.file;
  db->key_table = table;
  db->key_total = static_cast<int16_t>(keys + 1);
  if (db->active_key >= j) ++db->active_key;  // the same index stays active
}

// Fills the new index and writes the merged definition; a partly written
// block does not stay.
int16_t fill_index(IsamDb *db, const MergedKeys &merged, IsamProgressFn progress) {
  if (build_index(db, merged.j, progress) < 0) return -1;
  if (write_definition(db, merged.block) < 0) {
    ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
    KeepError keep;
    write_definition(db, merged.old_block);
    return -1;
  }
  return 0;
}

// Takes the slot out of an existing file again (see the top of this file);
// first_key is the key number of the file's slot 0. When the header cannot
// be written or the file not opened again, the handle keeps the file open,
// with the header put back in memory (its next flush or close writes it).
void take_slot_out(IsamDb *db, const NewSlot &added, const char *ext, int16_t first_key) {
  char path[ISAM_NAME_SIZE];
  if (!make_file_name(path, db->db_name, ext)) return;
  FlenFile *file = added.file;
  FlenFile *fresh =
      flen_take_back_index(file, path, static_cast<int16_t>(added.slot - file), &added.mark);
  if (fresh == nullptr) return;
  int32_t slots = slots_used(fresh);
  for (int32_t i = 0; i < slots && first_key + i < kMaxKeys; ++i) {
    db->index_slots[first_key + i] = fresh + i;
  }
  if (db->pending_file == file) db->pending_file = fresh;
}

// Puts back what a failed build changed in the files: a pending file made
// for the key goes, a slot added to an existing file is taken out.
void remove_slot(IsamDb *db, const NewSlot &added, int16_t into_main, int32_t main_slots) {
  if (added.fresh_pending) {
    flen_close(added.file);
    plat_delete(added.pending_path);
  } else if (into_main != 0) {
    take_slot_out(db, added, ".nx", 0);
  } else {
    take_slot_out(db, added, ".nx$", static_cast<int16_t>(main_slots));
  }
}

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" int16_t isam_add_key(IsamDb *db, KeySpec description, int16_t into_main,
                                IsamProgressFn progress) {
  int32_t main_slots = 0;
  if (check_handle(db, description, main_slots) < 0) return -1;
  NewKey key;
  if (parse_new_key(db, description, key) < 0) return -1;
  MergedKeys merged;
  KeyTable table(merge_keys(db, key, into_main, main_slots, merged));
  if (table.get() == nullptr) return -1;
  NewSlot added;
  if (define_slot(db, key, into_main, main_slots, added) < 0) return -1;

  HandleState saved(db);
  install_keys(db, added, merged.j, table.get());
  if (fill_index(db, merged, progress) < 0) {
    KeepError keep;
    saved.restore(db);
    remove_slot(db, added, into_main, main_slots);
    clear_position(db);
    return -1;
  }

  table.release();  // the handle's now
  free_key_table(saved.key_table);
  int16_t result = 0;
  if (flen_flush(added.file) < 0) result = ISAM_FAIL(kRoutineAddKey, ERR_PASSED_UP);
  clear_position(db);
  KeepError keep;
  flen_set_buffers(added.slot, kPrivatePool, kPoolBuffers);
  return result;
}

extern "C" int16_t isam_drop_pending_keys(IsamDb *db) {
  if (db == nullptr) return ISAM_FAIL(kRoutineDropPendingKeys, ERR_BAD_ARGUMENT);
  if (!open_for_writing(db)) return ISAM_FAIL(kRoutineDropPendingKeys, ERR_READ_ONLY);
  int32_t main_slots = main_keys(db);
  if (db->pending_file == nullptr || main_slots >= db->key_total) {
    return ISAM_FAIL(kRoutineDropPendingKeys, kNoPendingKeys);
  }
  uint8_t block[kDefinitionSize];
  Definition def;
  int16_t spec[kMaxSpecWords];
  if (read_description(db, kRoutineDropPendingKeys, block, def, spec) < 0) return -1;
  spec[words_of_keys(def, main_slots)] = kEndWord;
  uint8_t cut_block[kDefinitionSize];
  Definition cut_def;
  if (!sound_definition(spec, cut_block, cut_def)) {
    return ISAM_FAIL(kRoutineDropPendingKeys, ERR_LOWER_STEP);
  }
  KeyTable cut_table(build_key_table(cut_block, cut_def));
  if (cut_table.get() == nullptr) return ISAM_FAIL(kRoutineDropPendingKeys, ERR_NO_MEMORY);
  // Without the shorter definition on disk the database would ask for the
  // pending file at its next open: nothing is dropped then.
  if (write_definition(db, cut_block) < 0) {
    {
      KeepError keep;
      write_definition(db, block);
    }
    return ISAM_FAIL(kRoutineDropPendingKeys, ERR_PASSED_UP);
  }
  free_key_table(db->key_table);
  db->key_table = cut_table.release();
  db->key_total = static_cast<int16_t>(main_slots);
  {
    KeepError keep;  // the close is not reported
    flen_close(db->pending_file);
  }
  db->pending_file = nullptr;
  for (int k = main_slots; k < kMaxKeys; ++k) db->index_slots[k] = nullptr;
  char pending_path[ISAM_NAME_SIZE];
  if (make_file_name(pending_path, db->db_name, ".nx$") && plat_exists(pending_path)) {
    plat_delete(pending_path);
  }
  // A dropped key cannot stay the active one.
  if (db->active_key >= db->key_total) {
    db->active_key = 0;
    clear_position(db);
  }
  return 0;
}
