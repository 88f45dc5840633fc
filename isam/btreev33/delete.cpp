// Deletion: an entry in a leaf is removed directly; an entry in an inner node
// is replaced by its in-order predecessor, taken out of the rightmost leaf of
// its left subtree. A node other than the root that falls below m entries is
// repaired at once by its parent: it borrows from a sibling, or merges with
// it. The right sibling is used whenever there is one, the left sibling only
// for the last child. A root left without entries is freed and its only child
// (0 for a leaf) becomes the root.
//
// Borrowing with h = (sibling count - m + 1) / 2 entries leaves the two nodes
// differing by at most one, the sibling keeping the extra entry; h = 0 means
// the sibling holds exactly m and the two merge into one node of 2m.
//
// Order of writes: right side: borrow writes the sibling, then the child;
// merge frees the sibling, then writes the child. Left side: borrow writes
// the child, then the sibling; merge frees the child, then writes the
// sibling. Each parent is written by its own level afterwards, the root last;
// a root emptied by a merge is freed last of all.
//
// A level reuses the node its child level worked on instead of reading it
// again, so a deletion holds one key area per node of its path and one per
// sibling: at most 19 for the deepest (ten-level) tree, within the scratch
// table of 20.
#include <cstring>

#include "isam/btreev33/internal.h"

