/* The converter's steps, in the order the entry point runs them:
 *
 *   con_init            console (console/console.h)
 *   cv_check_names      a name that matches two files refuses the run
 *   cv_convert_options  PAGEWIRE.OPT
 *   cv_convert_news     NEWSTEXT database (convfile/news.h)
 *
 * and the helpers the news conversion uses: day numbers and the fatal
 * report. */
#ifndef CONVFILE_CONVFILE_H
#define CONVFILE_CONVFILE_H

#include <stdint.h>

#include "convfile/option_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status after a fatal error. */
#define CV_EXIT_FATAL 1
/* Exit status when the directory is refused before anything is changed. */
#define CV_EXIT_REFUSED 3

/* The next step after a run that stopped part way (a fatal error, a
 * signal): news-restore works out from the files whether the old news
 * database must be put back, and says "nothing to do" when it need not be
 * (the conversion had finished, or NEWSTEXT was never moved aside). */
#define CV_NEXT_STEP                                                                              \
  "isamtool news-restore puts the old news files back for another run, or says there is nothing " \
  "to do"

/* The new option record is written under this name, then put in place of
 * PAGEWIRE.OPT in one step. */
#define CV_OPTIONS_NEW "PAGEWIRE.OP$"

/* 1 when every name the run opens or creates (PAGEWIRE.OPT, its new copy,
 * database.err, the files of NEWSTEXT and OLDNEWS) matches at most one file
 * without regard to letter case. Otherwise 0, after an error box for each
 * name that matches two, naming two of its files. Changes nothing. */
int cv_check_names(void);

/* Gives the option record in PAGEWIRE.OPT its new settings with their fixed
 * defaults, keeping every other byte. A missing file is passed over
 * silently; a file that cannot be read, written or closed is reported
 * in the error box and no success line is printed. */
void cv_convert_options(void);

/* Splits a date text "month/day/year" (trimmed in place) into its three
 * numbers; a two-digit year is a year of the 1900s. A blank text gives
 * 0, 0, 0. Any of the result pointers may be null. */
void cv_parse_date(char *text, int16_t *month, int16_t *day, int16_t *year);

/* The day number of a date text: the Julian Day Number of the date read in
 * the Julian calendar (consecutive days give consecutive numbers). */
int32_t cv_day_number(char *text);

/* Shows message in a red window for a moment, appends
 * "Error <message> in module <module>, line <line>, error <code>\n" to
 * database.err (code from the storage engine's error status), and ends the
 * process with CV_EXIT_FATAL. Once the window is closed and the console put
 * back, standard error gets one last line:
 * "<module> stopped: <message> (line <line>, error <code>, in database.err); "
 * CV_NEXT_STEP (without ", in database.err" when the log could not be
 * written). */
__attribute__((noreturn)) void cv_fatal(int16_t line, const char *module, const char *message);

#ifdef __cplusplus
}
#endif

#endif
