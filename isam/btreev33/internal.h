// Inside of the B-tree module: the working area shared by every index (one
// operation at a time), the scratch table of key areas, header field access
// and the helpers the source files share.
//
// Every tree operation starts by checking the index's layout (key length,
// order, node size and the handle's derived lengths): these come from the
// file and size every buffer below, so nothing is read or copied before they
// are known to be consistent.
#ifndef ISAM_BTREEV33_INTERNAL_H
#define ISAM_BTREEV33_INTERNAL_H

#include <cstdint>

#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/flen3.h"

namespace btree {

// Routine numbers of this module.
enum Routine : int16_t {
  kRoutineFind = 200,
  kRoutinePrev = 203,
  kRoutineLocate = 204,
  kRoutineFirst = 206,
  kRoutineLast = 207,
  kRoutineNext = 208,
  kRoutineDelete = 210,
  kRoutineSearch = 213,
  kRoutineFirstDescent = 215,
  kRoutineLastDescent = 216,
  kRoutineReadNode = 218,
  kRoutineWriteNode = 219,
  kRoutineScratch = 220,
  kRoutineDeleteDescent = 221,
  kRoutineRebalance = 223,
  kRoutinePredecessor = 224,
  kRoutineDescent = 225,
  kRoutineSplit = 226,
  kRoutineCheck = 227,
};

// Codes of this module (the common ones are ERR_* in isam/errstat.h).
enum Code : int16_t {
  kCodeScratchFull = 236,
  kCodeEmpty = 238,
  // A node image that no sound tree holds: entry count above 2m, a child
  // address inside the header area or past the end of the file, a leaf and an
  // inner node mixed in one image, or counts that rebalancing cannot work with.
  kCodeDamagedNode = 239,
  // A descent that would need more than the ten path slots (also what a cycle
  // of child addresses turns into), or an insertion that would grow the tree
  // to an eleventh level.
  kCodeTooDeep = 240,
  // The index's header (or the handle bound to it) is inconsistent: key
  // length, order, node size, direction or root/in_use disagree.
  kCodeBadIndex = 241,
  // bt_check found the tree or its free chain unsound.
  kCodeCheckFailed = 242,
  // A step met an entry that is not past the one it left in key order: a
  // changed key, or a child address naming a node already walked.
  kCodeOutOfOrder = 243,
  // A step climbing from a subtree it has walked reached an entry that is
  // not the one beside that subtree: the entries in between (a key of an
  // inner node no longer lies past the subtree left of it) would be passed
  // over.
  kCodePassedOver = 244,
};

// Records a failure of this module at the line of the check; always -1.
#define BT_FAIL(routine, code) ERR_FAIL(ERR_PATH_BTREE, (routine), (code))

// ---- the module working area ----

struct Work {
  uint8_t search_key[BT_MAX_KEY];
  uint8_t pending_key[BT_MAX_KEY];
  BtEntry pending;           // entry handed up above the root
  int16_t pending_flag;      // insertion: an entry waits; deletion: underflow
  int16_t insert_mode;       // 1 while bt_insert runs
  int32_t record_to_insert;  // record pointer of the entry being inserted
  int32_t result;            // record pointer produced by the operation
  BtNode root;               // the root during search, insertion and deletion
  void *scratch[BT_SCRATCH_SLOTS];
  uint32_t node_writes;  // nodes changed in their page buffers, ever
  // The nodes the last search-mode descent decoded below the root, level d
  // in levels[d] (the root itself is in root), and how many levels from the
  // root it decoded. Their keys live in the operation's key areas, so they
  // are only of use to the operation that ran the descent, before it
  // releases them.
  BtNode levels[BT_MAX_DEPTH];
  int16_t levels_decoded;
  // The record of the entry after the one the last bt_next answered, when
  // it stood in the same leaf (0: not known), and the index it belongs to.
  const BtIndex *hint_ix;
  int32_t hint_record;
  // The right edge of one index (see RightEdge below).
  struct RightEdge {
    bool known;
    const BtIndex *ix;
    uint32_t node_writes;  // work.node_writes when it was taken
    int32_t root;
    uint32_t in_use, key_count;
    int16_t depth;
    int32_t path[BT_MAX_DEPTH];
  } edge;
};

extern Work work;

// The pending entry with its key pointed at its own buffer.
BtEntry *pending_entry();

// Gives the scratch key areas back (bt_scratch_release) when the operation
// that took them ends. release() gives them back earlier as well, before a
// call that takes its own (the areas are few; the scope's are of no use by
// then).
class ScratchScope {
 public:
  explicit ScratchScope(bool armed = true) : armed_(armed) {}
  ~ScratchScope() {
    if (armed_) bt_scratch_release();
  }
  void release() { bt_scratch_release(); }
  ScratchScope(const ScratchScope &) = delete;
  ScratchScope &operator=(const ScratchScope &) = delete;

