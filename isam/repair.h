/* Repair: the whole check of a database, its recovery into a sound database
 * again, and the building of a database from records, for any program that
 * embeds the engine.
 *
 * A database is named as the database layer names it (N, for N".dt" or
 * N".mp" + N".st", N".nx" and possibly N".nx$"); one of its file names is
 * taken for N as well.
 *
 * Structs a caller passes or receives begin with `size`: the caller sets it
 * to sizeof the struct it was built with, and the library reads or fills no
 * more than that, so the structs can grow at their end. Reserved fields are
 * zero. Strings handed to callbacks live only for the call. `message`
 * buffers (may be NULL) receive a sentence on failure, cut to fit and always
 * zero-terminated. A call that runs out of memory inside returns its
 * failure value (-1, NULL, REPAIR_LOST, an empty line).
 *
 * The check only reads. Recover and build write new files under a temporary
 * name (N"~") and put them in place by renames only; the database given is
 * never changed before the new one has passed the whole check. */
#ifndef ISAM_REPAIR_H
#define ISAM_REPAIR_H

#include <stdint.h>

#include "isam/isamv3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a database name (at most 61 characters, isamv3.h) with an
 * extension, in the structs below. */
#define REPAIR_NAME_SIZE 96

/* ---------------------------------------------------------------- check */

/* The module whose rule a finding breaks; the code is that module's
 * FLEN_FINDING_*, BT_FINDING_*, VLEN_FINDING_*, ISAM_FINDING_* or, for the
 * rules only a whole database shows, REPAIR_FINDING_*. */
#define REPAIR_MODULE_FLEN3 1
#define REPAIR_MODULE_BTREEV33 2
#define REPAIR_MODULE_VLEN3 3
#define REPAIR_MODULE_ISAMV3 4
#define REPAIR_MODULE_REPAIR 5

#define REPAIR_FINDING_USER_HEADER 1 /* the user header cannot be read, or is not 1024 bytes */
#define REPAIR_FINDING_DEFINITION 2  /* a fault of the definition block, a segment past a record */
#define REPAIR_FINDING_INDEX_FILE 3  /* an index file missing, unopened or not an index file */
#define REPAIR_FINDING_SLOTS 4       /* fewer indexes defined than the keys need */
#define REPAIR_FINDING_SLOT_SHAPE 5  /* an index slot's key_length, duplicates, direction, kind */
#define REPAIR_FINDING_KEY_COUNT 6   /* an index's key_count against the live records */
#define REPAIR_FINDING_WALK 7        /* an index walk stopped at a node it could not use */

typedef struct RepairFinding {
  uint32_t size;
  int16_t module;   /* REPAIR_MODULE_* */
  int16_t code;     /* the module's finding code */
  const char *file; /* the file as named on disk */
  int64_t offset;   /* byte offset in it; -1: the file as a whole */
  const char *text; /* the sentence */
} RepairFinding;

typedef void (*RepairFindingFn)(void *context, const RepairFinding *finding);

/* "flen3", "btreev33", "vlen3", "isamv3", "repair"; "" for another tag. */
const char *repair_module_name(int16_t module);

/* What the check found, told by the findings' codes:
 *   SOUND     nothing;
 *   UNCLEAN   only a file's status saying it was changed and not flushed
 *             or closed since (FLEN_FINDING_STATUS, VLEN_FINDING_STATUS):
 *             the rest of the database is sound;
 *   DAMAGED   anything else;
 *   UNOPENED  the database cannot be opened for the check (the message
 *             says why; error_code is the engine's error_status.code then,
 *             0 when the refusal is not the engine's, e.g. a name that
 *             matches two files). */
#define REPAIR_SOUND 0
#define REPAIR_UNCLEAN 1
#define REPAIR_DAMAGED 2
#define REPAIR_UNOPENED 3

typedef struct RepairCheckOptions {
  uint32_t size;
  uint32_t max_findings;      /* delivered at most (the rest still counted); 0: all */
  RepairFindingFn on_finding; /* may be NULL */
  void *context;
  char *message; /* why the database cannot be opened */
  uint32_t message_size;
  uint32_t reserved[5];
} RepairCheckOptions;

typedef struct RepairSummary {
  uint32_t size;
  int16_t verdict;             /* REPAIR_SOUND .. REPAIR_UNOPENED */
  int16_t error_code;          /* REPAIR_UNOPENED: the engine's code, or 0 */
  uint32_t findings;           /* every finding, counted */
  uint32_t delivered;          /* those passed to on_finding */
  char name[REPAIR_NAME_SIZE]; /* the database, without the extension it was named by */
  uint32_t reserved[4];
} RepairSummary;

