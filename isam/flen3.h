/* Fixed-length record files: paged files of equal-sized units.
 *
 * Two kinds of file share one format: the data file of a fixed-length
 * database (.dt: one header slot, a user header, then records numbered from 1)
 * and the index file (.nx, .nx$: several header slots, one per index, then
 * B-tree pages addressed by their byte offset).
 *
 * Header slot, 250 bytes, slot i at offset 250 * i (little-endian; fields
 * marked "slot 0" are file-wide and 0 in the other slots):
 *
 *   off size field             meaning
 *     0   4  magic             310 in slot 0
 *     4   4  header_area       slot 0: bytes of the header area
 *     8   4  slots_used        slot 0: index slots defined (data file 1)
 *    12   4  end_offset        slot 0: where the next appended unit goes
 *    16   2  user_header_size  data file: size of the user header
 *    18   2  status            slot 0: 42 clean, 38 changed since
 *    20   2  slot_count        slot 0: number of header slots
 *    22   2  reserved
 *    24   4  in_use            units of this slot in use
 *    28   4  free_count        units on this slot's free chain
 *    32   4  free_head         first unit of the free chain, 0 = empty
 *    36   4  key_count         index: entries in the tree
 *    40   4  root              index: root page address
 *    44   4  serial            data file: record serial; index: sequence counter
 *    48   2  duplicates        index: 1 duplicates allowed
 *    50   2  direction         index: 1 ascending, -1 descending
 *    52   2  key_length        index: stored key length
 *    54   2  kind              6 data file; index: key type | 0x10
 *    56   2  order             index: B-tree order m
 *    58   2  record_length     record length, or page size 2m(k+8)+6
 *    60   2  update_count      slot 0: bumped by every header and unit write
 *    62   2  reserved
 *    64   2  openers           sharing fields, read by the access-mode check
 *    66   2  exclusive
 *    68   2  lock_count
 *    70 180  locks             30 x (uint32 unit, uint16 held)
 *
 * File layout (S header slots, U user header bytes, L = record_length):
 *
 *   data file (kind 6)                   index file (any other kind)
 *   0    .. 249       header slot          0 .. S*250-1   S header slots
 *   250  .. 250+U-1   user header (U)      S*250 ..       pages of all indexes,
 *   250+U+(n-1)*L     record n, L bytes                   addressed by offset
 *
 * Freed unit (the whole record_length bytes):
 *
 *   off  size  content
 *     0     5  1B 64 65 6C 1B   (ESC "del" ESC)
 *     5     4  uint32 next unit of the slot's free chain, 0 = end
 *     9   L-9  zeros
 *
 * Every failure is recorded under "d:\isam\flen3" and returns -1 (null for a
 * handle). */
#ifndef ISAM_FLEN3_H
#define ISAM_FLEN3_H

#include <stdint.h>

#include "isam/open_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header slot layout. */
#define FLEN_SLOT_SIZE 250
#define FLEN_MAGIC 310
#define FLEN_STATUS_CLEAN 42
#define FLEN_STATUS_CHANGED 38
#define FLEN_KIND_DATA 6

#define FLEN_H_MAGIC 0
#define FLEN_H_HEADER_AREA 4
#define FLEN_H_SLOTS_USED 8
#define FLEN_H_END_OFFSET 12
#define FLEN_H_USER_HEADER_SIZE 16
#define FLEN_H_STATUS 18
#define FLEN_H_SLOT_COUNT 20
#define FLEN_H_IN_USE 24
#define FLEN_H_FREE_COUNT 28
#define FLEN_H_FREE_HEAD 32
#define FLEN_H_KEY_COUNT 36
#define FLEN_H_ROOT 40
#define FLEN_H_SERIAL 44
#define FLEN_H_DUPLICATES 48
#define FLEN_H_DIRECTION 50
#define FLEN_H_KEY_LENGTH 52
#define FLEN_H_KIND 54
#define FLEN_H_ORDER 56
#define FLEN_H_RECORD_LENGTH 58
#define FLEN_H_UPDATE_COUNT 60
#define FLEN_H_OPENERS 64
#define FLEN_H_EXCLUSIVE 66
#define FLEN_H_LOCK_COUNT 68
#define FLEN_H_LOCKS 70
#define FLEN_LOCK_ENTRIES 30
#define FLEN_LOCK_ENTRY_SIZE 6

