// Insertion: the descent in insert mode finds the leaf where the key belongs
// (or an equal entry, which ends the insertion with that entry's record
// pointer); on the way back up each level places the entry handed up from
// below, splitting a full node, and a split of the root grows the tree.
//
// Split rule: a full node holds 2m entries; with the new one there are 2m+1,
// c0..c2m in index order. c0..c(m-1) stay, cm goes up, c(m+1)..c2m move to a
// new right node, whose left child becomes the child cm had; cm's child
// becomes the new node. When the new entry is cm itself, it goes up.
//
// Writes go bottom-up: a new right node before the node it was split from, a
// node before its parent, a new root last.
//
// The tree never grows past the ten path slots: an insertion that would
// split every node of a ten-level path is refused (code 240) before anything
// changes.
#include <cstring>

#include "isam/btreev33/internal.h"

namespace btree {
namespace {

// Places entry E right after entry p of N (p = -1: in front). A full node is
// split; the entry going up is left in U and the pending flag stays set.
int16_t split_insert(BtIndex *ix, BtNode *n, const BtEntry *e, int16_t p, BtEntry *u) {
  const int16_t m = order(ix);
  if (n->count < ix->max_entries) {
    ++n->count;
    work.pending_flag = 0;
    for (int16_t i = static_cast<int16_t>(n->count - 2); i > p; --i) {
      bt_copy_entry(ix, &n->entries[i + 1], &n->entries[i]);
    }
    bt_copy_entry(ix, &n->entries[p + 1], e);
    return 0;
  }
  BtNode right;
  const int32_t address = bt_new_node(ix, &right);
  if (address < 0) return BT_FAIL(kRoutineSplit, ERR_PASSED_UP);
  if (p < m - 1) {
    bt_copy_entry(ix, u, &n->entries[m - 1]);
    for (int16_t i = static_cast<int16_t>(m - 2); i > p; --i) {
      bt_copy_entry(ix, &n->entries[i + 1], &n->entries[i]);
    }
    bt_copy_entry(ix, &n->entries[p + 1], e);
    for (int16_t i = 0; i < m; ++i) bt_copy_entry(ix, &right.entries[i], &n->entries[m + i]);
  } else if (p == m - 1) {
    bt_copy_entry(ix, u, e);
    for (int16_t i = 0; i < m; ++i) bt_copy_entry(ix, &right.entries[i], &n->entries[m + i]);
  } else {
    bt_copy_entry(ix, u, &n->entries[m]);
    for (int16_t i = 0; i < p - m; ++i) {
      bt_copy_entry(ix, &right.entries[i], &n->entries[m + 1 + i]);
    }
    bt_copy_entry(ix, &right.entries[p - m], e);
    for (int16_t i = static_cast<int16_t>(p - m + 1); i < m; ++i) {
      bt_copy_entry(ix, &right.entries[i], &n->entries[m + i]);
    }
  }
  right.count = m;
  n->count = m;
  right.left_child = u->child;
  u->child = address;
  if (bt_write_node(ix, address, &right) < 0) return BT_FAIL(kRoutineSplit, ERR_PASSED_UP);
  return 0;
}

// The new entry starts in a leaf: it waits in slot b to be placed.
void start_entry(BtIndex *ix, BtEntry *b) {
  const auto k = static_cast<size_t>(key_length(ix));
  work.pending_flag = 1;
  std::memcpy(ix->current_key, work.search_key, k);
  std::memcpy(b->key, work.search_key, k);
  b->child = 0;
  b->record = work.record_to_insert;
  add_key_count(ix, 1);
  work.result = work.record_to_insert;
}

// One level of the descent (routine 225) at node N, read from address A.
// slot: where an entry for the level above is handed up. all_full: every
// node above N is full, so a split here would travel up to the root.
int16_t insert_level(BtIndex *ix, BtNode *n, int32_t a, BtEntry *slot, bool all_full) {
  const NodeHit hit = search_node(ix, n, work.search_key);
  if (hit.found) {
    work.result = n->entries[hit.mid].record;
    std::memcpy(ix->current_key, work.search_key, static_cast<size_t>(key_length(ix)));
    work.pending_flag = 0;
    return 0;
  }
  const int16_t p = hit.hi;
  const int32_t child = child_before(n, p);
  uint8_t key[BT_MAX_KEY];
  BtEntry up{key, 0, 0};
  const bool full = all_full && n->count >= ix->max_entries;
  if (child != 0) {
    if (ix->depth >= BT_MAX_DEPTH) return BT_FAIL(kRoutineDescent, kCodeTooDeep);
    ix->path[ix->depth++] = child;
    BtNode lower;
    if (bt_read_node(ix, child, &lower) < 0) return BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
    if (insert_level(ix, &lower, child, &up, full) < 0) {
      return BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
    }
  } else {
    if (full && ix->depth >= BT_MAX_DEPTH) return BT_FAIL(kRoutineDescent, kCodeTooDeep);
    if (read_only(ix)) return BT_FAIL(kRoutineDescent, ERR_READ_ONLY);
    start_entry(ix, &up);
  }
  if (work.pending_flag != 0) {
    if (split_insert(ix, n, &up, p, slot) < 0) return BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
    if (bt_write_node(ix, a, n) < 0) return BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
  }
  return 0;
}

}  // namespace

// A key beyond the last entry of a unique index whose right edge is known
// goes into the last leaf, and whatever goes up from a split goes to the
// end of the node above it, along the noted path: the descent from the root
// would take exactly that path and place the entries exactly there. The
// nodes above the leaf are read only as far up as the splits reach (a node
// with room stops them), so a split needs no reads from the root down.
// Anything unexpected on the way (a node that is not what the path says)
// changes nothing and leaves the insertion to the descent from the root, as
// does an insertion that would split every node of a full-height path (the
// descent refuses that one).
namespace {

// A failed read or write ends the insertion as a failed descent does.
bool failed_append(int16_t &outcome) {
  BT_FAIL(kRoutineDescent, ERR_PASSED_UP);
  outcome = BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
  return true;
}

// The common case of the append below: a last leaf with room. The key goes
// into the slot after the leaf's last entry of the page image itself, which
// then holds exactly what converting the leaf, placing the entry and
// converting it back would have put there (entries 0..count-1 are the bytes
// the image had), with the same calls in the same order. count is what
// sound_leaf gave for image.
bool append_to_leaf(BtIndex *ix, const Work::RightEdge *edge, const uint8_t *image, int16_t count,
                    int16_t &outcome) {
  const int16_t leaf = static_cast<int16_t>(edge->depth - 1);
  const int32_t address = edge->path[leaf];
  const BtEntry last = image_entry(ix, image, static_cast<int16_t>(count - 1));
  if (bt_compare_keys(ix, work.search_key, last.key) <= 0) return false;
  for (int d = 0; d < BT_MAX_DEPTH; ++d) ix->path[d] = edge->path[d];
  ix->depth = edge->depth;
  uint8_t key[BT_MAX_KEY];
  BtEntry entry{key, 0, 0};
  start_entry(ix, &entry);
  outcome = 0;
  uint8_t *changed = node_for_change(ix, address);
  if (changed == nullptr) return failed_append(outcome);
  // The pool hands back the buffer it read the leaf into; were it another,
  // the leaf's bytes go with the change.
  if (changed != image) std::memcpy(changed, image, image_bytes(ix, count));
  work.pending_flag = 0;
  changed[0] = static_cast<uint8_t>((count + 1) & 0xFF);
  isam::put_i32(changed + 1, 0);
  put_image_entry(ix, changed, count, entry);
  if (node_changed(ix, address, changed) < 0) return failed_append(outcome);
  ix->position_invalid = 0;
  note_right_edge(ix);
  return true;
}

}  // namespace

bool append_at_right_edge(BtIndex *ix, const Work::RightEdge *edge, int16_t &outcome) {
  if (edge == nullptr || read_only(ix)) return false;
  const int16_t depth = edge->depth;
  BtNode nodes[BT_MAX_DEPTH];
  const int16_t leaf = static_cast<int16_t>(depth - 1);
  const auto failed = [&outcome] { return failed_append(outcome); };
  const uint8_t *image = node_image(ix, edge->path[leaf]);
  if (image == nullptr) return failed();
  const int16_t count = sound_leaf(ix, image);
  if (count > 0 && count < ix->max_entries) {
    return append_to_leaf(ix, edge, image, count, outcome);
  }
  if (decode_node(ix, edge->path[leaf], image, &nodes[leaf]) < 0) return failed();
  const BtNode &last = nodes[leaf];
  if (last.left_child != 0 || last.count <= 0 ||
      bt_compare_keys(ix, work.search_key, last.entries[last.count - 1].key) <= 0) {
    return false;
  }
  // Up from the leaf while the nodes are full: top is the highest level a
  // split reaches (the root splits too when it is full).
  int16_t top = leaf;
  while (top > 0 && nodes[top].count >= ix->max_entries) {
    BtNode &above = nodes[top - 1];
    if (bt_read_node(ix, edge->path[top - 1], &above) < 0) return failed();
    if (above.left_child == 0 || above.count <= 0 ||
        above.entries[above.count - 1].child != edge->path[top]) {
      return false;
    }
    --top;
  }
  const bool root_splits = top == 0 && nodes[0].count >= ix->max_entries;
  if (root_splits && depth >= BT_MAX_DEPTH) return false;

  for (int d = 0; d < BT_MAX_DEPTH; ++d) ix->path[d] = edge->path[d];
  ix->depth = depth;
  uint8_t keys[2][BT_MAX_KEY];
  BtEntry carried[2] = {{keys[0], 0, 0}, {keys[1], 0, 0}};
  start_entry(ix, &carried[0]);
  outcome = 0;
  // The right edge afterwards: a node that split hands its last child's
  // place to the new right node.
  int32_t edge_after[BT_MAX_DEPTH];
  for (int d = 0; d < BT_MAX_DEPTH; ++d) edge_after[d] = edge->path[d];
  int which = 0;
  for (int16_t d = leaf; d >= top && work.pending_flag != 0; --d) {
    BtNode &n = nodes[d];
    BtEntry *up = d == 0 ? pending_entry() : &carried[1 - which];
    if (split_insert(ix, &n, &carried[which], static_cast<int16_t>(n.count - 1), up) < 0 ||
        bt_write_node(ix, edge->path[d], &n) < 0) {
      return failed();
    }
    if (work.pending_flag != 0) {
      edge_after[d] = up->child;
      which = 1 - which;
    }
  }
  int16_t depth_after = depth;
  if (work.pending_flag != 0) {
    const int32_t new_root = grow_root(ix, edge->path[0], pending_entry());
    if (new_root < 0) {
      outcome = BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
      return true;
    }
    for (int d = depth; d > 0; --d) edge_after[d] = edge_after[d - 1];
    edge_after[0] = new_root;
    ++depth_after;
  }
  // The position is on the new entry along the new right edge: what the
  // re-validation a new node asks for would find by going down from the
  // root, so it is valid as it stands.
  for (int d = 0; d < BT_MAX_DEPTH; ++d) ix->path[d] = edge_after[d];
  ix->depth = depth_after;
  ix->position_invalid = 0;
  note_right_edge(ix);
  return true;
}

// Growing at the root: one entry (the one handed up above the old root),
// the old root to its left. Returns the new root's address.
int32_t grow_root(BtIndex *ix, int32_t old_root, const BtEntry *pending) {
  const int32_t address = bt_new_node(ix, &work.root);
  if (address < 0) return BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
  work.root.count = 1;
  work.root.left_child = old_root;
  bt_copy_entry(ix, &work.root.entries[0], pending);
  set_root(ix, address);
  work.pending_flag = 0;
  if (bt_write_node(ix, address, &work.root) < 0) return BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
  return address;
}

int16_t insert_from_root(BtIndex *ix) {
  BtEntry *pending = pending_entry();
  work.pending_flag = 0;
  const int32_t old_root = root(ix);
  if (in_use(ix) == 0) {
    if (read_only(ix)) return BT_FAIL(kRoutineSearch, ERR_READ_ONLY);
    start_entry(ix, pending);
  } else {
    if (bt_read_node(ix, old_root, &work.root) < 0) return BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
    if (insert_level(ix, &work.root, old_root, pending, true) < 0) {
      return BT_FAIL(kRoutineSearch, ERR_PASSED_UP);
    }
  }
  if (work.pending_flag == 0) return 0;
  return grow_root(ix, old_root, pending) < 0 ? -1 : 0;
}

}  // namespace btree

using namespace btree;

int32_t bt_insert(BtIndex *ix, const void *key, int32_t record) {
  if (!layout_ok(ix, kRoutineSearch)) return -1;
  if ((in_use(ix) == 0) != (root(ix) == 0)) return BT_FAIL(kRoutineSearch, kCodeBadIndex);
  ix->position_invalid = 0;
  const ChangeMark before = change_mark(ix);
  work.insert_mode = 1;
  const int32_t r = search(ix, key, record, 0);
  work.insert_mode = 0;
  if (r < 0) damaged_if_changed(ix, before);
  return r;
}
