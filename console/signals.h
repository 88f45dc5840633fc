// The signals that end a run: SIGINT, SIGTERM and SIGHUP.
#ifndef CONSOLE_SIGNALS_H
#define CONSOLE_SIGNALS_H

namespace console::signals {

// From now on each of them (unless it is ignored, as under nohup) first
// writes out what plain mode holds for standard output and puts the
// terminal back as it was (the open windows taken off the screen), then
// ends the process by the same signal, so its parent sees why. Safe to
// call more than once.
void install();

// From now on SIGWINCH (the terminal's size changed) is noted, and
// interrupts the console's waits; take_resize() says whether it came since
// the last call.
void watch_resize();
bool take_resize();

// The text of the line the handler writes on standard error after the
// terminal is put back (see con_set_stop_note); empty: no line.
void set_note(const char *text);

}  // namespace console::signals

#endif
