/* The news text database conversion. */
#ifndef CONVFILE_NEWS_H
#define CONVFILE_NEWS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Moves NEWSTEXT aside as OLDNEWS and rebuilds it record by record in the
 * new layout (news/record.h). Stops with the fatal report when the new
 * database cannot be created, opened or written. */
void cv_convert_news(void);

#ifdef __cplusplus
}
#endif

#endif
