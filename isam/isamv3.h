/* ISAM databases: one data file and up to ten B-tree indexes kept in step.
 *
 * A database named N is N".dt" (fixed-length records) or N".mp" + N".st"
 * (variable-length records), plus the index file N".nx" and, once keys were
 * added later, the pending index file N".nx$". N has at most 61 characters.
 *
 * Every stored record begins with a hidden 4-byte little-endian serial; the
 * user record follows. Record buffers carry the same 4 bytes in front of the
 * address the caller holds, so they must come from isam_alloc_record.
 *
 * KeySpec: 16-bit words in triples (offset, length, type) ended by a single
 * -1 where the next offset would stand. Type bits: 0x000F comparison (1 text
 * without case, 3 int16, 4 int32, 5 bytes without case, others the caller's
 * routine), 0x0020 continues the previous key, 0x0040 descending, 0x0080
 * duplicates allowed.
 *
 * Definition block, kept in the first 1024 bytes of the data file's user
 * header (16-bit little-endian words, zero after the last one):
 *
 *   word 0          key count K, 1..10
 *   per key         kind (type of its first triple without 0x20 and 0x10),
 *                   (offset, length) per segment, 0xFFFF
 *   after the keys  0xFFFF
 *
 * Every failure is recorded under "d:\isam\isamv3" and returns -1 (null for a
 * pointer); record operations return the user length of the record, or 0
 * when there is none (or, for adds and updates, on a duplicate key value). */
#ifndef ISAM_ISAMV3_H
#define ISAM_ISAMV3_H

#include <stddef.h>
#include <stdint.h>

#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "isam/vlen3.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ISAM_MAX_KEYS 10
#define ISAM_DEFINITION_SIZE 1024
#define ISAM_SERIAL_SIZE 4 /* the hidden serial in front of every stored record */
#define ISAM_NAME_SIZE 66
#define ISAM_MAX_NAME 61

/* Type bits of a KeySpec triple. */
#define ISAM_KEY_TYPE_MASK 0x000F
#define ISAM_KEY_SERIAL_FIRST 0x0010
#define ISAM_KEY_CONTINUES 0x0020
#define ISAM_KEY_DESCENDING 0x0040
#define ISAM_KEY_DUPLICATES 0x0080

/* Mode word bits of isam_open and isam_set_mode beside the files' own
 * (FLEN_MODE_*, VLEN_MODE_*): 0x0001 is stored with the mode and otherwise
 * not interpreted; with 0x0010 it makes isam_set_mode apply a mode to the data
 * file only. ISAM_MODE_STANDARD is the mode the engine opens its own files
 * with, and the one the converter uses. */
#define ISAM_MODE_PLAIN 0x0001
#define ISAM_MODE_DATA_ONLY 0x0010
#define ISAM_MODE_STANDARD (FLEN_MODE_OPEN | ISAM_MODE_PLAIN)

/* Bulk build, for a database that nobody reads or relies on until it is
 * finished (a rebuild or a load into a new name). Given to isam_open, with
 * the standard mode, for a database just made with isam_create_fixed or
 * isam_create_var that holds no records yet (any other is refused with code
 * 20): the files' writes are held in memory instead of going to the files at
 * once (record writes, map entries, header writes and the page pool's node
 * writes alike), and each isam_flush and isam_close writes them back in
 * ascending file order, each file's header last. Some are written back
 * earlier, in the same way, when the pages held pass a budget (24 MiB for the
 * index file, a few MiB for the data files). The finished database is byte
 * for byte the one the same calls make without the bit.
 *
 * What a crash costs: everything since the last flush, and the files of a
 * build stopped between two flushes are not marked clean (or not even
 * written). A bulk build is thrown away and run again after a crash, never
 * repaired. Nothing else may open the files until the build is closed. */
#define ISAM_MODE_BULK ISAM_FILE_MODE_BULK

/* Position status. */
#define ISAM_AT_END (-1)
#define ISAM_AT_START (-2)
#define ISAM_POSITIONED (-3)
#define ISAM_KEY_CHANGED (-4)

/* A key description: triples (offset, length, type) ended by -1. */
typedef const int16_t *KeySpec;

