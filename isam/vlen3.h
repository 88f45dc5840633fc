/* Variable-length record files: a map file (.mp) and a store file (.st).
 *
 * Map file header, 234 bytes (little-endian):
 *
 *   off size field             meaning
 *     0   4  magic             310
 *     4   4  highest           highest record number ever given out
 *     8   4  free_number_head  most recently freed record number, 0 = none
 *    12   4  free_numbers      record numbers on the freed-number chain
 *    16   4  store_end         store offset of the next appended block
 *    20   4  heap_bytes        int32: bytes of all blocks on the delete heap
 *    24   2  status            42 clean, 38 changed since
 *    26   4  reserved
 *    30   2  min_block         smallest block size (a multiple of unit)
 *    32   2  max_block         largest block size (a multiple of unit)
 *    34   2  unit              allocation unit, 1..1024
 *    36   4  map_base          map file offset of record 1's map entry
 *    40   2  user_header_size  size of the store's user header
 *    42   4  serial            the database layer's record serial counter
 *    46   2  reserved
 *    48   2  openers           sharing fields
 *    50   2  exclusive
 *    52   2  lock_count
 *    54 180  locks             30 x (uint32 record, uint16 held)
 *
 * Map file:
 *
 *   0         the header above
 *   234       delete heap heads, uint32 each, one per block size s =
 *             min_block, min_block + unit, ..., max_block; the head of s at
 *             234 + 4 * ((s - min_block) / unit)
 *   map_base  = 234 + 4 * ((max_block - min_block + 1) / unit + 1): map
 *             entries, 6 bytes each, record n's at map_base + 6 * (n - 1):
 *             uint32 block offset (or next freed number), uint16 data
 *             length + 2 (0 = no data)
 *
 * A freed record number n has the map entry {next freed number, 0}; the
 * header's free_number_head names the newest, free_numbers counts them.
 *
 * Store file:
 *
 *   off size
 *     0   6  uint16 min_block, max_block, unit (as in the map header)
 *     6   U  user header (user_header_size bytes)
 *   6+U   .  blocks
 *
 * Block in use:
 *
 *   off size
 *     0   2  uint16 block size s (min_block, or data length + 2 rounded up
 *            to the unit)
 *     2   n  the record's data (n = map entry length - 2)
 *   2+n   .  zero padding up to s
 *
 * Freed block (the rest of the block keeps what it held):
 *
 *   off size
 *     0   2  uint16 map entry length of the record that was there
 *     2   5  1B 64 65 6C 1B (ESC "del" ESC)
 *     7   4  uint32 next freed block of the same size, 0 = end
 *
 * Every failure is recorded under "d:\isam\vlen3" and returns -1 (null for a
 * handle).
 *
 * An open handle keeps copies of map entries: the last 4 entries read or
 * written, and up to 16 pages of 680 entries, each read in one transfer.
 * Both are exact copies of the file as this handle last read or wrote it,
 * and nothing checks the file again: while a handle is open, no other
 * handle and no other process may change its map file, or its store, which
 * the entries point into (nothing in the engine guards against it). */
#ifndef ISAM_VLEN3_H
#define ISAM_VLEN3_H

#include <stdint.h>

#include "isam/open_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VLEN_HEADER_SIZE 234
#define VLEN_MAGIC 310
#define VLEN_STATUS_CLEAN 42
#define VLEN_STATUS_CHANGED 38
#define VLEN_ENTRY_SIZE 6        /* a map entry */
#define VLEN_SIZE_WORD 2         /* a block's size word, counted in its map entry's length */
#define VLEN_STORE_HEADER_SIZE 6 /* the store's copy of min_block, max_block, unit */
#define VLEN_FREED_IMAGE_SIZE 11 /* a freed block's image: the smallest block */
#define VLEN_LARGEST_UNIT 1024

#define VLEN_H_MAGIC 0
#define VLEN_H_HIGHEST 4
#define VLEN_H_FREE_NUMBER_HEAD 8
#define VLEN_H_FREE_NUMBERS 12
#define VLEN_H_STORE_END 16
#define VLEN_H_HEAP_BYTES 20
#define VLEN_H_STATUS 24
#define VLEN_H_MIN_BLOCK 30
#define VLEN_H_MAX_BLOCK 32
#define VLEN_H_UNIT 34
#define VLEN_H_MAP_BASE 36
#define VLEN_H_USER_HEADER_SIZE 40
#define VLEN_H_SERIAL 42
#define VLEN_H_OPENERS 48
#define VLEN_H_EXCLUSIVE 50
#define VLEN_H_LOCK_COUNT 52
#define VLEN_H_LOCKS 54

