// Node access: the conversion between a node image and its in-memory form,
// new nodes, the scratch table of key areas and saved positions. The node
// image and the saved position are drawn in isam/btreev33.h.
#include <cstdlib>
#include <cstring>

#include "isam/btreev33/internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define BT_POISON(p, n) ((void)(p), (void)(n))
#define BT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace btree {

Work work{};

BtEntry *pending_entry() {
  work.pending.key = work.pending_key;
  return &work.pending;
}

namespace {

constexpr int kEntryHeader = 5;  // count byte and leftmost child
constexpr int kPositionPath = 2;
constexpr int kPositionKey = 42;

int entry_offset(int16_t i, int16_t k) {
  return kEntryHeader + i * (k + 8);
}

// The memory behind each scratch slot, kept from one operation to the next:
// a node is read several times in every step, and an allocation for each
// read cost more than the read. What is kept is bounded by the slots and
// the largest area one asks for (a node's entries), never by the data.
// Under AddressSanitizer an area given back is poisoned, so a use after its
// release is still caught.
struct KeptArea {
  void *area = nullptr;
  size_t capacity = 0;
};
KeptArea kept[BT_SCRATCH_SLOTS];

uint32_t header_area_size(const BtIndex *ix) {
  const FlenFile *p = ix->primary;
  const uint32_t from_slots =
      static_cast<uint32_t>(isam::get_u16(p->header + FLEN_H_SLOT_COUNT)) * FLEN_SLOT_SIZE;
  return p->header_bytes > from_slots ? p->header_bytes : from_slots;
}

}  // namespace

bool layout_ok(BtIndex *ix, int16_t routine) {
  if (ix == nullptr || ix->header == nullptr || ix->primary == nullptr ||
      ix->primary->header == nullptr || ix->current_key == nullptr) {
    BT_FAIL(routine, ERR_BAD_ARGUMENT);
    return false;
  }
  const int16_t k = key_length(ix);
  const int16_t m = order(ix);
  const int16_t dir = direction(ix);
  const uint16_t dups = h16(ix, FLEN_H_DUPLICATES);
  bool ok = k >= 1 && k <= BT_MAX_KEY && m >= 1 && m <= BT_MAX_ORDER &&
            node_size(ix) == 2 * m * (k + 8) + 6 && ix->max_entries == 2 * m &&
            (dir == 1 || dir == -1) && dups <= 1;
  if (ok) {
    int16_t compared = k;
    int16_t offset = 0;
    if (record_kind(ix)) offset = 4;
    if (sequence_kind(ix)) compared = static_cast<int16_t>(k - 4);
    ok = compared >= offset && ix->compared_length == compared && ix->user_offset == offset;
  }
  if (!ok) BT_FAIL(routine, kCodeBadIndex);
  return ok;
}

bool address_ok(const BtIndex *ix, int64_t address) {
  const int64_t end = isam::get_u32(ix->primary->header + FLEN_H_END_OFFSET);
  return address >= static_cast<int64_t>(header_area_size(ix)) && address + node_size(ix) <= end;
}

ChangeMark change_mark(const BtIndex *ix) {
  return ChangeMark{h32(ix, FLEN_H_KEY_COUNT),
                    h32(ix, FLEN_H_ROOT),
                    h32(ix, FLEN_H_IN_USE),
                    h32(ix, FLEN_H_FREE_HEAD),
                    isam::get_u32(ix->primary->header + FLEN_H_END_OFFSET),
                    work.node_writes};
}

void damaged_if_changed(BtIndex *ix, const ChangeMark &before) {
  const ChangeMark now = change_mark(ix);
  if (now.key_count != before.key_count || now.root != before.root || now.in_use != before.in_use ||
      now.free_head != before.free_head || now.end_offset != before.end_offset ||
      now.node_writes != before.node_writes) {
    ix->primary->damaged = 1;
  }
}

void take_position(BtIndex *ix, const BtEntry *entry, void *key_out) {
  std::memcpy(ix->current_key, entry->key, static_cast<size_t>(key_length(ix)));
  if (key_out != nullptr) {
    std::memcpy(key_out, entry->key, static_cast<size_t>(ix->compared_length));
  }
}

}  // namespace btree

using namespace btree;