typedef struct IsamDb {
  char *db_name;                       /* copy of N */
  FlenFile *fixed_file;                /* N".dt", or null */
  VlenFile *var_file;                  /* N".mp"/N".st", or null */
  BtIndex *index_slots[ISAM_MAX_KEYS]; /* index of key k; N".nx" first, then N".nx$" */
  FlenFile *pending_file;              /* N".nx$", or null */
  int16_t image_length;                /* fixed: stored length; variable: min block */
  int16_t active_key;                  /* key whose order positioning follows */
  int16_t key_total;                   /* K */
  int16_t **key_table;                 /* per key: (offset, length) pairs ended by -1 */
  uint8_t *current_buffer;             /* user part of the handle's record buffer */
  int32_t current_address;             /* current record, 0 = none */
  int16_t record_state;                /* 2 read in full, 0 positioned only */
  int16_t position_status;             /* -1 .. -4 */
} IsamDb;

/* A browse page: consecutive entries of the active index. */
typedef struct IsamPage {
  int16_t scan_direction; /* 1 forwards, -1 backwards */
  int16_t capacity;       /* entries the page holds */
  int32_t *addresses;     /* capacity record addresses */
  int16_t key_size;       /* bytes of one key value, 0 before the first fetch */
  uint8_t **keys;         /* capacity pointers into key_block */
  uint8_t *key_block;     /* capacity x key_size bytes, owned by the page */
  int16_t filled;         /* entries filled by the last fetch */
  int32_t resume_address; /* 0 = start at an end; else continue after this record */
} IsamPage;

/* Called with the address of every record entered into an added index. */
typedef void (*IsamProgressFn)(int32_t address);

/* Definition and files. A fixed-length record of 1 to 4 user bytes is
 * stored in fewer bytes than the data file's freed-unit image: such records
 * are added, read and rewritten as any other, but isam_delete refuses them
 * (the data file's code 148). */
int16_t isam_create_fixed(const char *name, int16_t record_length, KeySpec description);
/* A variable-length database N: 0, or -1. fixed_length: the bytes every
 * record has at least, and the store's smallest block; every key must lie
 * in them (keys past it: 343; fixed_length below 1 or a negative max_length:
 * 20). max_length: the largest user record; the store's largest block is
 * max_length + 6 rounded up to the unit, and a record up to that block less
 * 6 bytes is taken (max_length 100, unit 10: up to 104 bytes; longer: 437 at
 * the add); a max_length + 6 above 30000 or below the smallest block gives
 * the store's default of 10000 instead (isam_record_room says what it is).
 * unit: the store's allocation unit, 1..1024 bytes (0 or above 1024: 10).
 * An existing N".nx" or N".mp": 10. */
int16_t isam_create_var(const char *name, KeySpec description, int16_t fixed_length,
                        int16_t max_length, int16_t unit);
int16_t isam_remove(const char *name);
int16_t isam_exists(const char *name);

/* Open handle and housekeeping.
 *
 * isam_open: the handle, or null: 11 no such database, 142 a .dt not
 * closed cleanly (a .mp so left opens read-only, code 435 recorded), 361 an
 * index out of step with the data; `isamtool recover` mends both.
 * isam_close: 0, or -1 when a file failed to close; the handle is gone
 * either way. Each close of a writable file counts its sharing field
 * `openers` down by one and nothing counts it up (`isamtool info` shows
 * "openers -2" after two such closes); it is no count of open handles.
 * isam_flush: 0, or -1. It writes what the handle holds (pooled index
 * pages, the header fields: serial counter, free lists, record counts) and
 * marks each file closed cleanly (status 42). Until then the files say 38:
 * a crash of the program loses the index entries and header changes since
 * the last flush or close, and the database is then refused (142, a .dt)
 * or opened read-only (435, a .mp) until `isamtool recover` rebuilds it
 * from its records. A flush hands the bytes to the operating system: they
 * survive the program's crash, not necessarily a power cut. */
IsamDb *isam_open(const char *name, uint16_t mode);
int16_t isam_close(IsamDb *db);
int16_t isam_flush(IsamDb *db);

/* For a database opened with ISAM_MODE_BULK: the bytes of pages its files
 * hold together before they write back, from now on, in place of the
 * budgets of ISAM_MODE_BULK; what a file holds above its part goes down at
 * once. A 32nd goes to the data file (the store, and half as much again
 * to the map), the rest to the index files, shared equally. A smaller budget
 * means more write-backs, never other bytes in the files. 0, or -1 when a
 * write-back it sets off fails (code 5) or db is null (20). Files not held
 * are left so. */
int16_t isam_bulk_budget(IsamDb *db, uint32_t bytes);
/* The mode given (0..0xFFFF), or -1. */
int32_t isam_set_mode(IsamDb *db, uint16_t mode);
/* Bytes that hold any one stored record of the database (its serial
 * included): the store's largest block, or the data file's stored length. */
