/* The news text database conversion and the layout of a news record. */
#ifndef CONVFILE_NEWS_H
#define CONVFILE_NEWS_H

#ifdef __cplusplus
extern "C" {
#endif

#define NEWS_FIXED 102       /* fixed part of a new news record */
#define NEWS_OLD_FIXED 96    /* fixed part of an old news record */
#define NEWS_RECORD_MAX 3331 /* largest user record of the new database */
#define NEWS_STORE_UNIT 25   /* store allocation unit of the new database */
#define MEMO_END 0x1A        /* ends the memo text of a news record */

/* Moves NEWSTEXT aside as OLDNEWS and rebuilds it record by record in the
 * new layout. Stops with the fatal report when the new database cannot be
 * created, opened or written. */
void cv_convert_news(void);

#ifdef __cplusplus
}
#endif

#endif