/* Mode word bits (isam/open_mode.h). */
#define FLEN_MODE_READ_ONLY ISAM_FILE_MODE_READ_ONLY
#define FLEN_MODE_WRITE_THROUGH ISAM_FILE_MODE_WRITE_THROUGH
#define FLEN_MODE_WRITE_CLEAN ISAM_FILE_MODE_WRITE_CLEAN
#define FLEN_MODE_BULK ISAM_FILE_MODE_BULK
#define FLEN_MODE_OPEN ISAM_FILE_MODE_OPEN
#define FLEN_MODE_RECOVERY ISAM_FILE_MODE_RECOVERY

/* Codes of this module that the database layer records as well, for the
 * same conditions. */
#define FLEN_ERR_KEY_TOO_LONG 135 /* with its discriminator over 100 bytes */
#define FLEN_ERR_NOT_CLEAN 142    /* not closed cleanly: opened read-only */
#define FLEN_ERR_KEY_KIND_2 143   /* key kind 2 is refused */

/* Depth of a B-tree position, and the longest stored key. */
#define BT_MAX_DEPTH 10
#define BT_MAX_KEY 100

struct FlenFile;

/* One entry of a page pool. */
typedef struct FlenPoolEntry {
  uint32_t page;          /* address of the page held; 0 = empty */
  struct FlenFile *owner; /* slot handle the page belongs to */
  uint16_t stamp;         /* clock value of the last use */
  int16_t dirty;          /* 1 = buffer holds changes not yet written */
  uint8_t *buffer;        /* this entry's page buffer */
} FlenPoolEntry;

/* The handle of one slot of an open paged file. All slots of a file are one
 * array; slot i's handle follows slot 0's. For an index slot this is also the
 * B-tree's index handle (BtIndex). */
typedef struct FlenFile {
  uint8_t *header;          /* this slot's 250-byte piece of the header block */
  uint16_t counter;         /* slot 0: update_count last produced or seen */
  struct FlenFile *self;    /* the handle itself once the slot is opened */
  int32_t fd;               /* platform file handle, the same in every slot */
  struct FlenFile *primary; /* slot 0's handle */
  uint16_t mode;            /* mode word; only slot 0's is used */
  uint32_t header_bytes;    /* slot 0: size of the header area */

  /* B-tree state of an index slot. */
  int16_t depth;              /* valid entries in path; 0 = no position */
  int32_t path[BT_MAX_DEPTH]; /* node addresses from the root down */
  uint8_t *current_key;       /* key_length bytes: the key at the position */
  int16_t compared_length;    /* key bytes callers supply and receive */
  int16_t user_offset;        /* offset of the user part in a stored key */
  int16_t max_entries;        /* 2 * order */
  int16_t position_invalid;   /* set when a node was allocated for this index */

  FlenPoolEntry *pool; /* the slot's page pool */
  int16_t *pool_count; /* its entry count */
  int16_t pool_kind;   /* 1 private, 2 shared */

  /* slot 0: a change to the file failed part way (set by the B-tree, the
   * database layer or this module), so the file may not match its header
   * any more: it is never marked clean again while it stays open. */
  int16_t damaged;
} FlenFile;

/* Unit operations. */
int16_t flen_page_size(int16_t order, int16_t key_length);
uint32_t flen_record_count(FlenFile *file);
int32_t flen_write_user_header(FlenFile *file, const void *buffer);
int32_t flen_read_user_header(FlenFile *file, void *buffer);
int32_t flen_allocate(FlenFile *file);
int16_t flen_free(FlenFile *file, int32_t number);
int32_t flen_read(FlenFile *file, int32_t number, void *buffer);
int32_t flen_write(FlenFile *file, int32_t number, const void *buffer);
/* Before a change that reaches the file only later (a pooled page), or one
 * that must not reach it under a clean header: when the file on disk is
 * still marked clean, rewrites its header area with status 38 now, so that
 * no changed unit ever lies under a clean header. Nothing is written with
 * mode 0x0008 (the file stays marked clean), 0x0002 or 0x8000. 0, or -1 when
 * that header write fails (nothing is changed then). */
