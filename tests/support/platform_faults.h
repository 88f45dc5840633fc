/* The fault plan and the call counters of the tests: a table of operations
 * wrapped around the platform's, installed before main in every program that
 * links it and calls into it (test support; not part of the engine).
 *
 * The plan makes the Nth call of a kind (or the Nth call of any kind) fail,
 * with an error or a short transfer, so that every failure path of the engine
 * can be driven for real. plat_exists, plat_size, plat_matches and
 * plat_resolve are neither counted nor failed. */
#ifndef TESTS_SUPPORT_PLATFORM_FAULTS_H
#define TESTS_SUPPORT_PLATFORM_FAULTS_H

#include <stdint.h>

#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of call, for the fault plan and the call counters. */
typedef enum PlatOp {
  PLAT_OP_OPEN = 0,   /* plat_open, plat_open_read, plat_open_reading, plat_stream_open */
  PLAT_OP_CREATE,     /* plat_create, plat_create_new (and a create under the rule), plat_link */
  PLAT_OP_READ,       /* plat_read_at, plat_stream_read */
  PLAT_OP_WRITE,      /* plat_write_at, plat_stream_write, plat_truncate */
  PLAT_OP_CLOSE,      /* plat_close, plat_stream_close */
  PLAT_OP_RENAME,     /* plat_rename, plat_replace */
  PLAT_OP_DELETE,     /* plat_delete */
  PLAT_OP_SYNC,       /* plat_sync_file, plat_sync_directory */
  PLAT_OP_ATTRIBUTES, /* plat_copy_attributes */
  PLAT_OP_LIST,       /* plat_find_matches */
  PLAT_OP_FOLDER,     /* plat_make_directory, plat_remove_directory */
  PLAT_OP_COUNT
} PlatOp;

typedef enum PlatFaultKind {
  PLAT_FAULT_ERROR = 0, /* the call fails: -1 (opens, closes, renames, syncs, listings, folders),
                           PLAT_IO_ERROR (transfers) */
  PLAT_FAULT_SHORT,     /* a transfer moves only half of what was asked (rounded down) */
  PLAT_FAULT_SEEK       /* a positioned transfer fails at its positioning: PLAT_SEEK_FAILED */
} PlatFaultKind;

/* Makes the nth call (1 = the next one) of kind op fail with the given kind. */
void plat_fault_on(PlatOp op, uint32_t nth, PlatFaultKind kind);
/* Makes the nth call of any kind fail. */
void plat_fault_on_any(uint32_t nth, PlatFaultKind kind);
/* Removes every planned fault. */
void plat_fault_clear(void);
/* 1 once a planned fault has fired since the plan was set. */
int plat_fault_fired(void);

/* Calls made since the last reset, per kind and in all. */
uint32_t plat_calls(PlatOp op);
uint32_t plat_calls_total(void);
/* Resets the counters and removes every planned fault. */
void plat_calls_reset(void);

/* Puts the fault plan's table in place over the one in use, once; later
 * calls do nothing. Done before main; a layer that must sit above the plan
 * calls it first. */
void plat_faults_install(void);

#ifdef __cplusplus
}
#endif

#endif