 private:
  bool armed_;
};

// ---- header fields ----

inline uint16_t h16(const BtIndex *ix, int off) {
  return isam::get_u16(ix->header + off);
}
inline uint32_t h32(const BtIndex *ix, int off) {
  return isam::get_u32(ix->header + off);
}
inline void put_h32(BtIndex *ix, int off, uint32_t v) {
  isam::put_u32(ix->header + off, v);
}

inline int16_t key_length(const BtIndex *ix) {
  return static_cast<int16_t>(h16(ix, FLEN_H_KEY_LENGTH));
}
inline int16_t order(const BtIndex *ix) {
  return static_cast<int16_t>(h16(ix, FLEN_H_ORDER));
}
inline uint16_t node_size(const BtIndex *ix) {
  return h16(ix, FLEN_H_RECORD_LENGTH);
}
inline int16_t direction(const BtIndex *ix) {
  return isam::get_i16(ix->header + FLEN_H_DIRECTION);
}
inline int16_t kind(const BtIndex *ix) {
  return static_cast<int16_t>(h16(ix, FLEN_H_KIND));
}
inline bool has_duplicates(const BtIndex *ix) {
  return h16(ix, FLEN_H_DUPLICATES) != 0;
}
inline bool record_kind(const BtIndex *ix) {
  return has_duplicates(ix) && (kind(ix) & 0x10) != 0;
}
inline bool sequence_kind(const BtIndex *ix) {
  return has_duplicates(ix) && (kind(ix) & 0x10) == 0;
}
inline uint32_t in_use(const BtIndex *ix) {
  return h32(ix, FLEN_H_IN_USE);
}
inline int32_t root(const BtIndex *ix) {
  return static_cast<int32_t>(h32(ix, FLEN_H_ROOT));
}
inline void set_root(BtIndex *ix, int32_t a) {
  put_h32(ix, FLEN_H_ROOT, static_cast<uint32_t>(a));
}
inline void add_key_count(BtIndex *ix, int32_t d) {
  put_h32(ix, FLEN_H_KEY_COUNT, h32(ix, FLEN_H_KEY_COUNT) + static_cast<uint32_t>(d));
}
inline bool read_only(const BtIndex *ix) {
  return (ix->primary->mode & FLEN_MODE_READ_ONLY) != 0;
}

// Whether a changed node stays in the page pool until a replacement or a
// flush writes it (no write-through, clean-write or recovery mode).
inline bool pooled(const BtIndex *ix) {
  return (ix->primary->mode &
          (FLEN_MODE_WRITE_THROUGH | FLEN_MODE_WRITE_CLEAN | FLEN_MODE_RECOVERY)) == 0;
}

// Checks the index's layout; records (routine, 241) and returns false when it
// cannot be worked with.
bool layout_ok(BtIndex *ix, int16_t routine);
// True when a node of this index can lie at address: past the header area and
// wholly before the end of the file.
bool address_ok(const BtIndex *ix, int64_t address);

// ---- node helpers ----

// bt_read_node and bt_write_node in their steps, for the paths that look
// at or change one entry of a node image in place instead of converting the
// whole node (node.cpp).
//
// The image of the node at address, through the page pool, after the checks
// every node read makes first; null with the failure recorded as
// bt_read_node records it. It stays valid until the pool is used again. For
// an operation that has checked the index's layout (layout_ok) at its start:
// nothing an operation does changes what that check looks at, and a step
// reads a node image several times.
const uint8_t *node_image(BtIndex *ix, int32_t address);
// The image converted into node, with the checks bt_read_node makes.
int16_t decode_node(BtIndex *ix, int32_t address, const uint8_t *image, BtNode *node);
// The image's entry count when it is a leaf with entries that decode_node
// accepts (count 1..2m, no leftmost child, no child right of any entry);
// 0 otherwise.
int16_t sound_leaf(const BtIndex *ix, const uint8_t *image);
// Entry i of an image; its key points into the image.
BtEntry image_entry(const BtIndex *ix, const uint8_t *image, int16_t i);
// The page buffer of the node at address, about to be changed, after the
// header on disk stops saying clean when the change reaches the file only
// later; null with the failure recorded as bt_write_node records it.
uint8_t *node_for_change(BtIndex *ix, int32_t address);
// Bytes of an image that hold its count, leftmost child and first n entries.
size_t image_bytes(const BtIndex *ix, int16_t n);
// Puts entry e into slot i of an image.
void put_image_entry(const BtIndex *ix, uint8_t *image, int16_t i, const BtEntry &e);
// The change to the image is done: it is written through when nodes are not
// pooled, and the header in memory says changed.
int16_t node_changed(BtIndex *ix, int32_t address, const uint8_t *image);

// Whether bt_compare_keys may write into its first key: a new key of a
// sequence-kind duplicate index takes its sequence number there during an
// insertion. A key in a page image is never passed first then.
inline bool compare_may_write(const BtIndex *ix) {
  return has_duplicates(ix) && sequence_kind(ix) && work.insert_mode != 0;
}

// Binary search of key in a node. found: an equal entry at mid. hi: the
// entry before the insertion point (-1 before the first).
struct NodeHit {
  bool found;
  int16_t mid;
  int16_t hi;
};
NodeHit search_node(BtIndex *ix, const BtNode *node, uint8_t *key);

// The child left of position hi + 1 (the left child when hi is -1).
inline int32_t child_before(const BtNode *node, int16_t hi) {
  return hi < 0 ? node->left_child : node->entries[hi].child;
}

// What an insertion or a deletion changes: the slot's counts, root and free
// chain, the file's end and the nodes written. Taken before the operation;
// when the operation then fails with any of it moved, the tree no longer
// matches its header (or holds half a change), so the index file is marked
// damaged and is never marked clean again while it is open.
struct ChangeMark {
  uint32_t key_count, root, in_use, free_head, end_offset, node_writes;
};
ChangeMark change_mark(const BtIndex *ix);
void damaged_if_changed(BtIndex *ix, const ChangeMark &before);

// Copies the key of an entry out: all key_length bytes into current_key and
// compared_length bytes into key_out (when given).
void take_position(BtIndex *ix, const BtEntry *entry, void *key_out);

// ---- search (search.cpp) ----

// How the descent treats the discriminator of a duplicate index's key.
enum class Discriminator {
  kAsGiven,     // the caller's discriminator (0 for the sequence kind)
  kGroupFirst,  // the value that sorts before every entry of its user key
};

// The common descent (routine 213). keep: take all key_length bytes of key.
// hold_nodes: the decoded nodes (Work::levels) stay usable after the descent;
// the caller releases the key areas.
int32_t search(BtIndex *ix, const void *key, int32_t record, int16_t keep,
               Discriminator disc = Discriminator::kAsGiven, bool hold_nodes = false);
// Rebuilds a stale position from current_key; 0 when nothing had to be done.
int32_t revalidate(BtIndex *ix);

// ---- the right edge (search.cpp) ----
//
// A run of keys that each sort after every stored one (a conversion in key
// order: look the key up, then insert it) goes down the right edge of the
// tree twice per key, and a path longer than the page pool holds is read
// from the file both times. The path of the right edge is noted when an
// operation ends on the last entry through it, and it stays true while no
// node of any index was changed (work.node_writes), no page was allocated
// for the index (position_invalid), its file was not written by another
// handle (counter), its root and counts are unchanged, and the handle's
// position is still the one noted. Such a key is then
// located and, while the last leaf has room, inserted by reading that leaf
// alone, with the results and the position the descent from the root gives.

// Notes that ix's position (depth, path) is on its last entry along the right
// edge.
void note_right_edge(BtIndex *ix);
// The right edge noted for ix, when it still holds; null otherwise.
const Work::RightEdge *right_edge(const BtIndex *ix);

// ---- insertion (insert.cpp) ----

// The insert-mode part of the descent, run by search() when insert mode is on.
int16_t insert_from_root(BtIndex *ix);
// Inserts work.search_key at the end of the last leaf, splitting up the
// noted path as far as needed, when edge (ix's right edge, taken before the
// descent cleared the position) is given and the key sorts after the leaf's
// last entry (true, with the outcome in outcome: 0 or -1); false, with
// nothing changed, otherwise.
bool append_at_right_edge(BtIndex *ix, const Work::RightEdge *edge, int16_t &outcome);
// Puts a new root above old_root holding the entry handed up from it.
int32_t grow_root(BtIndex *ix, int32_t old_root, const BtEntry *pending);

}  // namespace btree

#endif