int16_t flen_mark_changed(FlenFile *file);
/* Units shorter than the 9-byte freed image (data records of 5 to 8 bytes)
 * cannot be freed: 0 when the units of this slot can be, else -1 with code
 * 148. flen_free makes the same check before it changes anything. */
int16_t flen_check_free(FlenFile *file);
/* Gives back the unit the last flen_allocate on this slot handed out, before
 * anything else changed the slot: freed as flen_free frees it, or, when the
 * unit is too short to be freed, taken off the end of the file again (such
 * units are never on a free chain, so it was appended). 0 or -1. */
int16_t flen_give_back(FlenFile *file, int32_t number);

/* Page pool. */
int16_t flen_set_buffers(FlenFile *file, int16_t kind, int16_t count);
uint8_t *flen_page_for_read(FlenFile *index, int32_t page);
uint8_t *flen_page_for_write(FlenFile *index, int32_t page);
int16_t flen_flush_pages(FlenFile *file);

/* Files. */
int16_t flen_create(const char *path, int16_t length, int16_t kind, int16_t user_header_size,
                    int16_t slots);
FlenFile *flen_open(const char *path, uint16_t mode);
int16_t flen_close(FlenFile *file);
/* flen_close for a caller that keeps no handle to try again (the database
 * layer's close): when the write-back fails, the file is given up all the
 * same (its handles freed and its file closed, nothing more written) and the
 * result is -1; flen_close would keep the file open then. Otherwise as
 * flen_close, call for call. */
int16_t flen_close_for_good(FlenFile *file);
int16_t flen_flush(FlenFile *file);
int16_t flen_add_index(FlenFile *file, int16_t key_length, int16_t key_kind);
/* The key length flen_add_index stores for a key of this length and kind:
 * kinds 3 and 4 (without flags) are as wide as their integer, 2 and 4 bytes,
 * whatever length is given; duplicates without flag 0x10 add the 4-byte
 * discriminator. */
int16_t flen_index_key_length(int16_t key_length, int16_t key_kind);
/* Takes the index slots from `keep` on out of an index file again (slot 0
 * given): their headers are cleared and slots_used becomes keep; the header
 * reaches the file with the next flush. The pages they hold are not
 * reclaimed. 0, or -1 (code 20 for a keep outside 1..slots_used, 21 on a
 * read-only file). */
int16_t flen_drop_slots(FlenFile *file, int16_t keep);

/* What slot 0 of an index file held before flen_add_index defined a slot,
 * so that a caller whose use of the new slot failed can take it out again. */
typedef struct FlenAddMark {
  uint8_t slot0[FLEN_SLOT_SIZE];
} FlenAddMark;
void flen_mark_before_add(const FlenFile *file, FlenAddMark *mark);
/* Takes slot `slot` (defined after the mark was taken) out of the index file
 * at path (slot 0 given) again: the file's buffered pages are written (each
 * page left over is tried again, up to 8 rounds; the pages the slot used lie
 * past the end the header goes back to), the slot is dropped as
 * flen_drop_slots drops it, slot 0's header goes back to the mark with the
 * update count kept, the header is written with the clean status and the
 * file is opened afresh with its mode, so no state of the removed slot
 * outlives the call. The fresh handle (the old one is closed), or null when
 * the slot cannot be dropped, the header not be written or the file not be
 * opened again: the old handle then stays open, after a failed write with
 * the header put back in memory for its next flush or close to write. */
FlenFile *flen_take_back_index(FlenFile *file, const char *path, int16_t slot,
                               const FlenAddMark *mark);

/* Header fields of a slot, as the open file holds them. */
uint16_t flen_kind(const FlenFile *file);
uint16_t flen_record_length(const FlenFile *file);
uint32_t flen_slots_used(const FlenFile *file);      /* slot 0 of an index file */
uint64_t flen_units_given_out(const FlenFile *file); /* data file: in_use + free_count */
uint32_t flen_free_head(const FlenFile *file);
int16_t flen_key_length(const FlenFile *file);
uint16_t flen_key_kind(const FlenFile *file);
int16_t flen_direction(const FlenFile *file);   /* the stored word: below 0 descending */
uint16_t flen_duplicates(const FlenFile *file); /* the stored word: 1 duplicates allowed */
/* Raises the serial counter in the header (it reaches the file with the
 * next header write) and returns its new value. */