/* A code of this module that the database layer records as well: the record
 * is too long for the store's largest block. */
#define VLEN_ERR_TOO_LONG 437

/* Mode word bits (isam/open_mode.h). */
#define VLEN_MODE_READ_ONLY ISAM_FILE_MODE_READ_ONLY
#define VLEN_MODE_WRITE_THROUGH ISAM_FILE_MODE_WRITE_THROUGH
#define VLEN_MODE_WRITE_CLEAN ISAM_FILE_MODE_WRITE_CLEAN
#define VLEN_MODE_BULK ISAM_FILE_MODE_BULK
#define VLEN_MODE_OPEN ISAM_FILE_MODE_OPEN
#define VLEN_MODE_RECOVERY ISAM_FILE_MODE_RECOVERY

typedef struct VlenFile {
  uint8_t header[VLEN_HEADER_SIZE]; /* working copy of the map file header */
  struct VlenFile *self;            /* the handle itself; checked by every operation */
  int32_t map_fd;                   /* platform handle of the map file */
  int32_t store_fd;                 /* platform handle of the store file */
  uint16_t mode;                    /* mode word */
} VlenFile;

/* What vlen_info reports. */
typedef struct VlenInfo {
  uint16_t min_block;
  uint16_t max_block;
  uint16_t unit;
  uint32_t highest;
  uint32_t free_numbers;
  int32_t heap_bytes;
  uint32_t store_end;
  uint16_t mode;
  uint16_t lock_count;
  int16_t openers;
} VlenInfo;

int16_t vlen_create(const char *name, uint16_t min_block, uint16_t max_length, uint16_t unit,
                    uint16_t user_header_size);
VlenFile *vlen_open(const char *name, uint16_t mode);
uint16_t vlen_set_mode(VlenFile *file, uint16_t mode);
int16_t vlen_close(VlenFile *file);
int16_t vlen_flush(VlenFile *file);
int32_t vlen_new_record(VlenFile *file);
int32_t vlen_write(VlenFile *file, int32_t number, const void *data, uint16_t length);
int32_t vlen_delete(VlenFile *file, int32_t number);
int32_t vlen_read(VlenFile *file, int32_t number, void *buffer, uint16_t max);
int32_t vlen_read_user_header(VlenFile *file, void *buffer);
/* A hint that record `number` is read next: what its read will copy (its
 * map entry's run when the handle does not hold it, and its block) is asked
 * into the processor's caches. No transfer, no failure recorded, nothing
 * changed, the handle's copies of entries left as they were; anything it
 * cannot place (no such number, no mapping) is passed over. */
void vlen_prefetch(VlenFile *file, int32_t number);
int32_t vlen_write_user_header(VlenFile *file, const void *buffer);
int32_t vlen_record_count(VlenFile *file);
VlenInfo *vlen_info(VlenFile *file, VlenInfo *summary);
uint16_t vlen_mode(VlenFile *file);
/* Header fields of an open pair, from its working copy (the handle is not
 * checked). vlen_block_size: the store block a map entry length (data
 * length + 2) takes. vlen_entry_offset: where record n's map entry lies (n
 * from 1; the offset may pass the 32 bits a transfer can reach). vlen_next_serial raises the serial
 * counter (it reaches the file with the next header write) and returns its new value. */
uint16_t vlen_min_block(const VlenFile *file);
uint16_t vlen_max_block(const VlenFile *file);
uint32_t vlen_highest(const VlenFile *file);
uint16_t vlen_user_header_size(const VlenFile *file);
uint64_t vlen_entry_offset(const VlenFile *file, uint32_t n);
uint32_t vlen_block_size(const VlenFile *file, uint32_t length);
uint32_t vlen_next_serial(VlenFile *file);
/* The serial counter as the header holds it, and setting it (it reaches the
 * file with the next header write); the status word (VLEN_STATUS_CLEAN when
 * the pair was flushed or closed since its last change). */
uint32_t vlen_serial_counter(const VlenFile *file);
void vlen_set_serial_counter(VlenFile *file, uint32_t value);
uint16_t vlen_status(const VlenFile *file);

/* Every field of the map header, as listed in the layout above, from the
 * handle's working copy (the handle is not checked), for tools that show
 * them instead of reading the header by offset. */