void *bt_scratch_alloc(int16_t size) {
  const size_t want = size > 0 ? static_cast<size_t>(size) : 1;
  for (int i = 0; i < BT_SCRATCH_SLOTS; ++i) {
    if (work.scratch[i] != nullptr) continue;
    KeptArea &k = kept[i];
    if (k.capacity < want) {
      void *area = std::malloc(want);
      if (area == nullptr) {
        BT_FAIL(kRoutineScratch, ERR_NO_MEMORY);
        return nullptr;
      }
      BT_UNPOISON(k.area, k.capacity);
      std::free(k.area);
      k.area = area;
      k.capacity = want;
    }
    BT_UNPOISON(k.area, want);
    work.scratch[i] = k.area;
    return k.area;
  }
  BT_FAIL(kRoutineScratch, kCodeScratchFull);
  return nullptr;
}

void bt_scratch_release(void) {
  // The slots fill from the first, so the first empty one ends the areas.
  for (int i = 0; i < BT_SCRATCH_SLOTS && work.scratch[i] != nullptr; ++i) {
    BT_POISON(kept[i].area, kept[i].capacity);
    work.scratch[i] = nullptr;
  }
}

void bt_copy_entry(BtIndex *ix, BtEntry *destination, const BtEntry *source) {
  if (destination == source) return;
  std::memcpy(destination->key, source->key, static_cast<size_t>(key_length(ix)));
  destination->record = source->record;
  destination->child = source->child;
}

namespace btree {

const uint8_t *node_image(BtIndex *ix, int32_t address) {
  if (!address_ok(ix, address)) {
    BT_FAIL(kRoutineReadNode, kCodeDamagedNode);
    return nullptr;
  }
  const uint8_t *image = flen_page_for_read(ix, address);
  if (image == nullptr) BT_FAIL(kRoutineReadNode, ERR_PASSED_UP);
  return image;
}

int16_t sound_leaf(const BtIndex *ix, const uint8_t *image) {
  const int16_t count = static_cast<int8_t>(image[0]);
  if (count <= 0 || count > ix->max_entries || isam::get_i32(image + 1) != 0) return 0;
  const int16_t k = key_length(ix);
  for (int16_t i = 0; i < count; ++i) {
    if (isam::get_i32(image + entry_offset(i, k) + k) != 0) return 0;
  }
  return count;
}

BtEntry image_entry(const BtIndex *ix, const uint8_t *image, int16_t i) {
  const int16_t k = key_length(ix);
  const uint8_t *p = image + entry_offset(i, k);
  return BtEntry{const_cast<uint8_t *>(p), isam::get_i32(p + k + 4), isam::get_i32(p + k)};
}

int16_t decode_node(BtIndex *ix, int32_t address, const uint8_t *image, BtNode *node) {
  const int16_t k = key_length(ix);
  const int16_t max = ix->max_entries;
  auto *area = static_cast<uint8_t *>(bt_scratch_alloc(static_cast<int16_t>(max * k)));
  if (area == nullptr) return BT_FAIL(kRoutineReadNode, ERR_PASSED_UP);

  // The count byte is signed on disk; anything outside 0..2m is damage.
  const int16_t count = static_cast<int8_t>(image[0]);
  if (count < 0 || count > max) return BT_FAIL(kRoutineReadNode, kCodeDamagedNode);
  node->count = count;
  node->left_child = isam::get_i32(image + 1);
  for (int16_t i = 0; i < max; ++i) {
    BtEntry &e = node->entries[i];
    e.key = area + i * k;
    e.record = 0;
    e.child = 0;
    if (i >= count) continue;
    const uint8_t *p = image + entry_offset(i, k);
    std::memcpy(e.key, p, static_cast<size_t>(k));
    e.child = isam::get_i32(p + k);
    e.record = isam::get_i32(p + k + 4);
  }

  // Either every child is 0 (a leaf) or none is, and each one names a place
  // where a node of this index can lie.
  const bool leaf = node->left_child == 0;
  for (int16_t i = -1; i < count; ++i) {
    const int32_t child = i < 0 ? node->left_child : node->entries[i].child;
    if ((child == 0) != leaf || (child != 0 && (child == address || !address_ok(ix, child)))) {
      return BT_FAIL(kRoutineReadNode, kCodeDamagedNode);
    }
  }
  return 0;
}

uint8_t *node_for_change(BtIndex *ix, int32_t address) {
  // A pooled node reaches the file later, at a replacement or a flush. The
  // header on disk must stop saying clean before that can happen, or a run
  // that stops between the page writes and the flush's header would leave a
  // file marked clean whose pages do not match its header.
  if (pooled(ix) && flen_mark_changed(ix) != 0) {
    BT_FAIL(kRoutineWriteNode, ERR_PASSED_UP);
    return nullptr;
  }
  uint8_t *image = flen_page_for_write(ix, address);
  if (image == nullptr) {
    BT_FAIL(kRoutineWriteNode, ERR_PASSED_UP);
    return nullptr;
  }
  ++work.node_writes;
  return image;
}

int16_t node_changed(BtIndex *ix, int32_t address, const uint8_t *image) {
  if (!pooled(ix)) {
    if (flen_write(ix, address, image) != node_size(ix)) {
      return BT_FAIL(kRoutineWriteNode, ERR_PASSED_UP);
    }
  }
  isam::put_u16(ix->primary->header + FLEN_H_STATUS, FLEN_STATUS_CHANGED);
  return 0;
}

size_t image_bytes(const BtIndex *ix, int16_t n) {
  return static_cast<size_t>(entry_offset(n, key_length(ix)));
}

void put_image_entry(const BtIndex *ix, uint8_t *image, int16_t i, const BtEntry &e) {
  const int16_t k = key_length(ix);
  uint8_t *p = image + entry_offset(i, k);
  std::memcpy(p, e.key, static_cast<size_t>(k));
  isam::put_i32(p + k, e.child);
  isam::put_i32(p + k + 4, e.record);
}

}  // namespace btree

