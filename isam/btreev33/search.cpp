// Search: the common descent from the root, exact search, positioning on the
// first key not less than a given one, and the re-validation of a position
// that may have gone stale.
//
// A position is a key value plus the path of node addresses that led to it
// (path[0] the root, path[depth-1] the node holding the key, or the leaf where
// it would go). Steps continue from it; when the file changed since, the path
// is rebuilt from the key first.
#include <cstring>

#include "isam/btreev33/internal.h"

namespace btree {

NodeHit search_node(BtIndex *ix, const BtNode *node, uint8_t *key) {
  int lo = 0;
  int hi = node->count - 1;
  int mid = 0;
  int r = 1;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    r = bt_compare_keys(ix, key, node->entries[mid].key);
    if (r <= 0) hi = mid - 1;
    if (r >= 0) lo = mid + 1;
  }
  return {node->count > 0 && r == 0, static_cast<int16_t>(mid), static_cast<int16_t>(hi)};
}

namespace {

// Search-mode descent below the root (routine 225): stops at an equal entry or
// at the leaf where the key would go.
int16_t descend(BtIndex *ix, BtNode *node) {
  const auto k = static_cast<size_t>(key_length(ix));
  for (;;) {
    const NodeHit hit = search_node(ix, node, work.search_key);
    if (hit.found) {
      work.result = node->entries[hit.mid].record;
      std::memcpy(ix->current_key, work.search_key, k);
      return 0;
    }
    const int32_t child = child_before(node, hit.hi);
    if (child == 0) {
      std::memcpy(ix->current_key, work.search_key, k);
      return 0;
    }
    if (ix->depth >= BT_MAX_DEPTH) return BT_FAIL(kRoutineDescent, kCodeTooDeep);
    ix->path[ix->depth++] = child;
    BtNode *lower = &work.levels[ix->depth - 1];
    if (bt_read_node(ix, child, lower) < 0) return BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
    work.levels_decoded = ix->depth;
    node = lower;
  }
}

// Offset of the discriminator in a stored key of a duplicate index.
int discriminator_offset(const BtIndex *ix) {
  return record_kind(ix) ? 0 : key_length(ix) - 4;
}

// The top-level consistency every operation needs before it reads a node:
// a sound layout, and an index that is empty exactly when it has no root.
bool index_ok(BtIndex *ix, int16_t routine) {
  if (!layout_ok(ix, routine)) return false;
  if ((in_use(ix) == 0) != (root(ix) == 0)) {
    BT_FAIL(routine, kCodeBadIndex);
    return false;
  }
  return true;
}

// Level d of the descent just made, when it decoded that level.
const BtNode *held_level(int16_t d, int16_t decoded) {
  if (d < 0 || d >= decoded) return nullptr;
  return d == 0 ? &work.root : &work.levels[d];
}

// The last entry of the index when the descent just made (depth levels, all
// decoded) went from the root along the last child of every node to a leaf;
// null otherwise.
const BtEntry *last_entry_of_right_edge(const BtIndex *ix, int16_t depth, int16_t decoded) {
  if (depth < 1 || depth > BT_MAX_DEPTH || decoded != depth || ix->path[0] != root(ix)) {
    return nullptr;
  }
  for (int16_t d = 0; d < depth; ++d) {
    const BtNode *node = held_level(d, decoded);
    if (node->count <= 0) return nullptr;
    const int32_t last_child = node->entries[node->count - 1].child;
    if (d + 1 < depth) {
      if (node->left_child == 0 || last_child != ix->path[d + 1]) return nullptr;
    } else if (node->left_child != 0) {
      return nullptr;  // the descent stopped above the leaves
    }
  }
  const BtNode *leaf = held_level(static_cast<int16_t>(depth - 1), decoded);
  return &leaf->entries[leaf->count - 1];
}

// For a unique index whose right edge is known: whether key sorts after the
// last entry of the index, which then goes to last (its key in the page
// image, valid until the pool is used again). Reads the last leaf through
// the pool, and converts it only when it is not a leaf with entries, for the
// checks of a node read; false with the failure recorded when that read
// fails (failed set).
bool beyond_last_entry(BtIndex *ix, const Work::RightEdge &edge, uint8_t *key, BtEntry &last,
                       bool &failed) {
  failed = false;
  const int32_t address = edge.path[edge.depth - 1];
  const uint8_t *image = node_image(ix, address);
  const int16_t count = image == nullptr ? 0 : sound_leaf(ix, image);
  if (count == 0) {
    BtNode node;
    failed = image == nullptr || decode_node(ix, address, image, &node) < 0;
    return false;
  }
  last = image_entry(ix, image, static_cast<int16_t>(count - 1));
  return bt_compare_keys(ix, key, last.key) > 0;
}

}  // namespace