typedef struct VlenHeaderFields {
  uint32_t magic;
  uint32_t highest;
  uint32_t free_number_head;
  uint32_t free_numbers;
  uint32_t store_end;
  int32_t heap_bytes;
  uint16_t status;
  uint16_t min_block;
  uint16_t max_block;
  uint16_t unit;
  uint32_t map_base;
  uint16_t user_header_size;
  uint32_t serial;
  int16_t openers;
  uint16_t exclusive;
  uint16_t lock_count;
} VlenHeaderFields;
void vlen_header_fields(const VlenFile *file, VlenHeaderFields *fields);
/* 1 when the first `size` bytes of a file hold a map file's magic number
 * (VLEN_MAGIC at VLEN_H_MAGIC), else 0. */
int16_t vlen_magic_matches(const void *bytes, uint32_t size);

/* Checks of a pair that only read: nothing is written, and the handle's
 * state stays as it was. Every finding goes to `report` with the file it
 * concerns (map_name or store_name, as given), the byte offset it points at
 * (-1: the file as a whole), its VLEN_FINDING_* code and a sentence. Walks
 * are bounded by what the files can hold, so a looped chain ends as a
 * finding. Blocks are held against the header's store_end.
 *
 * vlen_check_files: the header as a closed pair must hold it: status,
 * magic, the file sizes against store_end and highest, lock_count.
 * vlen_check: the structure: the freed-number chain, the delete heap lists
 * (freed images of their size, no block on two lists), heap_bytes, every
 * map entry against the store, every block claimed once and no store byte
 * claimed by nothing. A number given out that holds no data yet is sound
 * for the pair (vlen_new_record gives one out before vlen_write fills it)
 * and is reported as VLEN_FINDING_UNFILLED, so a caller that never leaves
 * one can hold it as a fault.
 *
 * Both return the number of findings, or -1 (code 439) for a handle this
 * module did not give out; vlen_check fills `counts` when it is not null. */
#define VLEN_FINDING_STATUS 1      /* not marked clean */
#define VLEN_FINDING_MAGIC 2       /* magic is not 310 */
#define VLEN_FINDING_STORE_SIZE 3  /* the store is shorter or longer than store_end */
#define VLEN_FINDING_MAP_SIZE 4    /* bytes after the map entry of highest */
#define VLEN_FINDING_LOCK_COUNT 5  /* more locks than the sharing table holds */
#define VLEN_FINDING_FREED_CHAIN 6 /* the freed-number chain or its count */
#define VLEN_FINDING_HEAP 7        /* a delete heap list */
#define VLEN_FINDING_HEAP_BYTES 8  /* heap_bytes against the lists */
#define VLEN_FINDING_ENTRY 9       /* a map entry that names no block of its own */
#define VLEN_FINDING_UNFILLED 10   /* a number given out without data */
#define VLEN_FINDING_OVERLAP 11    /* two claims on one stretch of the store */
#define VLEN_FINDING_GAP 12        /* store bytes nothing claims */
#define VLEN_FINDING_SIZE_WORD 13  /* a block without its size word */
#define VLEN_FINDING_UNREADABLE 14 /* a transfer failed */

typedef void (*VlenCheckFn)(void *context, const char *file, int64_t offset, int16_t code,
                            const char *text);

/* What vlen_check walked. */
typedef struct VlenCheckCounts {
  uint32_t live_records;      /* map entries with data */
  uint32_t unfilled_records;  /* numbers given out, no data yet */
  uint32_t freed_numbers;     /* numbers on the freed-number chain */
  uint32_t heap_blocks;       /* blocks on the delete heap lists */
  uint64_t heap_bytes_walked; /* their sizes added up */
} VlenCheckCounts;

int32_t vlen_check_files(VlenFile *file, const char *map_name, const char *store_name,
                         VlenCheckFn report, void *context);
int32_t vlen_check(VlenFile *file, const char *map_name, const char *store_name, VlenCheckFn report,
                   void *context, VlenCheckCounts *counts);

/* Block sizes before there is a pair.
 *
 * vlen_sizes_sound: 1 when min_block, max_block and unit are block sizes a
 * pair can have (as vlen_open holds a header to them), else 0.
 * vlen_create_length: for such sizes, the max_length from which vlen_create,
 * given this min_block and unit, makes exactly them (the smallest length
 * whose block is max_block); -1 for sizes that are not sound or whose
 * min_block a create does not take. */
int16_t vlen_sizes_sound(uint16_t min_block, uint16_t max_block, uint16_t unit);
/* The block a map entry length (data length + VLEN_SIZE_WORD) takes in a
 * pair of these sizes. */
