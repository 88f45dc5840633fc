/* Where the variable-length files' warnings go.
 *
 * There is one: "Weirdness has occurred in delete heap count", followed by
 * a blank line and the bell, when a block is taken off the delete heap and
 * the header's count of heap bytes is smaller than the block (the count goes
 * on, below zero, and so does the operation). By default the text goes to
 * the C library's stdout, which is then flushed. A program that holds its
 * own output (a console) puts a function of its own in place, so the
 * warning keeps its place among what the program prints. */
#ifndef ISAM_VLEN3_WARNING_H
#define ISAM_VLEN3_WARNING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one warning's whole text, line ends and bell included. */
typedef void (*VlenWarningSink)(const char *text);

/* Every warning from now on goes to sink; NULL puts the default back. */
void vlen_set_warning_sink(VlenWarningSink sink);

#ifdef __cplusplus
}
#endif

#endif