void note_right_edge(BtIndex *ix) {
  Work::RightEdge &e = work.edge;
  e.known = ix->depth >= 1 && ix->depth <= BT_MAX_DEPTH;
  e.ix = ix;
  e.node_writes = work.node_writes;
  e.root = root(ix);
  e.in_use = in_use(ix);
  e.key_count = h32(ix, FLEN_H_KEY_COUNT);
  e.depth = ix->depth;
  for (int d = 0; d < BT_MAX_DEPTH; ++d) e.path[d] = ix->path[d];
}

const Work::RightEdge *right_edge(const BtIndex *ix) {
  const Work::RightEdge &e = work.edge;
  if (!e.known || e.ix != ix || e.node_writes != work.node_writes || has_duplicates(ix)) {
    return nullptr;
  }
  const FlenFile *slot0 = ix->primary;
  if (slot0->counter != isam::get_u16(slot0->header + FLEN_H_UPDATE_COUNT) ||
      ix->position_invalid != 0) {
    return nullptr;
  }
  if (root(ix) != e.root || in_use(ix) != e.in_use || h32(ix, FLEN_H_KEY_COUNT) != e.key_count ||
      e.path[0] != e.root) {
    return nullptr;
  }
  // The handle is still where the edge was noted: a handle opened since (even
  // at the same address, over a file changed in between) has no position.
  if (ix->depth != e.depth) return nullptr;
  for (int d = 0; d < BT_MAX_DEPTH; ++d) {
    if (ix->path[d] != e.path[d]) return nullptr;
  }
  return &e;
}

int32_t search(BtIndex *ix, const void *key, int32_t record, int16_t keep, Discriminator disc,
               bool hold_nodes) {
  const int16_t k = key_length(ix);
  // Taken before the position is cleared below.
  const Work::RightEdge *edge = work.insert_mode != 0 ? right_edge(ix) : nullptr;
  work.result = 0;
  std::memcpy(work.search_key, key, static_cast<size_t>(keep ? k : ix->compared_length));
  if (keep == 0 && sequence_kind(ix)) std::memset(work.search_key + k - 4, 0, 4);
  if (disc == Discriminator::kGroupFirst && has_duplicates(ix)) {
    isam::put_i32(work.search_key + discriminator_offset(ix),
                  direction(ix) > 0 ? INT32_MIN : INT32_MAX);
  }
  work.record_to_insert = record;

  for (int32_t &a : ix->path) a = 0;
  std::memset(ix->current_key, 0, static_cast<size_t>(k));
  ix->path[0] = root(ix);
  ix->depth = 1;

  ScratchScope scratch(!hold_nodes);
  int16_t outcome = 0;
  work.levels_decoded = 0;
  if (work.insert_mode != 0) {
    if (!append_at_right_edge(ix, edge, outcome)) outcome = insert_from_root(ix);
  } else if (in_use(ix) == 0) {
    std::memcpy(ix->current_key, work.search_key, static_cast<size_t>(k));
  } else if (bt_read_node(ix, root(ix), &work.root) < 0) {
    outcome = BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
  } else {
    work.levels_decoded = 1;
    if (descend(ix, &work.root) < 0) outcome = BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
  }
  return outcome < 0 ? -1 : work.result;
}