int32_t isam_record_room(const IsamDb *db);
/* A zero-filled record buffer: the address of its user part, with 4 hidden
 * bytes for the serial in front. size counts user bytes. db may be null:
 * then exactly size bytes (0: null, code 6). A fixed-length db: its stored
 * record length (user length + 4), size ignored. A variable-length db: 0
 * gives room for its largest record (isam_record_room), else the larger of
 * size and its smallest block. Null without memory. Release it with
 * isam_free_record; a buffer outlives the handles it served. */
void *isam_alloc_record(IsamDb *db, uint16_t size);
int16_t isam_free_record(void *record);
int16_t isam_set_buffers(IsamDb *db, int16_t key, int16_t kind, int16_t count);
BtCompareFn isam_set_key_compare(BtCompareFn compare);
/* The last recorded failure as err_text gives it, then ": " and what its
 * code means (err_describe), e.g. "Error   11 (line  123, d:\isam\isamv3):
 * the database was not found: ..."; "no error is recorded" before any
 * failure. Static storage, valid until the next call. */
const char *isam_error_text(void);

/* Record changes. */
int32_t isam_add_fixed(IsamDb *db, void *record);
int32_t isam_add_var(IsamDb *db, void *record, int16_t length);
int32_t isam_update_fixed(IsamDb *db, void *record);
int32_t isam_update_var(IsamDb *db, void *record, int16_t length);
/* Deletes the current record: the one last read in full (a seek, find,
 * first/next/prev/last or goto with a buffer) or added or updated. 0, or
 * -1: 347 no current record, 348 the current record was only positioned
 * (read it with a buffer first). The handle is then positioned, not read,
 * on the record after it in the active key's order (the last record when
 * none follows; none when the database is now empty). */
int16_t isam_delete(IsamDb *db);

/* Positioning and reading. Modes of isam_seek: the names say what each
 * gives when the value is in the index; the table in isam/isamv3/seek.cpp
 * says what each gives when it is not. Plus ISAM_SEEK_POSITION_ONLY to
 * position without reading the record. isam_find is ISAM_SEEK_EQUAL,
 * isam_find_ge ISAM_SEEK_NOT_BELOW. */
#define ISAM_SEEK_BEFORE 1
#define ISAM_SEEK_AFTER 2
#define ISAM_SEEK_AT_OR_BEFORE 3
#define ISAM_SEEK_AT_OR_AFTER 4
#define ISAM_SEEK_EQUAL 5
#define ISAM_SEEK_INVERTED 6 /* the key with every byte inverted, not below */
#define ISAM_SEEK_NOT_BELOW 7
#define ISAM_SEEK_POSITION_ONLY 0x40
int32_t isam_seek(IsamDb *db, void *record, uint16_t mode);
/* The record whose active key (key 0 after open; isam_select_key changes
 * it) equals the key built from the fields of `record`, read into record:
 * its user length, 0 when there is none (no current record then), -1. The
 * other keys' fields of `record` are not looked at. */
int32_t isam_find(IsamDb *db, void *record);
int32_t isam_find_ge(IsamDb *db, void *record);
int32_t isam_first(IsamDb *db, void *record);
int32_t isam_next(IsamDb *db, void *record);
int32_t isam_prev(IsamDb *db, void *record);
int32_t isam_last(IsamDb *db, void *record);
int32_t isam_goto(IsamDb *db, int32_t address, void *record);
int16_t isam_select_key(IsamDb *db, int16_t key);
int16_t isam_status(IsamDb *db);
int32_t isam_position(IsamDb *db);
int16_t isam_record_length(IsamDb *db, int32_t address);
int32_t isam_record_count(IsamDb *db);
int32_t isam_key_address(IsamDb *db, int16_t key, const void *value);

/* Browse pages. A fetch continues after the entry it last stored, by that
 * entry's key (and serial), so the record may have been deleted or changed
 * in between. A scan_direction other than 1 starts as backwards does and
 * other than -1 steps as forwards does. */
IsamPage *isam_alloc_page(int16_t capacity);
void isam_free_page(IsamPage *page);
/* Fills the page with the next entries of the active key: the number
 * filled (0..capacity; 0 at the end or on an empty database), or -1. The
 * caller sets scan_direction (1 forwards, -1 backwards) before the first
 * fetch and resume_address to 0 to start at that end; each fetch leaves in
 * resume_address the last record it gave, so the next fetch goes on after
 * it. addresses[i] and keys[i] (key_size bytes each, without the serial)
 * hold entry i in ascending key order, also backwards; the records are not
 * read, and the handle is left positioned (not read) where the fetch
 * stopped: isam_goto reads one of them. */
int16_t isam_fetch_page(IsamDb *db, IsamPage *page);