/* Checks database `name` in full: the data file (flen3, or vlen3), the
 * definition block and the index slots against it, every index file and
 * index (flen3, btreev33), every live record in every index (isamv3).
 * Findings arrive in that order. Returns the verdict (also in *summary), or
 * -1 when an argument is missing or a size is too small. options may be
 * NULL (no findings delivered). */
int16_t repair_check(const char *name, const RepairCheckOptions *options, RepairSummary *summary);

/* -------------------------------------------------------------- recover */

/* The outcome of a record of the damaged database. */
#define REPAIR_KEPT 0
#define REPAIR_LOST 1 /* cannot be read, or refused by the new database */
#define REPAIR_CLASH                                                              \
  2                     /* its key value is held by a record kept before it in an \
                           index without duplicates: written to the clash file */
#define REPAIR_FAILED 3 /* repair_build_put: the new database's files failed */

typedef struct RepairRecord {
  uint32_t size;
  int16_t outcome; /* REPAIR_KEPT, REPAIR_LOST, REPAIR_CLASH */
  int16_t reserved0;
  uint32_t number;    /* its record number in the damaged database; 0 (lost
                         only): a stretch of the store that holds no block
                         that can be read, which the reason names by its
                         offsets */
  uint32_t serial;    /* its serial (in the new database when kept); 0 unknown */
  const char *reason; /* why it was lost or not kept; "" when kept, but for
                         a record brought back from a block no map entry
                         names: how it was found, and whether its number is
                         new or its own (which a unique index gives its key
                         when that number's map entry is damaged or gone) */
} RepairRecord;

typedef void (*RepairRecordFn)(void *context, const RepairRecord *record);

/* Phases of the work, for progress. */
#define REPAIR_PHASE_READING 1 /* record numbers of the damaged database looked at */
#define REPAIR_PHASE_WRITING 2 /* records written into the new database */
typedef void (*RepairProgressFn)(void *context, int16_t phase, uint64_t done, uint64_t total);

typedef void (*RepairTextFn)(void *context, const char *text);

typedef struct RepairRecoverOptions {
  uint32_t size;
  int16_t force;                /* 1: replace backups, a clash file, a temporary set left over */
  int16_t write_through;        /* 1: build without the bulk build (the same files, slower) */
  const char *into;             /* NULL or "": in place */
  RepairRecordFn on_record;     /* each record, lost ones first, then the
                                   clashes, then the kept ones */
  RepairProgressFn on_progress; /* may be NULL, as may the others */
  RepairTextFn on_note;         /* serials given anew, index orders that differ */
  RepairTextFn on_backup;       /* in place: each name an original file is kept under */
  void *context;                /* passed to every callback */
  char *message;
  uint32_t message_size;
  uint32_t reserved[5];
  RepairTextFn on_rebuilt; /* each header field taken from elsewhere, with what from */
  /* NULL or "": when the definition block of name is missing or cannot be
   * used, it is rebuilt from the index files (each slot gives a key's
   * length and kind, the entries matched against their records its
   * offsets); else the name of another database of the same layout whose
   * definition block is taken instead, checked against name's index files
   * and records where they can be read. */
  const char *definition_from;
} RepairRecoverOptions;

typedef struct RepairRecoverResult {
  uint32_t size;
  uint32_t kept;
  uint32_t lost; /* records lost: each record told lost counts one, but for
                    a number whose record is most likely one brought back
                    under a new number (its reason says so), which is counted
                    as kept only; a stretch of the store told lost counts
                    one (at least one record was there) */
  uint32_t clashes;
  char name[REPAIR_NAME_SIZE];       /* the database recovered from */
  char target[REPAIR_NAME_SIZE];     /* the database written (name, or into) */
  char clash_file[REPAIR_NAME_SIZE]; /* target".clash.json" */
  uint32_t brought_back;             /* of the kept: from blocks no map entry names */
  uint32_t definition_rebuilt;       /* 1: the definition block was rebuilt or taken from
                                        definition_from (on_rebuilt says from what); with
                                        -1: 2 when it is what could not be had */
  uint32_t reserved[2];
} RepairRecoverResult;

