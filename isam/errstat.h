/* The one last-error record of the storage engine.
 *
 * Every engine routine that fails records where and why in `error_status`
 * through err_set and returns -1 (or null). A routine that only passes a
 * lower failure up calls err_set with code 0, which changes nothing, so the
 * record keeps naming the innermost routine that saw the problem. The record
 * is never cleared: read it only after an operation has failed. */
#ifndef ISAM_ERRSTAT_H
#define ISAM_ERRSTAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ErrorStatus {
  int16_t routine;         /* number of the routine that recorded the failure */
  int16_t line;            /* source line of the check that failed */
  int16_t code;            /* error code; never 0 once a failure was recorded */
  const char *source_file; /* path text of the module that recorded it */
} ErrorStatus;

/* The process-wide record; any module may read `code` directly. */
extern ErrorStatus error_status;

/* Module path texts, as the records and the log show them. */
#define ERR_PATH_FLEN3 "d:\\isam\\flen3"
#define ERR_PATH_BTREE "d:\\isam\\btreev33"
#define ERR_PATH_VLEN3 "d:\\isam\\vlen3"
#define ERR_PATH_ISAM "d:\\isam\\isamv3"

/* The codes every module records for the same conditions. A module's own
 * codes lie in the hundred of its routine numbers. */
#define ERR_PASSED_UP 0  /* a lower routine's failure, whose record stands */
#define ERR_SEEK 1       /* the positioning of a transfer failed */
#define ERR_SHORT_READ 2 /* a read moved fewer bytes than asked */
#define ERR_SHORT_WRITE 5
#define ERR_NO_MEMORY 6
#define ERR_CREATE 7 /* a file could not be created */
#define ERR_OPEN 8   /* a file could not be opened */
#define ERR_CLOSE 9
#define ERR_EXISTS 10      /* the file to be created exists */
#define ERR_NO_DATABASE 11 /* neither data file of a database exists */
#define ERR_LOCKS_HELD 13  /* the sharing fields: other openers hold locks */
#define ERR_EXCLUSIVE 19   /* the sharing fields: the file is held exclusively */
#define ERR_BAD_ARGUMENT 20
#define ERR_READ_ONLY 21
#define ERR_BAD_MAGIC 22
#define ERR_LOWER_STEP 23 /* a lower step failed without a record of its own */

/* Records a failure unless code is 0. Always returns -1. */
int16_t err_set(const char *source_file, int16_t routine, int16_t code, int16_t line);

/* Records a failure at the line of the check that found it; -1. Each module
 * binds its path text to it once (FLEN_FAIL, BT_FAIL, VLEN_FAIL, ISAM_FAIL). */
#define ERR_FAIL(source_file, routine, code) err_set((source_file), (routine), (code), __LINE__)

/* The code of a positioned transfer that did not move all its bytes, from
 * what plat_read_at or plat_write_at returned: ERR_SEEK when its positioning
 * failed, else ERR_SHORT_READ for a read and ERR_SHORT_WRITE for a write. */
int16_t err_read_code(int32_t result);
int16_t err_write_code(int32_t result);

/* "Error %4d (line %4d, %s)" in a static 66-byte buffer, valid until the next call. */
const char *err_text(void);

/* The last failure for a person rather than a log: err_reference gives
 * "(engine error %d in routine %d)" with the code and the routine, "" when
 * no failure was recorded; err_report the sentence of the code
 * (err_describe) followed by that reference, or "no error is recorded".
 * Neither names the module's source path, which err_text and the log
 * carry. Each writes at most size - 1 characters and a zero byte (nothing
 * when size is 0) and returns the length of the whole text. */
size_t err_reference(char *out, size_t size);
size_t err_report(char *out, size_t size);

/* Prints "Error %d: line %d of %s\n" on standard output. */
void err_print(void);

/* A plain sentence for an error code the engine records ("a seek failed"),
 * in static storage; null for 0 and for a code the engine does not record. */
const char *err_describe(int code);

#ifdef __cplusplus
}
#endif

#endif
