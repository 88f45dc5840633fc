// Scanning: first, last, next and previous entry in index order.
//
// A step continues from the position kept in the handle (depth, path,
// current_key). It reads the node at the end of the path, and either goes
// down to the nearest leaf entry beside the current key or climbs the path
// to the first ancestor entry beyond it. At the ends a step does not fail:
// it re-positions on the same first or last entry and returns its record
// pointer again, which is how callers see the end.
//
// A step without a position (depth 0: after the handle is bound, or after a
// deletion) has no key to continue from in any meaningful sense and fails
// with code 20; callers position first.
//
// Every entry of a sound tree has a key of its own, so each step moves
// strictly onward in key order. An entry that is not past the one the step
// left can only come from damage (a changed key, or a child address naming
// a node already walked), and a walk that went on from it could come round
// to the same entries for ever: the step fails with code 243 instead. The
// check costs one key comparison and keeps the walk bounded by the entries
// the file holds.
//
// A step that climbs comes up from the subtree it has just walked to its
// end, and in a sound tree the first ancestor entry past the current key is
// the one beside that subtree (right of it going forwards, left of it going
// back). Any other entry means that a key of the ancestor does not lie past
// the subtree before it, and taking it would pass over the entries in
// between without a word: the step fails with code 244 instead. The test
// compares two node addresses the step holds already.
#include <cstring>

#include "isam/btreev33/internal.h"

namespace btree {
namespace {

enum class Edge { kFirst, kLast };

// From address down to the leftmost or rightmost leaf, extending the path.
// Returns the leaf's entry at that edge through node.
int16_t descend_to_edge(BtIndex *ix, int32_t address, Edge edge, BtNode *node, int16_t routine) {
  for (;;) {
    if (ix->depth >= BT_MAX_DEPTH) return BT_FAIL(routine, kCodeTooDeep);
    if (bt_read_node(ix, address, node) < 0) return BT_FAIL(routine, ERR_PASSED_UP);
    ix->path[ix->depth++] = address;
    const int32_t next = (edge == Edge::kFirst || node->count == 0)
                             ? node->left_child
                             : node->entries[node->count - 1].child;
    if (next == 0) break;
    address = next;
  }
  // A leaf without entries lies on no sound path.
  if (node->count == 0) return BT_FAIL(routine, kCodeDamagedNode);
  return 0;
}

int32_t edge_entry(BtIndex *ix, void *key_out, Edge edge) {
  const int16_t routine = edge == Edge::kFirst ? kRoutineFirst : kRoutineLast;
  const int16_t descent = edge == Edge::kFirst ? kRoutineFirstDescent : kRoutineLastDescent;
  if (!layout_ok(ix, routine)) return -1;
  if (in_use(ix) == 0) {
    BT_FAIL(routine, kCodeEmpty);
    return 0;
  }
  for (int32_t &a : ix->path) a = 0;
  ix->depth = 0;
  std::memset(ix->current_key, 0, static_cast<size_t>(key_length(ix)));
  work.result = 0;
  ScratchScope scratch;
  BtNode node;
  if (descend_to_edge(ix, root(ix), edge, &node, descent) < 0) {
    return BT_FAIL(routine, ERR_PASSED_UP);
  }
  const BtEntry &e = node.entries[edge == Edge::kFirst ? 0 : node.count - 1];
  take_position(ix, &e, key_out);
  work.result = e.record;
  return work.result;
}

// Common opening of a step: re-validation, the empty index, no position.
bool step_ready(BtIndex *ix, int16_t routine) {
  if (!layout_ok(ix, routine)) return false;
  if (ix->depth < 0 || ix->depth > BT_MAX_DEPTH) {
    BT_FAIL(routine, ERR_BAD_ARGUMENT);
    return false;
  }
  if (ix->depth > 0) revalidate(ix);
  if (in_use(ix) == 0) {
    BT_FAIL(routine, kCodeEmpty);
    return false;
  }
  if (ix->depth == 0) {
    BT_FAIL(routine, ERR_BAD_ARGUMENT);
    return false;
  }
  return true;
}

// The step's answer e, which must lie past the current key in the step's
// direction (1 forwards, -1 backwards).
int32_t answer(BtIndex *ix, const BtEntry *e, void *key_out, int16_t direction, int16_t routine) {
  if (bt_compare_keys(ix, e->key, ix->current_key) * direction <= 0) {
    return BT_FAIL(routine, kCodeOutOfOrder);
  }
  take_position(ix, e, key_out);
  return e->record;
}

// The step ran out of entries along its path, so it re-positions on the
// entry at the far end, which a sound tree never places past the current
// key in the step's direction. failed_code is what a failure of that
// re-positioning records.
int32_t at_the_end(BtIndex *ix, void *key_out, Edge edge, int16_t routine, int16_t failed_code) {
  bt_scratch_release();
  uint8_t left[BT_MAX_KEY];
  std::memcpy(left, ix->current_key, static_cast<size_t>(key_length(ix)));
  const int32_t end = edge_entry(ix, key_out, edge);
  if (end < 0) return BT_FAIL(routine, failed_code);
  const int16_t direction = edge == Edge::kLast ? 1 : -1;
  if (bt_compare_keys(ix, ix->current_key, left) * direction > 0) {
    return BT_FAIL(routine, kCodeOutOfOrder);
  }
  return end;
}

}  // namespace
}  // namespace btree