uint32_t vlen_sizes_block(uint16_t min_block, uint16_t unit, uint32_t length);
int32_t vlen_create_length(uint16_t min_block, uint16_t max_block, uint16_t unit);

/* vlen_create_min_block: the smallest block vlen_create makes from these
 * arguments (a min_block below 11 taken as 11, a unit outside 1..1024 as
 * 10, the result rounded up to the unit); 0 for a min_block it refuses.
 * vlen_read_sizes: the block sizes one file of a pair carries, read through
 * the platform layer from the file at path as it is now, without opening a
 * pair: a map file (VLEN_SIZES_OF_MAP) in its header, which a create writes
 * last, so only behind the magic 310; a store (VLEN_SIZES_OF_STORE) in its
 * first 6 bytes. 1 with *sizes filled; 0 when the file holds none (it is
 * too short, or a map without the magic: a create stopped part way); -1
 * when the file cannot be opened or a read fails. Nothing in them is
 * checked: see vlen_sizes_sound. */
#define VLEN_SIZES_OF_MAP 0
#define VLEN_SIZES_OF_STORE 1

typedef struct VlenSizes {
  uint16_t min_block;
  uint16_t max_block;
  uint16_t unit;
} VlenSizes;

uint16_t vlen_create_min_block(uint16_t min_block, uint16_t unit);
int16_t vlen_read_sizes(const char *path, int16_t file, VlenSizes *sizes);

/* Looking into a pair that may be damaged, for tools that read back what
 * they can. Each reads the files as they are now (not the handle's copies of
 * map entries) and uses nothing they say before it is checked; what it finds
 * is its result, not a failure: only a handle this module did not give out
 * (code 439) or a bad argument (code 20) gives -1.
 *
 * vlen_inspect_entries: the record numbers 1..n whose map entries the map
 * file holds: highest, or fewer when the file ends before highest's entry.
 * vlen_inspect_entry: record n's map entry (n from 1) into *entry: 1, or 0
 * when it cannot be read (the read fails or comes short, or the entry lies
 * past the 32-bit offsets a transfer reaches).
 * vlen_inspect_block: the block a map entry with data names, held against
 * the store file as it is now, checked in the order of the VLEN_BLOCK_*
 * states; the first that applies is returned. *size_word (when not null)
 * gets the block's size word once it was read, else 0. A block is sound when
 * its size word is a block size of the pair no smaller than the entry's
 * length and the block lies inside the store; its data (length -
 * VLEN_SIZE_WORD bytes) is then read into data, which has room for size
 * bytes (too little is a bad argument). */
#define VLEN_BLOCK_SOUND 0
#define VLEN_BLOCK_SHORT_ENTRY 1     /* the entry's length leaves no room for the size word */
#define VLEN_BLOCK_OUTSIDE 2         /* before the first block, or no size word before the end */
#define VLEN_BLOCK_UNREADABLE 3      /* the size word cannot be read */
#define VLEN_BLOCK_NOT_A_SIZE 4      /* the size word is no block size of the pair */
#define VLEN_BLOCK_TOO_SMALL 5       /* the entry's length is more than the block's size */
#define VLEN_BLOCK_PAST_END 6        /* the block runs past the store's end */
#define VLEN_BLOCK_FREED 7           /* the block carries the freed image */
#define VLEN_BLOCK_DATA_UNREADABLE 8 /* the record's data cannot be read */

typedef struct VlenMapEntry {
  uint32_t link;   /* block offset, or the next freed number */
  uint16_t length; /* data length + VLEN_SIZE_WORD; 0 = no data */
} VlenMapEntry;

/* vlen_inspect_freed: the record numbers on the freed-number chain, as far
 * as it can be followed from free_number_head: marks[n] becomes 1 for each
 * (marks has `size` bytes, all set to 0 first; numbers from size up end the
 * walk, as do 0, a number above highest, a number met before and an entry
 * that cannot be read). The count marked, or -1. */
int64_t vlen_inspect_entries(VlenFile *file);
int16_t vlen_inspect_entry(VlenFile *file, uint32_t n, VlenMapEntry *entry);
int64_t vlen_inspect_freed(VlenFile *file, uint8_t *marks, uint32_t size);
int16_t vlen_inspect_block(VlenFile *file, const VlenMapEntry *entry, void *data, uint32_t size,
                           uint16_t *size_word);