int32_t revalidate(BtIndex *ix) {
  FlenFile *slot0 = ix->primary;
  const uint16_t update_count = isam::get_u16(slot0->header + FLEN_H_UPDATE_COUNT);
  if (slot0->counter == update_count && ix->position_invalid == 0) return 0;
  slot0->counter = update_count;
  ix->position_invalid = 0;
  return search(ix, ix->current_key, 0, 1);
}

}  // namespace btree

using namespace btree;

// In a descending duplicate index a zero discriminator sorts after every
// entry of its user key, so the one step of a search that misses would land
// behind the group. There the search is made with the discriminator that
// sorts first in the group instead (always for the sequence kind, whose
// given sequence number is not used; for the record kind after an exact
// search for discriminator 0 missed), and the step lands on the group's first
// entry in index order.
int32_t bt_find(BtIndex *ix, const void *key) {
  if (!index_ok(ix, kRoutineFind)) return -1;
  if (in_use(ix) == 0) return BT_FAIL(kRoutineFind, kCodeEmpty);
  work.insert_mode = 0;
  const bool dups = has_duplicates(ix);
  const bool descending = direction(ix) < 0;
  Discriminator disc = Discriminator::kAsGiven;
  if (dups && descending && sequence_kind(ix)) disc = Discriminator::kGroupFirst;
  int32_t r = search(ix, key, 0, 0, disc);
  if (r == -1) return BT_FAIL(kRoutineFind, ERR_PASSED_UP);
  if (r != 0 || !dups) return r;
  if (descending && record_kind(ix) && isam::get_i32(static_cast<const uint8_t *>(key)) == 0) {
    r = search(ix, key, 0, 0, Discriminator::kGroupFirst);
    if (r == -1) return BT_FAIL(kRoutineFind, ERR_PASSED_UP);
    if (r != 0) return r;
  }

  // No exact match: the next entry in index order is the answer when it
  // carries the same user key. At the end of the index the step returns the
  // last entry again, which lies before the key and so is no answer.
  const auto k = static_cast<size_t>(key_length(ix));
  uint8_t probe[BT_MAX_KEY];
  std::memcpy(probe, ix->current_key, k);
  uint8_t found[BT_MAX_KEY];
  const int32_t next = bt_next(ix, found);
  if (next == -1) return BT_FAIL(kRoutineFind, ERR_PASSED_UP);
  const int16_t offset = ix->user_offset;
  const bool same_user_key =
      bt_compare_values(static_cast<int16_t>(ix->compared_length - offset), kind(ix),
                        ix->current_key + offset, probe + offset) == 0;
  if (same_user_key && bt_compare_keys(ix, probe, ix->current_key) < 0) return next;
  return 0;
}