using namespace btree;

int32_t bt_first(BtIndex *ix, void *key_out) {
  return edge_entry(ix, key_out, Edge::kFirst);
}

int32_t bt_last(BtIndex *ix, void *key_out) {
  return edge_entry(ix, key_out, Edge::kLast);
}

int32_t bt_next_hint(const BtIndex *ix) {
  return work.hint_ix == ix ? work.hint_record : 0;
}

int32_t bt_next(BtIndex *ix, void *key_out) {
  work.hint_ix = nullptr;
  work.hint_record = 0;
  if (!step_ready(ix, kRoutineNext)) return -1;
  ScratchScope scratch;
  BtNode node;
  const int32_t at = ix->path[ix->depth - 1];
  const uint8_t *image = node_image(ix, at);
  if (image == nullptr) return BT_FAIL(kRoutineNext, ERR_PASSED_UP);
  // The entry the step left, or the one before where it would stand: the
  // last one, from the end, that does not sort after the current key.
  const auto last_not_after = [ix](int16_t count, auto key_of) {
    int16_t i = static_cast<int16_t>(count - 1);
    while (i >= 0 && bt_compare_keys(ix, key_of(i), ix->current_key) > 0) --i;
    return i;
  };
  // A leaf, the usual case, is looked at in its page image, unless a
  // comparison may write into the key it is given.
  if (const int16_t count = compare_may_write(ix) ? 0 : sound_leaf(ix, image); count > 0) {
    const int16_t i =
        last_not_after(count, [&](int16_t j) { return image_entry(ix, image, j).key; });
    if (i < count - 1) {
      const BtEntry e = image_entry(ix, image, static_cast<int16_t>(i + 1));
      if (i + 2 < count) {
        work.hint_ix = ix;
        work.hint_record = image_entry(ix, image, static_cast<int16_t>(i + 2)).record;
      }
      return answer(ix, &e, key_out, 1, kRoutineNext);
    }
  } else {
    if (decode_node(ix, at, image, &node) < 0) return BT_FAIL(kRoutineNext, ERR_PASSED_UP);
    const int16_t i = last_not_after(node.count, [&](int16_t j) { return node.entries[j].key; });
    const int32_t child = child_before(&node, i);
    if (child != 0) {
      if (descend_to_edge(ix, child, Edge::kFirst, &node, kRoutineNext) < 0) {
        return BT_FAIL(kRoutineNext, ERR_PASSED_UP);
      }
      return answer(ix, &node.entries[0], key_out, 1, kRoutineNext);
    }
    if (i < node.count - 1) return answer(ix, &node.entries[i + 1], key_out, 1, kRoutineNext);
  }
  for (;;) {
    if (--ix->depth == 0) return at_the_end(ix, key_out, Edge::kLast, kRoutineNext, ERR_PASSED_UP);
    if (bt_read_node(ix, ix->path[ix->depth - 1], &node) < 0) {
      return BT_FAIL(kRoutineNext, ERR_PASSED_UP);
    }
    const int32_t walked = ix->path[ix->depth];
    for (int16_t j = 0; j < node.count; ++j) {
      if (bt_compare_keys(ix, node.entries[j].key, ix->current_key) > 0) {
        if (child_before(&node, static_cast<int16_t>(j - 1)) != walked) {
          return BT_FAIL(kRoutineNext, kCodePassedOver);
        }
        return answer(ix, &node.entries[j], key_out, 1, kRoutineNext);
      }
    }
  }
}

int32_t bt_prev(BtIndex *ix, void *key_out) {
  if (!step_ready(ix, kRoutinePrev)) return -1;
  ScratchScope scratch;
  BtNode node;
  if (bt_read_node(ix, ix->path[ix->depth - 1], &node) < 0) {
    return BT_FAIL(kRoutinePrev, ERR_PASSED_UP);
  }
  int16_t i = 0;
  while (i < node.count && bt_compare_keys(ix, node.entries[i].key, ix->current_key) < 0) ++i;
  const int32_t child = child_before(&node, static_cast<int16_t>(i - 1));
  if (child != 0) {
    if (descend_to_edge(ix, child, Edge::kLast, &node, kRoutinePrev) < 0) {
      return BT_FAIL(kRoutinePrev, ERR_PASSED_UP);
    }
    return answer(ix, &node.entries[node.count - 1], key_out, -1, kRoutinePrev);
  }
  if (i > 0) return answer(ix, &node.entries[i - 1], key_out, -1, kRoutinePrev);
  for (;;) {
    if (--ix->depth == 0)
      return at_the_end(ix, key_out, Edge::kFirst, kRoutinePrev, ERR_LOWER_STEP);
    if (bt_read_node(ix, ix->path[ix->depth - 1], &node) < 0) {
      return BT_FAIL(kRoutinePrev, ERR_PASSED_UP);
    }
    const int32_t walked = ix->path[ix->depth];
    for (int16_t j = static_cast<int16_t>(node.count - 1); j >= 0; --j) {
      if (bt_compare_keys(ix, node.entries[j].key, ix->current_key) < 0) {
        if (child_before(&node, j) != walked) return BT_FAIL(kRoutinePrev, kCodePassedOver);
        return answer(ix, &node.entries[j], key_out, -1, kRoutinePrev);
      }
    }
  }
}
