// Plain mode's standard output: the progress texts are held and written out
// with write(2) at most every 100 ms (the first at once), before anything
// goes to standard error, and at exit. A signal handler can put out what is
// held (flush_from_signal), so a run ended by a signal still leaves every
// line it produced.
#ifndef CONSOLE_PLAINOUT_H
#define CONSOLE_PLAINOUT_H

#include <cstddef>

namespace console::plain {

// Holds text for standard output; writes out all that is held when the last
// write-out is 100 ms ago or the room is full.
void write(const char *data, size_t length);

// Writes out what is held now.
void flush();

// The same with write(2) alone, for a signal handler.
void flush_from_signal();

}  // namespace console::plain

#endif