int32_t bt_locate(BtIndex *ix, const void *key, void *key_out, int16_t whole_key) {
  if (!index_ok(ix, kRoutineLocate)) return -1;
  if (in_use(ix) == 0) {
    BT_FAIL(kRoutineLocate, kCodeEmpty);
    return 0;
  }
  work.insert_mode = 0;
  ScratchScope scratch;
  // A key beyond the last entry of a unique index whose right edge is known:
  // the answer is that entry, found by reading the last leaf alone.
  if (const Work::RightEdge *edge = right_edge(ix)) {
    BtEntry e{};
    bool failed = false;
    std::memcpy(work.search_key, key, static_cast<size_t>(ix->compared_length));
    if (beyond_last_entry(ix, *edge, work.search_key, e, failed)) {
      work.record_to_insert = 0;
      for (int d = 0; d < BT_MAX_DEPTH; ++d) ix->path[d] = edge->path[d];
      ix->depth = edge->depth;
      take_position(ix, &e, key_out);
      work.result = e.record;
      note_right_edge(ix);
      return work.result;
    }
    scratch.release();
    if (failed) return BT_FAIL(kRoutineLocate, ERR_LOWER_STEP);
  }
  // Comparing user keys only, the descent aims before every entry of the
  // key's group, whatever discriminator the caller left in it. The nodes it
  // decoded are looked at again from memory; only a level it did not reach
  // (it failed there) is read again.
  search(ix, key, 0, 0, whole_key != 0 ? Discriminator::kAsGiven : Discriminator::kGroupFirst,
         true);
  const int16_t decoded = work.levels_decoded;
  const int16_t descent_depth = ix->depth;
  uint8_t probe[BT_MAX_KEY];
  std::memcpy(probe, work.search_key, static_cast<size_t>(key_length(ix)));
  const int16_t offset = ix->user_offset;
  const auto user_length = static_cast<int16_t>(ix->compared_length - offset);

  BtNode read_again;
  while (ix->depth > 0) {
    if (ix->depth > BT_MAX_DEPTH) return BT_FAIL(kRoutineLocate, ERR_LOWER_STEP);
    const BtNode *node = held_level(ix->depth - 1, decoded);
    if (node == nullptr) {
      if (bt_read_node(ix, ix->path[ix->depth - 1], &read_again) < 0) {
        return BT_FAIL(kRoutineLocate, ERR_LOWER_STEP);
      }
      node = &read_again;
    }
    for (int16_t i = 0; i < node->count; ++i) {
      const BtEntry &e = node->entries[i];
      const int r = whole_key != 0
                        ? bt_compare_keys(ix, probe, e.key)
                        : bt_compare_values(user_length, kind(ix), probe + offset, e.key + offset) *
                              direction(ix);
      if (r <= 0) {
        take_position(ix, &e, key_out);
        return e.record;
      }
    }
    --ix->depth;
  }
  // Every key is smaller: the answer is the last entry. When the descent
  // went down the right edge from the root to a leaf, that is the leaf's
  // last entry, on the path it took.
  if (const BtEntry *e = last_entry_of_right_edge(ix, descent_depth, decoded)) {
    ix->depth = descent_depth;
    take_position(ix, e, key_out);
    work.result = e->record;
    note_right_edge(ix);
    return work.result;
  }
  scratch.release();
  const int32_t last = bt_last(ix, key_out);
  if (last < 0) return BT_FAIL(kRoutineLocate, ERR_LOWER_STEP);
  return last;
}

int32_t bt_find_ge(BtIndex *ix, const void *key, void *key_out) {
  return bt_locate(ix, key, key_out, 0);
}

// Walks the group of the key until the record turns up. The end of the index
// shows as a step that does not move forward (bt_next returns the last entry
// again), which is told by the key rather than by the record pointer, so two
// neighbouring entries of one record do not end the walk early.
int32_t bt_find_record(BtIndex *ix, const void *key, int32_t record) {
  int32_t r = bt_find(ix, key);
  if (r == -1) return 0;
  if (!has_duplicates(ix)) return r == record ? r : 0;
  if (r == 0) return 0;
  const int16_t offset = ix->user_offset;
  const auto user_length = static_cast<int16_t>(ix->compared_length - offset);
  const auto *given = static_cast<const uint8_t *>(key);
  const auto k = static_cast<size_t>(key_length(ix));
  uint8_t before[BT_MAX_KEY];
  uint8_t out[BT_MAX_KEY];
  for (;;) {
    if (r == record) return r;
    std::memcpy(before, ix->current_key, k);
    r = bt_next(ix, out);
    if (r == -1) return 0;
    if (bt_compare_keys(ix, before, ix->current_key) >= 0) return 0;
    if (bt_compare_values(user_length, kind(ix), ix->current_key + offset, given + offset) != 0) {
      return 0;
    }
  }
}