/* Reads every record the data file of `name` still holds (the indexes are
 * consulted only for a definition block that must be rebuilt, see
 * definition_from, and to settle two map entries naming one block), builds
 * a new database of the same make from them under
 * target"~", checks it in full, writes the records refused for a clashing
 * key to target".clash.json" (in the form a load reads: a definition line,
 * then a record line each) and puts the new database in place:
 *   in place  N's files become N".dt.bak" and so on, the new files take
 *             their names; a rename that fails puts back what had moved;
 *   into M    the new files take M's names (M must have no files); N is
 *             not touched.
 * The new database is built with the bulk build (ISAM_MODE_BULK, its held
 * pages within 16 MiB; isamv3.h): nobody sees it before it has passed the
 * check, and a crash on the way costs only the rerun (the half-built files
 * under target"~" are thrown away; a rerun with force replaces them).
 * Record outcomes, notes and backups are delivered once the new database is
 * in place. Returns 0 when every record was kept, 1 when some were lost,
 * went to the clash file, were brought back from blocks no map entry
 * names (under new numbers, their lengths read from their bytes) or the
 * definition block was rebuilt, -1 when nothing was put in place
 * (the message says why, and whether the new database is left under its temporary name). */
int16_t repair_recover(const char *name, const RepairRecoverOptions *options,
                       RepairRecoverResult *result);

/* ---------------------------------------------------- building a database */

#define REPAIR_FIXED 1
#define REPAIR_VARIABLE 2
#define REPAIR_MAX_KEYS 10
#define REPAIR_MAX_SEGMENTS 100

typedef struct RepairKey {
  uint16_t kind;          /* type word: comparison, 0x40 descending, 0x80 duplicates */
  uint16_t segment_count; /* 1 .. REPAIR_MAX_SEGMENTS */
  uint16_t segments[REPAIR_MAX_SEGMENTS][2]; /* offset, length */
} RepairKey;

/* What a database is made of, apart from its records. */
typedef struct RepairShape {
  uint32_t size;
  int16_t data;           /* REPAIR_FIXED, REPAIR_VARIABLE */
  uint16_t record_length; /* fixed: user bytes per record */
  uint16_t min_block;     /* variable: the store's block sizes */
  uint16_t max_block;
  uint16_t unit;
  uint16_t key_count;               /* 1 .. REPAIR_MAX_KEYS */
  uint16_t orders[REPAIR_MAX_KEYS]; /* per key; 0: the engine's choice */
  uint16_t order_count;             /* orders given (at most key_count) */
  uint16_t reserved0;
  RepairKey keys[REPAIR_MAX_KEYS];
  uint32_t reserved[4];
} RepairShape;

/* The make of database `name`, from its own files (an order is taken from an
 * index slot only when it fits its key). 0, or -1 with the message. */
int16_t repair_shape_of(const char *name, RepairShape *shape, char *message, uint32_t message_size);

/* 0 when a database of this make can be created; -1 with the message. */
int16_t repair_shape_check(const RepairShape *shape, char *message, uint32_t message_size);

/* The lines of a record file, what a load reads (without a line end): the
 * definition line of a make, and a record line with its number, serial,
 * length and bytes in hex. They return the line's length; out (may be NULL)
 * gets as much as fits, zero-terminated. A shape that is not sound gives an
 * empty line. */
uint32_t repair_definition_line(const RepairShape *shape, char *out, uint32_t out_size);
uint32_t repair_record_line(uint32_t number, uint32_t serial, const uint8_t *user, uint32_t length,
                            char *out, uint32_t out_size);

typedef struct RepairBuild RepairBuild;

/* Creates the empty database `name` of this make (its first index with the
 * first order given; the others take the engine's rule) and opens it for
 * filling with the bulk build, as recover does: its files are complete only
 * once repair_build_finish has closed them, and a build cut short is thrown
 * away. `name` must have no files. NULL with the message. */
RepairBuild *repair_build_begin(const char *name, const RepairShape *shape, char *message,
                                uint32_t message_size);

/* The memory a build holds its writes in (ISAM_MODE_BULK's pages, all its
 * files together) unless repair_build_hold says otherwise. */
#define REPAIR_BUILD_HELD (16u << 20)

/* Sets the memory the build's held writes take, from now on, in place of
 * REPAIR_BUILD_HELD (a caller that holds less of its own may give the
 * build more); the files stay byte for byte the same. 0, or -1 when a
 * write-back it sets off fails (the build is then to be abandoned). */
int16_t repair_build_hold(RepairBuild *build, uint32_t bytes);