/* Keys added to an existing database. */
int16_t isam_add_key(IsamDb *db, KeySpec description, int16_t into_main, IsamProgressFn progress);
int16_t isam_drop_pending_keys(IsamDb *db);

/* Inspection of a definition block, for tools that look into databases the
 * layer refuses to open (a data file not closed cleanly, indexes out of step
 * with the data, a damaged block). Nothing is opened or refused: the block
 * is read as isam_open reads it, and the first fault is placed and said.
 *
 * isam_inspect_definition reads at most `size` bytes of block (and never
 * more than the 1024 of a definition block). view->keys holds the keys read
 * in full before the first fault, key_count of them; problem is that fault
 * as a sentence and problem_at the byte offset in the block of the word
 * that shows it (-1 and "" when the block is sound; a key's segment lengths
 * must add up to 1..100 bytes, 1..96 with duplicates). It returns
 * key_count, or -1 when the block has a fault (or code 20 for a null view).
 * isam_inspect_segment: segment `segment` of a key read so. 0 or -1.
 * isam_inspect_build_key: the stored key of `key` for a record as the index
 * `ix` holds it: the record's serial first when the index is of kind 0x10,
 * then the segments in order, the whole cut or padded with zeros to the
 * index's key_length. `stored` is the record as stored (serial, then the
 * user record); bytes past its stored_size read as zeros. The key length,
 * or -1 when out_size is shorter. */
typedef struct IsamKeyView {
  uint16_t kind;            /* as stored: comparison type, 0x40, 0x80 */
  int16_t segments;         /* (offset, length) pairs */
  int32_t total;            /* segment lengths added up */
  int16_t first_word;       /* word index of its first pair in the block */
  int16_t index_key_length; /* the key_length its index slot stores */
} IsamKeyView;

typedef struct IsamDefinitionView {
  int16_t key_count;
  IsamKeyView keys[ISAM_MAX_KEYS];
  int32_t problem_at;
  char problem[160];
} IsamDefinitionView;

int16_t isam_inspect_definition(const void *block, uint32_t size, IsamDefinitionView *view);
int16_t isam_inspect_segment(const void *block, uint32_t size, const IsamKeyView *key,
                             int16_t segment, int16_t *offset, int16_t *length);
int32_t isam_inspect_build_key(const void *block, uint32_t size, const IsamKeyView *key,
                               const BtIndex *ix, const void *stored, uint32_t stored_size,
                               void *out, uint32_t out_size);

/* isam_definition_block: the definition block a create writes for
 * description, into block (ISAM_DEFINITION_SIZE bytes, cleared first): the
 * number of keys, or -1 when the description is refused (code 343; code 20
 * for a null argument). The count itself is not judged (a create refuses
 * one outside 1..10 with code 344). */
int16_t isam_definition_block(KeySpec description, void *block);

/* isam_slot_mismatch: how index slot ix differs from the index that key (as
 * isam_inspect_definition reads it) needs: a mask of ISAM_SLOT_* bits, 0 when
 * the slot holds that index. ISAM_SLOT_DIRECTION_WORD alone is a direction
 * word that reads as the key's direction without being -1 or 1; the
 * database layer opens such a slot, the check reports it. */
#define ISAM_SLOT_KEY_LENGTH 0x0001
#define ISAM_SLOT_DUPLICATES 0x0002
#define ISAM_SLOT_DIRECTION 0x0004
#define ISAM_SLOT_KIND 0x0008
#define ISAM_SLOT_DIRECTION_WORD 0x0010
uint16_t isam_slot_mismatch(const BtIndex *ix, const IsamKeyView *key);

/* A database opened for looking only: its data file, its definition block
 * and its index files, each opened with the read-only mode word (no header
 * is ever rewritten, not even at close), and none of them refused for what
 * isam_open refuses (a data file not closed cleanly, indexes out of step
 * with the data, a damaged definition block). The layer's rules say which
 * files belong: N".dt" makes it fixed-length, else N".mp"/N".st"; N".nx";
 * N".nx$" when the keys reach past the slots of N".nx".
 *
 * isam_inspect_open gives a handle whatever it finds (null only for a null
 * name or without memory): data_state and index_state say how far the
 * opening went, and the error record holds the failure of the open that
 * stopped it. The definition is read only when the data file is open;
 * user_header_failed when its user header cannot be read (definition then
 * read from nothing). isam_inspect_close closes what was opened: 0, or -1
 * when a close failed. */