uint32_t flen_next_serial(FlenFile *file);
/* The serial counter as the header holds it, and setting it (it reaches the
 * file with the next header write); the status word (FLEN_STATUS_CLEAN when
 * the slot was flushed or closed since its last change). */
uint32_t flen_serial_counter(const FlenFile *file);
void flen_set_serial_counter(FlenFile *file, uint32_t value);
uint16_t flen_status(const FlenFile *file);
/* Every field of a slot's header, as listed in the layout above. Tools show
 * them through this struct instead of reading the header by offset.
 * flen_header_fields: from the open slot's working copy (an open adjusts
 * some fields of its copy). flen_disk_header_fields: the slot's header as
 * the file holds it now, read through the platform layer: 0, or -1 when it
 * cannot be read in full (fields is then left as it was). Nothing is
 * recorded by either. */
typedef struct FlenHeaderFields {
  uint32_t magic;
  uint32_t header_area;
  uint32_t slots_used;
  uint32_t end_offset;
  uint16_t user_header_size;
  uint16_t status;
  uint16_t slot_count;
  uint32_t in_use;
  uint32_t free_count;
  uint32_t free_head;
  uint32_t key_count;
  uint32_t root;
  uint32_t serial;
  uint16_t duplicates;
  int16_t direction;
  uint16_t key_length;
  uint16_t kind;
  uint16_t order;
  uint16_t record_length;
  uint16_t update_count;
  int16_t openers;
  uint16_t exclusive;
  uint16_t lock_count;
} FlenHeaderFields;
/* 1 when the first `size` bytes of a file hold the magic number of a
 * paged file (FLEN_MAGIC at FLEN_H_MAGIC), else 0: for tools that tell a
 * file of another kind from a damaged one. */
int16_t flen_magic_matches(const void *bytes, uint32_t size);
void flen_header_fields(const FlenFile *file, FlenHeaderFields *fields);
int16_t flen_disk_header_fields(const FlenFile *file, FlenHeaderFields *fields);
/* Byte offset of unit `number` of an open slot: record number from 1 in a
 * data file, a page address (the offset itself) in an index file; -1 when
 * the number names no unit (a record number below 1, a page address inside
 * the header area, a unit reaching past 4 GiB) or the slot is not open.
 * Nothing is recorded. */
int64_t flen_unit_offset(const FlenFile *file, int32_t number);

/* Checks of a paged file that only read. Every finding goes to `report` with
 * the name given, the byte offset it points at, its FLEN_FINDING_* code and
 * a sentence; the header is read as the file holds it. Both take slot 0 and
 * return the number of findings, or -1 (code 20) for a handle that is not
 * slot 0 of an open file of their kind.
 *
 * flen_check_data: a data file: the header (status, magic, geometry, the
 * file's size against end_offset, lock_count), the free chain (no loop,
 * every unit on it marked, every marked unit on it, free_count), every
 * record's serial against the file's counter, in_use against the records.
 * flen_check_index_file: the file-wide header fields of an index file and
 * its size against end_offset; with FLEN_CHECK_TAIL_UNUSED, bytes past
 * end_offset are not a finding (pages of a slot no index uses, which the
 * next page the file takes is written over). */
#define FLEN_FINDING_STATUS 1     /* not marked clean */
#define FLEN_FINDING_HEADER 2     /* a header field no file of its kind has */
#define FLEN_FINDING_FILE_SIZE 3  /* the file's size against end_offset */
#define FLEN_FINDING_LOCK_COUNT 4 /* more locks than the sharing table holds */
#define FLEN_FINDING_FREE_CHAIN 5 /* the free chain, its count or a marked unit */
#define FLEN_FINDING_RECORD 6     /* a record's serial above the counter */
#define FLEN_FINDING_IN_USE 7     /* in_use against the records */
#define FLEN_FINDING_UNREADABLE 8 /* a transfer failed */

#define FLEN_CHECK_TAIL_UNUSED 0x0001

typedef void (*FlenCheckFn)(void *context, const char *file, int64_t offset, int16_t code,
                            const char *text);