/* vlen_inspect_heap: the delete heap lists, one for each block size from
 * min_block up by unit to max_block, in that order, into lists (room for
 * `room` of them); returns the number of block sizes, so a call with room 0
 * tells how many there are. Each list is followed from its head by the link
 * in each block's freed image and its blocks counted, ending in the first
 * of these states that applies; nothing else about a block is checked
 * (vlen_check does that). A sound list holds no more than
 * store_end / min_block + 1 blocks: one that reaches a block past that
 * loops or is damaged, and counting stops there. */
#define VLEN_HEAP_END 0             /* a link of 0 ends the list */
#define VLEN_HEAP_HEAD_UNREADABLE 1 /* the head cannot be read: no block is counted */
#define VLEN_HEAP_NO_END 2     /* more blocks than the bound: counted up to the first past it */
#define VLEN_HEAP_UNREADABLE 3 /* the image of the last block counted cannot be read */

typedef struct VlenHeapList {
  uint16_t size;   /* the block size of the list */
  int16_t state;   /* VLEN_HEAP_* */
  uint32_t blocks; /* blocks counted on it */
} VlenHeapList;

int32_t vlen_inspect_heap(VlenFile *file, VlenHeapList *lists, uint32_t room);

/* Reading a pair back after a crash or damage: the files as they are, to
 * their real ends, whatever the map header says. Nothing goes through
 * vlen_open, so a pair it refuses (a map shorter than highest needs, a
 * damaged header field, a store whose copy of the sizes disagrees) can still
 * be read; nothing is written.
 *
 * vlen_salvage_open opens N".mp" and N".st" for reading and settles the
 * fields a reader needs, each from the best evidence the files hold, setting
 * a VLEN_REBUILT_* bit for every one that differs from the map header:
 *   block sizes  the store's own first 6 bytes when they are sizes a pair
 *                can have, else the map header's (VLEN_REBUILT_STORE_SIZES
 *                when the store's differ from them);
 *   map_base     from the block sizes;
 *   user header  the size the caller knows (user_header_size, 0: the
 *                header's own when the store can hold it);
 *   entries      the map entries the map file holds up to its real end (a
 *                piece of an entry at the end is counted in cut_entry);
 *   store end    the store file's size.
 * 0, or -1: the map (432) or the store (433) cannot be opened or sized, no
 * block sizes can be had (441), or the store is too short for its header and
 * user header (442). vlen_salvage_close closes both (a pair never opened or
 * already closed is passed over).
 *
 * vlen_salvage_entry: record n's map entry (n from 1 to entries): 1, or 0
 * when it cannot be read; -1 for a bad argument (code 20).
 *
 * vlen_salvage_block judges the block a map entry with data names by the
 * format's rules, against the store's real end, and reads it into block
 * (room for max_block bytes): the size word at block[0], the record's data
 * (length - VLEN_SIZE_WORD bytes) at block[VLEN_SIZE_WORD]. It returns the
 * first VLEN_BLOCK_* state that applies, in the order SHORT_ENTRY, OUTSIDE,
 * UNREADABLE, FREED, NOT_A_SIZE, TOO_SMALL, WRONG_SIZE, PAST_END (the
 * record's bytes run past the store's end), DATA_UNREADABLE, PADDING, else
 * SOUND. A block is sound when its size word
 * is exactly the block size of the entry's length, it lies inside the store,
 * it is not freed and its padding is zeros. A block whose record bytes are
 * all in the store but whose padding runs past the store's end is sound,
 * with *cut (when not null) set to 1. -1 for a bad argument (code 20). */
#define VLEN_BLOCK_WRONG_SIZE 9 /* the size word is not the block size of the entry's length */
#define VLEN_BLOCK_PADDING 10   /* bytes after the record's data are not zero padding */

#define VLEN_REBUILT_MAGIC 0x0001    /* magic was not 310 */
#define VLEN_REBUILT_SIZES 0x0002    /* min_block, max_block, unit from the store's first bytes */
#define VLEN_REBUILT_MAP_BASE 0x0004 /* from the block sizes */
#define VLEN_REBUILT_USER_HEADER 0x0008 /* user_header_size from the caller */
#define VLEN_REBUILT_HIGHEST 0x0010     /* from the map file's size */
#define VLEN_REBUILT_STORE_END 0x0020   /* from the store file's size */
#define VLEN_REBUILT_STORE_SIZES 0x0040 /* the store's own copy of the sizes is gone: the map's */