#define ISAM_INSPECT_OPEN 0
#define ISAM_INSPECT_MISSING 1          /* no such file */
#define ISAM_INSPECT_UNOPENED 2         /* it exists but cannot be opened */
#define ISAM_INSPECT_NOT_ITS_KIND 3     /* a .dt that is no data file, a .nx that is one */
#define ISAM_INSPECT_PENDING_UNOPENED 4 /* N".nx" open, N".nx$" cannot be opened */
#define ISAM_INSPECT_FIXED 1
#define ISAM_INSPECT_VARIABLE 2

typedef struct IsamInspect {
  int16_t data_kind;      /* ISAM_INSPECT_FIXED or _VARIABLE; 0 = no data file */
  int16_t data_state;     /* ISAM_INSPECT_* */
  int16_t index_state;    /* ISAM_INSPECT_* */
  FlenFile *fixed_file;   /* N".dt", or null */
  VlenFile *var_file;     /* N".mp"/N".st", or null */
  FlenFile *index_file;   /* N".nx", or null */
  FlenFile *pending_file; /* N".nx$", or null */
  uint8_t *user_header;   /* user_header_size bytes as read, or null */
  uint32_t user_header_size;
  uint32_t user_header_at; /* its offset in its file (the .dt, or the .st) */
  int16_t user_header_failed;
  IsamDefinitionView definition;
} IsamInspect;

IsamInspect *isam_inspect_open(const char *name);
int16_t isam_inspect_close(IsamInspect *db);

/* Records of a data file opened on its own (read-only, as a database the
 * layer refuses is looked into): fixed (a .dt slot 0) or var (a map/store
 * pair), the other null.
 *
 * isam_inspect_record_slots: the addresses 1..n a record may have: fixed:
 * the units the header promises and the file holds; variable: highest.
 * isam_inspect_read: record `address` as stored (serial, then the user
 * record) into buffer; its length (for a variable-length record too long
 * for size: the length, nothing read), or -1 when it cannot be read; state
 * says which it is. */
#define ISAM_RECORD_LIVE 0     /* a record with data */
#define ISAM_RECORD_FREE 1     /* fixed: a unit carrying the deletion mark */
#define ISAM_RECORD_NO_DATA 2  /* variable: a number without data */
#define ISAM_RECORD_NO_ENTRY 3 /* variable: the map entry cannot be read */
#define ISAM_RECORD_DAMAGED 4  /* the data cannot be read */
uint32_t isam_inspect_record_slots(FlenFile *fixed, VlenFile *var);
/* isam_stored_serial: the hidden serial of a record as stored (size bytes
 * of it), 0 when it is shorter than the serial. */
uint32_t isam_stored_serial(const void *stored, uint32_t size);

int32_t isam_inspect_read(FlenFile *fixed, VlenFile *var, uint32_t address, uint8_t *buffer,
                          uint32_t size, int16_t *state);

/* Bytes as the sentences of the check show them: printable ASCII as it is,
 * backslash, double quote, newline, return and tab as \\ \" \n \r \t, any
 * other byte as \x and two lowercase hex digits. Writes at most out_size - 1
 * characters and a zero byte (nothing when out_size is 0) and returns the
 * length of the whole text, so 4 * size + 1 bytes always suffice. */
size_t isam_escape_bytes(const void *bytes, size_t size, char *out, size_t out_size);

/* Every live record of the data file once in every index given, under the
 * key built from it, and no entry for anything else. indexes[i] is "index
 * i" in the sentences: its slot, the name of the file holding it and its
 * key (from isam_inspect_definition over block); an index whose tree cannot
 * be walked to its end is passed over (the structural check says why). A
 * record that cannot be read keeps its entries. Every finding goes to
 * `report` with the file, the offset (the record's unit or map entry, or
 * the node holding the entry), an ISAM_FINDING_* code and a sentence; the
 * number of findings, or -1 (code 20). */
#define ISAM_FINDING_NO_ENTRY 1 /* a live record without an entry */
#define ISAM_FINDING_ENTRIES 2  /* more than one entry for a record */
#define ISAM_FINDING_KEY 3      /* an entry whose key the record does not give */
#define ISAM_FINDING_STRAY 4    /* an entry for no live record */

typedef struct IsamCheckIndex {
  BtIndex *ix;
  const char *file;
  const IsamKeyView *key;
} IsamCheckIndex;

typedef void (*IsamCheckFn)(void *context, const char *file, int64_t offset, int16_t code,
                            const char *text);

int32_t isam_check_entries(FlenFile *fixed, VlenFile *var, const char *data_name, const void *block,
                           uint32_t size, const IsamCheckIndex *indexes, int16_t count,
                           IsamCheckFn report, void *context);

#ifdef __cplusplus
}
#endif

#endif