int32_t flen_check_data(FlenFile *file, const char *name, FlenCheckFn report, void *context);
/* The records 1..n of a data file (slot 0 given) that its header promises
 * (flen_units_promised, by end_offset) and, for flen_units_held, that the
 * file holds in full; 0 for any other handle. */
uint32_t flen_units_promised(const FlenFile *file);
uint32_t flen_units_held(FlenFile *file);
int32_t flen_check_index_file(FlenFile *file, const char *name, uint16_t flags, FlenCheckFn report,
                              void *context);

/* Reading a data file back after a crash or damage: the file as it is, unit
 * by unit to its real end, whatever its header says. Nothing goes through
 * flen_open, so a file it refuses (a damaged header field) can still be read;
 * nothing is written.
 *
 * flen_salvage_open opens the data file at path for reading and settles what
 * a reader needs, setting a FLEN_REBUILT_* bit for every field that differs
 * from the header:
 *   user header    the size the caller knows (user_header_size; 0: the
 *                  header's own);
 *   record_length  the header's when the header's own counts bear it out
 *                  (end_offset = first + (in_use + free_count) x length);
 *                  else the length those counts give when it divides the
 *                  bytes of the file's units; else the header's when it
 *                  leaves room for a serial;
 *   units          the whole units up to the file's end (a piece of one more
 *                  is counted in cut_unit).
 * 0, or -1: the file cannot be opened or sized (code 8), it is too short for
 * its header and user header (137), or no record length can be had (144).
 * flen_salvage_open_as does the same with the record length given (stored
 * bytes per unit, serial included; more than 4), for a header that cannot
 * give one: FLEN_REBUILT_RECORD_LENGTH when it differs from the header's.
 * flen_salvage_close closes it (passed over when closed already).
 *
 * flen_salvage_unit reads unit n (1..units) into unit (record_length bytes)
 * and says what it holds: a FLEN_UNIT_* state; -1 for a bad argument. */
#define FLEN_UNIT_RECORD 0     /* a record */
#define FLEN_UNIT_FREED 1      /* carries the deletion mark */
#define FLEN_UNIT_ZEROS 2      /* all zeros: never written */
#define FLEN_UNIT_UNREADABLE 3 /* the read failed or came short */

#define FLEN_REBUILT_MAGIC 0x0001         /* magic was not 310 */
#define FLEN_REBUILT_KIND 0x0002          /* kind was not 6 */
#define FLEN_REBUILT_SLOTS 0x0004         /* header_area, slots_used, slot_count not 250, 1, 1 */
#define FLEN_REBUILT_USER_HEADER 0x0008   /* user_header_size from the caller */
#define FLEN_REBUILT_RECORD_LENGTH 0x0010 /* from end_offset and the unit counts */
#define FLEN_REBUILT_END_OFFSET 0x0020    /* the file holds other units than end_offset says */

typedef struct FlenSalvage {
  int32_t fd;                     /* -1 when closed */
  uint64_t size;                  /* the file's real size */
  uint8_t header[FLEN_SLOT_SIZE]; /* slot 0 as read */
  uint16_t record_length;         /* stored bytes per unit, serial included */
  uint16_t user_header_size;
  uint32_t first;    /* offset of unit 1 */
  uint32_t units;    /* whole units up to the file's end */
  uint16_t cut_unit; /* bytes of one more unit after them */
  uint32_t serial;   /* the header's serial counter */
  uint32_t rebuilt;  /* FLEN_REBUILT_* */
} FlenSalvage;

/* flen_salvage_user_header reads the user_header_size bytes of user header
 * into buffer: their count, or -1 when the read fails. */
int16_t flen_salvage_open(const char *path, uint16_t user_header_size, FlenSalvage *file);
int16_t flen_salvage_open_as(const char *path, uint16_t user_header_size, uint16_t record_length,
                             FlenSalvage *file);
int32_t flen_salvage_user_header(const FlenSalvage *file, void *buffer);
void flen_salvage_close(FlenSalvage *file);
int16_t flen_salvage_unit(const FlenSalvage *file, uint32_t n, void *unit);

#ifdef __cplusplus
}
#endif

#endif
