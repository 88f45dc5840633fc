/* B-tree indexes kept in the pages of an index file.
 *
 * Node image (record_length = 2m(k+8)+6 bytes at the node's address; k =
 * key_length, m = order):
 *
 *   off              size content
 *   0                  1  entry count n, 0..2m
 *   1                  4  leftmost child (0 in a leaf)
 *   5 + i(k+8)         k  entry i: key
 *   5 + i(k+8) + k     4  entry i: child right of the entry (0 in a leaf)
 *   5 + i(k+8) + k+4   4  entry i: record pointer
 *
 * Slots n..2m-1 and the last byte carry no meaning; writers leave whatever
 * the page buffer held there.
 *
 * Stored key (k bytes): unique index: the user key; record-kind duplicates
 * (kind has 0x10): int32 discriminator, then the user key; sequence-kind
 * duplicates: the user key, then an int32 sequence number.
 *
 * Every failure is recorded under "d:\isam\btreev33". The module has one
 * working area shared by all indexes: one operation at a time. */
#ifndef ISAM_BTREEV33_H
#define ISAM_BTREEV33_H

#include <stddef.h>
#include <stdint.h>

#include "isam/flen3.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_MAX_ENTRIES 24
#define BT_MIN_ORDER 1 /* orders bt_order sets: BT_MIN_ORDER .. BT_MAX_ORDER */
#define BT_MAX_ORDER 12
#define BT_DEFAULT_ORDER 7 /* the order until bt_order sets one */
#define BT_SCRATCH_SLOTS 20
#define BT_POSITION_SIZE 142

typedef FlenFile BtIndex;

typedef struct BtEntry {
  uint8_t *key;   /* key_length bytes, owned by the node's key area */
  int32_t record; /* record pointer */
  int32_t child;  /* subtree right of this entry, 0 in a leaf */
} BtEntry;

typedef struct BtNode {
  int16_t count;      /* entries in use */
  int32_t left_child; /* subtree left of entry 0, 0 in a leaf */
  BtEntry entries[BT_MAX_ENTRIES];
} BtNode;

/* A saved position: depth int16 at 0, path 10 x int32 at 2, the current key
 * (key_length bytes) at 42. */
typedef struct BtPosition {
  uint8_t bytes[BT_POSITION_SIZE];
} BtPosition;

/* A caller's comparison for key types without a built-in one. */
typedef int16_t (*BtCompareFn)(int16_t length, int16_t type, const void *a, const void *b);

/* Settings. */
int16_t bt_init(void);
int16_t bt_order(int16_t order);
int16_t bt_node_size(BtIndex *ix);
int16_t bt_allows_duplicates(BtIndex *ix);
BtCompareFn bt_compare_hook(BtCompareFn fn);
/* The mode word (0..0xFFFF) or -1. */
int32_t bt_access_mode(FlenFile *file, uint16_t mode);

/* Node access. */
void bt_save_position(BtIndex *ix, BtPosition *out);
void bt_restore_position(BtIndex *ix, const BtPosition *in);
int16_t bt_read_node(BtIndex *ix, int32_t address, BtNode *node);
int16_t bt_write_node(BtIndex *ix, int32_t address, const BtNode *node);
int32_t bt_new_node(BtIndex *ix, BtNode *node);
void bt_copy_entry(BtIndex *ix, BtEntry *destination, const BtEntry *source);
void *bt_scratch_alloc(int16_t size);
void bt_scratch_release(void);

/* Key order, search and scanning. */
int16_t bt_compare_values(int16_t length, int16_t type, const void *a, const void *b);
/* 1 when bt_compare_values orders keys of this type (its low four bits) by
 * a comparison of its own (types 1, 3, 4 and 5), 0 when by the caller's
 * routine set with bt_compare_hook (or as plain bytes without one). */
int16_t bt_builtin_comparison(uint16_t type);