/* Adds one record under its number (0: the next) and serial (1 and above).
 * Records come in ascending number; a number passed over stays free, as a
 * deleted record's would. Returns REPAIR_KEPT, REPAIR_CLASH (a key value
 * already held in an index without duplicates) or REPAIR_LOST (refused for
 * what the record is), with the reason; the database stays usable for the
 * next record. REPAIR_FAILED: the new database's files failed (the reason
 * names the kind of call); nothing more can go in, and the build is to be
 * abandoned. */
int16_t repair_build_put(RepairBuild *build, uint32_t number, uint32_t serial, const uint8_t *user,
                         uint32_t length, char *reason, uint32_t reason_size);

/* Gives the numbers passed over back, sets the serial counter to at least
 * serial_floor, closes and checks the database in full. on_note (may be
 * NULL) gets each index whose order differs from the one asked for. 0: the
 * database is built, sound and its files synced to disk; -1: its files are
 * deleted again, with the message. `build` is freed either way. While a
 * create rule of the platform layer is set (plat_create_new_like) around
 * repair_build_begin, the new files take their attributes from it. */
int16_t repair_build_finish(RepairBuild *build, uint32_t serial_floor, RepairTextFn on_note,
                            void *context, char *message, uint32_t message_size);

/* Stops a build and deletes its files. */
void repair_build_abandon(RepairBuild *build);

/* Gives each record without a sound serial (0, or one an earlier record
 * holds) a new one above the highest of them and `counter`; on_note (may be
 * NULL) gets a sentence for each, naming the record by numbers[i] (numbers
 * may be NULL when on_note is). Memory: 4 bytes and a bit a record. */
void repair_settle_serials(const uint32_t *numbers, uint32_t *serials, uint32_t count,
                           uint32_t counter, RepairTextFn on_note, void *context);

/* ------------------------------------------------- looking into a database */

/* A database opened for looking only, the view the check and recover read
 * it through, for a program that shows what a database holds: every file
 * read-only, so no header is ever rewritten, not even at close, and nothing
 * refused that an open for use refuses (a data file not closed cleanly,
 * indexes out of step with the data, a damaged definition block). Texts
 * the view gives live until repair_view_close. */
typedef struct RepairView RepairView;

/* How far the open got (repair_view_state). */
#define REPAIR_VIEW_OPEN 0 /* the data file is open; see repair_view_index_state */
#define REPAIR_VIEW_NAMES                                                          \
  1                            /* a name of the database matches two files, or its \
                                  folder cannot be listed (the message says which) */
#define REPAIR_VIEW_UNOPENED 2 /* the data file (or pair) cannot be opened */
#define REPAIR_VIEW_NOT_DATA 3 /* N".dt" is a file of another kind */
#define REPAIR_VIEW_MISSING 4  /* neither N".dt" nor N".st" exists */

/* The files of a database (repair_view_file). */
#define REPAIR_FILE_DATA 0    /* N".dt", or the map file N".mp" */
#define REPAIR_FILE_STORE 1   /* N".st"; "" for fixed-length records */
#define REPAIR_FILE_INDEX 2   /* N".nx" */
#define REPAIR_FILE_PENDING 3 /* N".nx$" */

/* A failure the engine recorded while the view was opened, kept as it was
 * then (repair_view_failure). */
typedef struct RepairViewFailure {
  uint32_t size;
  int16_t code;          /* the engine's error_status.code; 0: none recorded */
  int16_t routine;       /* error_status.routine */
  const char *sentence;  /* what the code means (err_describe); "" when it has none */
  const char *reference; /* "(engine error C in routine R)" (err_reference); "" for none */
} RepairViewFailure;

#define REPAIR_VIEW_DATA_FAILURE 0  /* state REPAIR_VIEW_UNOPENED */
#define REPAIR_VIEW_INDEX_FAILURE 1 /* index state ISAM_INSPECT_UNOPENED or _PENDING_UNOPENED */

/* Opens database `name` (N, or one of its file names) for looking. Returns
 * the view whatever its state (NULL only without memory or a name); the
 * records can be read when the state is REPAIR_VIEW_OPEN. */
RepairView *repair_view_open(const char *name);
void repair_view_close(RepairView *view);

int16_t repair_view_state(const RepairView *view);
/* The sentence for a state other than REPAIR_VIEW_OPEN ("" then): which
 * file, what is wrong, and the engine's failure where it has one. */
const char *repair_view_message(const RepairView *view);
/* 0 with the failure (code 0 when none was recorded), -1 for an unknown
 * `which` or a size too small. */
int16_t repair_view_failure(const RepairView *view, int16_t which, RepairViewFailure *out);

