/* The one last-error record of the storage engine.
 *
 * Every engine routine that fails records where and why in `error_status`
 * through err_set and returns -1 (or null). A routine that only passes a
 * lower failure up calls err_set with code 0, which changes nothing, so the
 * record keeps naming the innermost routine that saw the problem. The record
 * is never cleared: read it only after an operation has failed. */
#ifndef ISAM_ERRSTAT_H
#define ISAM_ERRSTAT_H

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

/* Records a failure unless code is 0. Always returns -1. */
int16_t err_set(const char *source_file, int16_t routine, int16_t code, int16_t line);

/* "Error %4d (line %4d, %s)" in a static 66-byte buffer, valid until the next call. */
const char *err_text(void);

/* Prints "Error %d: line %d of %s\n" on standard output. */
void err_print(void);

/* A plain sentence for an error code the engine records ("a seek failed"),
 * in static storage; null for 0 and for a code the engine does not record. */
const char *err_describe(int code);

#ifdef __cplusplus
}
#endif

#endif