int16_t bt_compare_keys(BtIndex *ix, void *a, const void *b);
int32_t bt_find(BtIndex *ix, const void *key);
int32_t bt_locate(BtIndex *ix, const void *key, void *key_out, int16_t whole_key);
int32_t bt_find_ge(BtIndex *ix, const void *key, void *key_out);
int32_t bt_first(BtIndex *ix, void *key_out);
int32_t bt_last(BtIndex *ix, void *key_out);
int32_t bt_next(BtIndex *ix, void *key_out);
int32_t bt_prev(BtIndex *ix, void *key_out);
/* The record pointer of the entry after the one the last bt_next of ix
 * answered, when that entry stands in the same leaf; 0 when not known. Only
 * a hint of what the next step may read: it reads nothing and is not
 * checked. */
int32_t bt_next_hint(const BtIndex *ix);
int32_t bt_find_record(BtIndex *ix, const void *key, int32_t record);

/* Changes. */
int32_t bt_insert(BtIndex *ix, const void *key, int32_t record);
int32_t bt_delete(BtIndex *ix, const void *key);

/* Structural check of one index: entry counts, depth, order, key_count,
 * in_use, the free chain, no node reached twice. Reads through the file
 * directly and changes nothing.
 *
 * bt_check_each reports every finding to `report`: the file name it was
 * given, the byte offset concerned (a node's address, or a field of the
 * index's header slot; -1 for a handle that is not an index), a
 * BT_FINDING_* code and a sentence. A fault in the header ends the check; a
 * fault in the tree ends its walk, and key_count and in_use are then not
 * compared; the free chain is walked in any case. It returns the number of
 * findings (error code 242, or 20 / 6, recorded when there are any).
 *
 * bt_check: 0 when sound; -1 with the first finding's sentence in message,
 * "index: " in front of those about the header slot. */
#define BT_FINDING_HANDLE 1     /* the handle is not bound to an open index */
#define BT_FINDING_HEADER 2     /* a header field no index can have */
#define BT_FINDING_NODE 3       /* a node of the tree */
#define BT_FINDING_KEY_COUNT 4  /* key_count against the entries of the tree */
#define BT_FINDING_IN_USE 5     /* in_use against the nodes of the tree */
#define BT_FINDING_FREE_CHAIN 6 /* the free chain or a node on it */

typedef void (*BtCheckFn)(void *context, const char *file, int64_t offset, int16_t code,
                          const char *text);

int32_t bt_check_each(BtIndex *ix, const char *file, BtCheckFn report, void *context);

/* An index walked in its own order, for looking into damaged files: every
 * node met once (node_fn, before its entries), every entry in key order
 * (entry_fn: key_length bytes, the record pointer and the node holding it),
 * each node read with bt_read_node, at most ten levels deep. Either function
 * may be null. 0 when the walk reached every node; -1 when it stopped at a
 * node reached twice, too deep or not usable: that node in stopped_at and a
 * sentence in why (or code 20 for a handle that is not an index). */
typedef void (*BtWalkNodeFn)(void *context, uint32_t address);
typedef void (*BtWalkEntryFn)(void *context, const uint8_t *key, int32_t record, uint32_t node);
int16_t bt_walk(BtIndex *ix, BtWalkNodeFn node_fn, BtWalkEntryFn entry_fn, void *context,
                uint32_t *stopped_at, char *why, size_t why_size);

/* The pages of an index file (slot 0 given) against the trees and free
 * chains of its first `slots` indexes, named "index first_index" onwards in
 * the sentences: no page claimed twice (BT_FINDING_PAGE_CLAIMS), and, when
 * every tree and chain could be walked to its end, no bytes between the
 * header area and end_offset claimed by none (BT_FINDING_LOST_PAGES). The
 * number of findings, or -1 (code 20) for a handle that is not slot 0 of an
 * open index file or a slot count beyond its slots_used. */
#define BT_FINDING_PAGE_CLAIMS 7
#define BT_FINDING_LOST_PAGES 8
int32_t bt_check_pages(FlenFile *file, const char *name, int32_t slots, int32_t first_index,
                       BtCheckFn report, void *context);
int16_t bt_check(BtIndex *ix, char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