/* The database, without the extension it was named by. */
const char *repair_view_name(const RepairView *view);
/* REPAIR_FIXED, REPAIR_VARIABLE; 0 when no data file was opened. */
int16_t repair_view_kind(const RepairView *view);
/* A file's path as found on disk (as named when it is missing); "" for
 * none (REPAIR_FILE_STORE of fixed-length records, an unknown `which`). */
const char *repair_view_file(const RepairView *view, int16_t which);
/* The inspection handle the view reads through: its file handles, for the
 * header fields of flen3.h and vlen3.h (null where a file did not open;
 * with REPAIR_VIEW_NOT_DATA, fixed_file is the file of another kind). NULL
 * when the open stopped before it (REPAIR_VIEW_NAMES). */
const IsamInspect *repair_view_engine(const RepairView *view);

/* Fixed-length records: the bytes every stored record has; variable-length:
 * the most one can have (the largest block). The serial included. */
uint32_t repair_view_record_length(const RepairView *view);
/* Record addresses run 1 .. this: fixed, the units the file holds in full;
 * variable, the highest number given out. */
uint32_t repair_view_record_slots(const RepairView *view);
/* Record `address` as stored (serial, then the user record) into buffer
 * (size bytes, repair_view_record_length is enough): its length, or -1;
 * *state is ISAM_RECORD_* (isamv3.h) and, for ISAM_RECORD_NO_ENTRY and
 * ISAM_RECORD_DAMAGED, message says why. */
int32_t repair_view_read(const RepairView *view, uint32_t address, uint8_t *buffer, uint32_t size,
                         int16_t *state, char *message, uint32_t message_size);

/* The keys the definition block describes, as far as it can be read. */
uint16_t repair_view_key_count(const RepairView *view);
/* Key k's type word and segments: 0, or -1 when there is no key k. */
int16_t repair_view_key(const RepairView *view, uint16_t k, RepairKey *key);
/* "" for a sound definition block; else its first fault, with the byte
 * offset of the word that shows it (from the block's start) in *at (may be
 * NULL). */
const char *repair_view_definition_problem(const RepairView *view, uint32_t *at);
/* "" when the user header was read; else why it could not be. */
const char *repair_view_user_header_problem(const RepairView *view);

/* How far the index files got: ISAM_INSPECT_* (isamv3.h). */
int16_t repair_view_index_state(const RepairView *view);
/* The indexes that opened: those of N".nx", then of N".nx$"; key k's is
 * number k. repair_view_index gives index i, its file's path in *file and
 * its slot in that file in *slot (either may be NULL); NULL past the last. */
uint32_t repair_view_index_count(const RepairView *view);
BtIndex *repair_view_index(const RepairView *view, uint32_t i, const char **file, uint32_t *slot);

/* The database a name means: N itself, or N for one of N's file names
 * (N".mp" and so on, in any letter case), into out (zero-terminated, cut
 * to fit); its length. */
uint32_t repair_database_name(const char *name, char *out, uint32_t out_size);

/* 0 when no name of database `name` matches more than one file; 1 when one
 * does, -1 when its folder cannot be listed: message says which files or
 * which folder. */
int16_t repair_names_matched_twice(const char *name, char *message, uint32_t message_size);

/* ------------------------------------------------- the files of a database */

/* 1 when any file of database `name` exists, else 0. */
int16_t repair_files_exist(const char *name);

/* The name a set is built under before it is put in place: name"~". -1 when
 * that is longer than a database name may be, or does not fit out. */
int16_t repair_temporary_name(const char *name, char *out, uint32_t out_size);

/* Deletes every file of database `name`: 0, or -1 with the message. */
int16_t repair_remove_files(const char *name, char *message, uint32_t message_size);

/* Puts database `built` in the place of `name` by renames. keep_originals:
 * every file of `name` is renamed to its name".bak" first (an existing
 * backup is deleted only with `overwrite`), and on_backup gets each such
 * name; otherwise `name` must have no files. A rename that fails puts back
 * what had moved. Then the folder is synced, so the renames are on disk.
 * 0; -1 with the message when nothing was put in place; -2 with the message
 * when the files have their names but the folder's sync failed (a crash now
 * may undo the renames). */
int16_t repair_put_in_place(const char *built, const char *name, int16_t keep_originals,
                            int16_t overwrite, RepairTextFn on_backup, void *context, char *message,
                            uint32_t message_size);

#ifdef __cplusplus
}
#endif

#endif
