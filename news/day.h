/* Day numbers: the count of days the news add-on stores in a converted news
 * record, and the date a count stands for.
 *
 * The add-on reads a date as month, day and year of the Julian calendar and
 * takes a year below 100 as a year of the 1900s, so "01/01/05" is 1 January
 * 1905 whatever century the clock was in. The count is the Julian Day Number
 * of that date; for everyday (Gregorian) dates from 1 March 1900 to 28
 * February 2100 it is their Julian Day Number plus 13. news_day_date turns a
 * count back into the date it was made from, with the same arithmetic run
 * backwards, so the date is the one the add-on's clock text said. */
#ifndef NEWS_DAY_H
#define NEWS_DAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The day number of month m, day d, year y (a year below 100 taken as
 * 19yy). Months and days out of range go into the formula as they are. */
int32_t news_day_number(int16_t month, int16_t day, int16_t year);

/* The date (year 1..9999, month 1..12, day 1..31) whose day number is
 * `number`: 0, or -1 when no such date lies in those years. */
int news_day_date(int32_t number, int16_t *year, int16_t *month, int16_t *day);

/* The same date as ISO 8601 text "YYYY-MM-DD" in out (at least 11 bytes):
 * 0, or -1 (out then "") when there is none. */
int news_day_iso(int32_t number, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
