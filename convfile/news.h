/* The news text database conversion. */
#ifndef CONVFILE_NEWS_H
#define CONVFILE_NEWS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The line printed before the run stops because the old database could not
 * be read whole. Its steps work as written: news-restore puts the old files
 * back as NEWSTEXT (and moves the partial new database aside), recover
 * rebuilds them into a sound database, and the next run converts that. */
#define CV_OLD_NEWS_UNREADABLE                                                               \
  "Old news text could not be read whole: run isamtool news-restore, then isamtool recover " \
  "NEWSTEXT, then convfile again\n"

/* Moves NEWSTEXT aside as OLDNEWS and rebuilds it record by record in the
 * new layout (news/record.h). Stops with the fatal report when the new
 * database cannot be created, opened or written. */
void cv_convert_news(void);

#ifdef __cplusplus
}
#endif

#endif