int16_t bt_read_node(BtIndex *ix, int32_t address, BtNode *node) {
  if (!layout_ok(ix, kRoutineReadNode)) return -1;
  const uint8_t *image = node_image(ix, address);
  if (image == nullptr) return -1;
  return decode_node(ix, address, image, node);
}

int16_t bt_write_node(BtIndex *ix, int32_t address, const BtNode *node) {
  if (!layout_ok(ix, kRoutineWriteNode)) return -1;
  if (node->count < 0 || node->count > ix->max_entries || !address_ok(ix, address)) {
    return BT_FAIL(kRoutineWriteNode, ERR_BAD_ARGUMENT);
  }
  if (read_only(ix)) return BT_FAIL(kRoutineWriteNode, ERR_READ_ONLY);
  uint8_t *image = node_for_change(ix, address);
  if (image == nullptr) return -1;
  image[0] = static_cast<uint8_t>(node->count & 0xFF);
  isam::put_i32(image + 1, node->left_child);
  for (int16_t i = 0; i < node->count; ++i) put_image_entry(ix, image, i, node->entries[i]);
  return node_changed(ix, address, image);
}

int32_t bt_new_node(BtIndex *ix, BtNode *node) {
  if (!layout_ok(ix, kRoutineSplit)) return -1;
  const int16_t k = key_length(ix);
  const int16_t max = ix->max_entries;
  auto *area = static_cast<uint8_t *>(bt_scratch_alloc(static_cast<int16_t>(max * k)));
  if (area == nullptr) return -1;
  node->count = 0;
  node->left_child = 0;
  for (int16_t i = 0; i < max; ++i) {
    node->entries[i].key = area + i * k;
    node->entries[i].record = 0;
    node->entries[i].child = 0;
  }
  return flen_allocate(ix);
}

void bt_save_position(BtIndex *ix, BtPosition *out) {
  uint8_t *b = out->bytes;
  std::memset(b, 0, sizeof out->bytes);
  isam::put_i16(b, ix->depth);
  for (int i = 0; i < BT_MAX_DEPTH; ++i) isam::put_i32(b + kPositionPath + 4 * i, ix->path[i]);
  int16_t k = key_length(ix);
  if (k > BT_MAX_KEY) k = BT_MAX_KEY;
  if (k > 0 && ix->current_key != nullptr) {
    std::memcpy(b + kPositionKey, ix->current_key, static_cast<size_t>(k));
  }
}

// The restored path is only trusted after the next step has rebuilt it from
// the key: the tree may have changed since the position was saved (a merge
// frees nodes and a borrow moves entries without any allocation that would
// mark the position stale), so the position is marked for re-validation.
void bt_restore_position(BtIndex *ix, const BtPosition *in) {
  const uint8_t *b = in->bytes;
  ix->depth = isam::get_i16(b);
  for (int i = 0; i < BT_MAX_DEPTH; ++i) ix->path[i] = isam::get_i32(b + kPositionPath + 4 * i);
  int16_t k = key_length(ix);
  if (k > BT_MAX_KEY) k = BT_MAX_KEY;
  if (k > 0 && ix->current_key != nullptr) {
    std::memcpy(ix->current_key, b + kPositionKey, static_cast<size_t>(k));
  }
  ix->position_invalid = 1;
}