typedef struct VlenSalvage {
  int32_t map_fd, store_fd; /* -1 when closed */
  uint64_t map_size;        /* the files' real sizes */
  uint64_t store_size;
  uint8_t header[VLEN_HEADER_SIZE]; /* the map header as read; zeros past the file's end */
  uint16_t min_block, max_block, unit, user_header_size;
  uint32_t map_base;
  uint32_t entries;   /* whole map entries up to the map file's end */
  uint16_t cut_entry; /* bytes of one more entry after them (0..5) */
  uint32_t highest;   /* as the header says */
  uint32_t store_end; /* as the header says */
  uint32_t serial;    /* the header's serial counter */
  uint32_t rebuilt;   /* VLEN_REBUILT_* */
} VlenSalvage;

/* vlen_salvage_user_header reads the store's user_header_size bytes of user
 * header into buffer: their count, or -1 when the read fails.
 *
 * vlen_salvage_unclaimed counts the record blocks that lie one after another
 * in the store from offset `from` up to `to` (a stretch no kept record
 * claims): each step reads a size word (or a freed image, whose first word
 * gives its block's size through the length it keeps) and a block that is
 * not freed is counted; past a word that is no block size, or a block past
 * `to`, it goes on as vlen_salvage_walk does without a judge. -1 when a
 * read fails.
 * vlen_salvage_unclaimed_each walks the same way and gives `found` (may be
 * NULL) the store offset of each block it counts, in ascending order.
 *
 * vlen_salvage_walk walks so too, and does not end at a place where no
 * block starts: it passes the bytes over to the first unit boundary from
 * which blocks can be read again, and gives `skipped` (may be NULL) each
 * such range [from, to). A block found so must read as a block (its size
 * word a block size, whole before `to`, or freed), pass `judge` (may be
 * NULL: every block passes; it gets the block's offset, its bytes and the
 * length they show, as vlen_salvage_orphan reads it; non-zero: it passes)
 * and end where `to` is or where another such block starts; and no blocks
 * may tile its bytes after its start up to its end (when two or more do,
 * the walk goes on at the first of them; when one does, neither is taken).
 * The walk reads each byte of the stretch about once. The count of record
 * blocks given to `found`, or -1 when a read fails (or a bad argument,
 * code 20).
 *
 * vlen_salvage_orphan reads the block at store offset `offset` that no map
 * entry names into block (room for max_block bytes) and judges it by the
 * format's rules: OUTSIDE, UNREADABLE, NOT_A_SIZE, PAST_END (the block does
 * not lie whole inside the store), DATA_UNREADABLE, FREED, else SOUND, with
 * *length the map entry length the block's bytes show: the size word and
 * the bytes after it up to and including the last non-zero one (at least
 * VLEN_SIZE_WORD; a record's own trailing zero bytes cannot be told from
 * padding, so they are not counted). -1 for a bad argument (code 20). */
typedef void (*VlenOffsetFn)(void *context, uint32_t offset);
typedef int16_t (*VlenJudgeFn)(void *context, uint32_t offset, const uint8_t *block,
                               uint16_t length);
typedef void (*VlenRangeFn)(void *context, uint32_t from, uint32_t to);
typedef struct VlenWalk {
  VlenOffsetFn found;
  VlenJudgeFn judge;
  VlenRangeFn skipped;
  void *context;
} VlenWalk;
int16_t vlen_salvage_open(const char *name, uint16_t user_header_size, VlenSalvage *pair);
int32_t vlen_salvage_user_header(const VlenSalvage *pair, void *buffer);
int32_t vlen_salvage_unclaimed(const VlenSalvage *pair, uint32_t from, uint32_t to);
int32_t vlen_salvage_unclaimed_each(const VlenSalvage *pair, uint32_t from, uint32_t to,
                                    VlenOffsetFn found, void *context);
int32_t vlen_salvage_walk(const VlenSalvage *pair, uint32_t from, uint32_t to,
                          const VlenWalk *walk);
int16_t vlen_salvage_orphan(const VlenSalvage *pair, uint32_t offset, uint8_t *block, uint32_t room,
                            uint16_t *length);
void vlen_salvage_close(VlenSalvage *pair);
int16_t vlen_salvage_entry(const VlenSalvage *pair, uint32_t n, VlenMapEntry *entry);
int16_t vlen_salvage_block(const VlenSalvage *pair, const VlenMapEntry *entry, uint8_t *block,
                           uint32_t room, int16_t *cut);

#ifdef __cplusplus
}
#endif

#endif