namespace btree {
namespace {

void remove_entry(BtIndex *ix, BtNode *n, int16_t at) {
  for (int16_t i = at; i + 1 < n->count; ++i) bt_copy_entry(ix, &n->entries[i], &n->entries[i + 1]);
  --n->count;
}

// Repairs child C of P (C is P's left child when k = -1, else entry k's
// child), which holds m - 1 entries; a is C's node as its level left it.
int16_t rebalance(BtIndex *ix, BtNode *p, int32_t c, BtNode *a, int16_t k) {
  const int16_t m = order(ix);
  const int16_t n = p->count;
  if (n < 1 || k < -1 || k >= n || a->count != m - 1) {
    return BT_FAIL(kRoutineRebalance, kCodeDamagedNode);
  }
  BtNode b;
  if (k + 1 < n) {
    // The right sibling.
    ++k;
    const int32_t s = p->entries[k].child;
    if (bt_read_node(ix, s, &b) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
    if (b.count < m) return BT_FAIL(kRoutineRebalance, kCodeDamagedNode);
    const int16_t h = static_cast<int16_t>((b.count - m + 1) / 2);
    bt_copy_entry(ix, &a->entries[m - 1], &p->entries[k]);
    a->entries[m - 1].child = b.left_child;
    if (h > 0) {
      for (int16_t i = 0; i < h - 1; ++i) bt_copy_entry(ix, &a->entries[m + i], &b.entries[i]);
      bt_copy_entry(ix, &p->entries[k], &b.entries[h - 1]);
      p->entries[k].child = s;
      b.left_child = b.entries[h - 1].child;
      for (int16_t i = h; i < b.count; ++i) bt_copy_entry(ix, &b.entries[i - h], &b.entries[i]);
      b.count = static_cast<int16_t>(b.count - h);
      a->count = static_cast<int16_t>(m + h - 1);
      work.pending_flag = 0;
      if (bt_write_node(ix, s, &b) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
    } else {
      for (int16_t i = 0; i < m; ++i) bt_copy_entry(ix, &a->entries[m + i], &b.entries[i]);
      remove_entry(ix, p, k);
      a->count = static_cast<int16_t>(2 * m);
      if (flen_free(ix, s) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
      work.pending_flag = p->count < m ? 1 : 0;
    }
    if (bt_write_node(ix, c, a) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
    return 0;
  }

  // C is P's last child: the left sibling.
  const int32_t s = k == 0 ? p->left_child : p->entries[k - 1].child;
  if (bt_read_node(ix, s, &b) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
  const int16_t count = b.count;
  if (count < m) return BT_FAIL(kRoutineRebalance, kCodeDamagedNode);
  const int16_t h = static_cast<int16_t>((count + 1 - m) / 2);
  if (h > 0) {
    for (int16_t i = static_cast<int16_t>(m - 2); i >= 0; --i) {
      bt_copy_entry(ix, &a->entries[i + h], &a->entries[i]);
    }
    bt_copy_entry(ix, &a->entries[h - 1], &p->entries[k]);
    a->entries[h - 1].child = a->left_child;
    for (int16_t i = 0; i < h - 1; ++i) {
      bt_copy_entry(ix, &a->entries[i], &b.entries[count + 1 - h + i]);
    }
    a->left_child = b.entries[count - h].child;
    bt_copy_entry(ix, &p->entries[k], &b.entries[count - h]);
    p->entries[k].child = c;
    b.count = static_cast<int16_t>(count - h);
    a->count = static_cast<int16_t>(m + h - 1);
    work.pending_flag = 0;
    if (bt_write_node(ix, c, a) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
  } else {
    bt_copy_entry(ix, &b.entries[count], &p->entries[k]);
    b.entries[count].child = a->left_child;
    for (int16_t i = 0; i < m - 1; ++i)
      bt_copy_entry(ix, &b.entries[count + 1 + i], &a->entries[i]);
    b.count = static_cast<int16_t>(2 * m);
    p->count = static_cast<int16_t>(n - 1);
    if (flen_free(ix, c) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
    work.pending_flag = p->count < m ? 1 : 0;
  }
  if (bt_write_node(ix, s, &b) < 0) return BT_FAIL(kRoutineRebalance, ERR_PASSED_UP);
  return 0;
}

// Replaces entry j of N with the rightmost entry of the subtree whose top
// node L lies at D; level counts the nodes from the root down to L.
int16_t take_predecessor(BtIndex *ix, BtNode *l, int32_t d, BtNode *n, int16_t j, int16_t level) {
  const int32_t r = l->count > 0 ? l->entries[l->count - 1].child : l->left_child;
  if (r != 0) {
    if (level >= BT_MAX_DEPTH) return BT_FAIL(kRoutinePredecessor, kCodeTooDeep);
    BtNode lower;
    if (bt_read_node(ix, r, &lower) < 0) return BT_FAIL(kRoutinePredecessor, ERR_PASSED_UP);
    if (take_predecessor(ix, &lower, r, n, j, static_cast<int16_t>(level + 1)) < 0) {
      return BT_FAIL(kRoutinePredecessor, ERR_PASSED_UP);
    }
    if (work.pending_flag != 0) {
      if (rebalance(ix, l, r, &lower, static_cast<int16_t>(l->count - 1)) < 0) {
        return BT_FAIL(kRoutinePredecessor, ERR_PASSED_UP);
      }
      if (bt_write_node(ix, d, l) < 0) return BT_FAIL(kRoutinePredecessor, ERR_PASSED_UP);
    }
    return 0;
  }
  if (l->count == 0) return BT_FAIL(kRoutinePredecessor, kCodeDamagedNode);
  --l->count;
  BtEntry &last = l->entries[l->count];
  last.child = n->entries[j].child;
  bt_copy_entry(ix, &n->entries[j], &last);
  work.pending_flag = l->count < order(ix) ? 1 : 0;
  if (bt_write_node(ix, d, l) < 0) return BT_FAIL(kRoutinePredecessor, ERR_PASSED_UP);
  return 0;
}

// The deletion descent (routine 221) at node N, read from address A; level
// counts the nodes from the root down to N.
int16_t delete_level(BtIndex *ix, BtNode *n, int32_t a, int16_t level) {
  const NodeHit hit = search_node(ix, n, work.search_key);
  const int32_t c = child_before(n, hit.hi);
  BtNode lower;
  if (hit.found) {
    work.result = n->entries[hit.mid].record;
    add_key_count(ix, -1);
    if (c == 0) {
      remove_entry(ix, n, hit.mid);
      work.pending_flag = n->count < order(ix) ? 1 : 0;
      if (bt_write_node(ix, a, n) < 0) return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
      return 0;
    }
    if (level >= BT_MAX_DEPTH) return BT_FAIL(kRoutineDeleteDescent, kCodeTooDeep);
    if (bt_read_node(ix, c, &lower) < 0) return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
    if (take_predecessor(ix, &lower, c, n, hit.mid, static_cast<int16_t>(level + 1)) < 0) {
      return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
    }
    if (work.pending_flag != 0 && rebalance(ix, n, c, &lower, hit.hi) < 0) {
      return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
    }
    if (bt_write_node(ix, a, n) < 0) return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
    return 0;
  }
  if (c == 0) {
    work.pending_flag = 0;
    return 0;
  }
  if (level >= BT_MAX_DEPTH) return BT_FAIL(kRoutineDeleteDescent, kCodeTooDeep);
  if (bt_read_node(ix, c, &lower) < 0) return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
  if (delete_level(ix, &lower, c, static_cast<int16_t>(level + 1)) < 0) {
    return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
  }
  if (work.pending_flag != 0) {
    if (rebalance(ix, n, c, &lower, hit.hi) < 0)
      return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
    if (bt_write_node(ix, a, n) < 0) return BT_FAIL(kRoutineDeleteDescent, ERR_PASSED_UP);
  }
  return 0;
}

int32_t delete_entry(BtIndex *ix, const void *key) {
  if (in_use(ix) == 0) return 0;
  work.result = 0;
  const auto k = static_cast<size_t>(key_length(ix));
  if (key != nullptr) {
    std::memcpy(work.search_key, key, k);
    const int32_t found = bt_find(ix, key);
    if (found <= 0) return found;
  } else if (ix->depth == 0) {
    // Without a position the current key names no entry (after binding it
    // is zeros, after a deletion the entry already gone).
    return BT_FAIL(kRoutineDelete, ERR_BAD_ARGUMENT);
  }
  if (read_only(ix)) return BT_FAIL(kRoutineDelete, ERR_READ_ONLY);
  std::memcpy(work.search_key, ix->current_key, k);
  ix->depth = 0;
  work.insert_mode = 0;
  work.pending_flag = 0;
  work.result = 0;
  const int32_t old_root = root(ix);
  if (bt_read_node(ix, old_root, &work.root) < 0) return BT_FAIL(kRoutineDelete, ERR_PASSED_UP);
  if (delete_level(ix, &work.root, old_root, 1) < 0) {
    return BT_FAIL(kRoutineDelete, ERR_LOWER_STEP);
  }
  if (work.pending_flag != 0 && work.root.count == 0) {
    set_root(ix, work.root.left_child);
    if (flen_free(ix, old_root) < 0) return BT_FAIL(kRoutineDelete, ERR_PASSED_UP);
  }
  return work.result;
}

}  // namespace
}  // namespace btree

using namespace btree;

int32_t bt_delete(BtIndex *ix, const void *key) {
  if (!layout_ok(ix, kRoutineDelete)) return -1;
  if ((in_use(ix) == 0) != (root(ix) == 0)) return BT_FAIL(kRoutineDelete, kCodeBadIndex);
  const ChangeMark before = change_mark(ix);
  ScratchScope scratch;
  const int32_t r = delete_entry(ix, key);
  if (r < 0) damaged_if_changed(ix, before);
  return r;
}
