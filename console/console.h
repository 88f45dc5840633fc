/* Console services: the screen, the keyboard and today's date.
 *
 * Two modes, chosen by con_init:
 *
 *   terminal mode  standard output is a terminal. The screen (the terminal's
 *                  rows and columns) is cleared to attribute 0x07 and the
 *                  cursor put at row 0, column 0. A shadow of the screen
 *                  (characters and PC attributes) is kept for everything
 *                  written, so a window restores what lay under it. PC
 *                  attributes (background high nibble, foreground low nibble)
 *                  show as the 16 ANSI colours; bit 7 gives a bright
 *                  background rather than blinking. Characters are code page
 *                  437 and show as their Unicode forms (UTF-8). The terminal
 *                  is restored at exit and on SIGINT, SIGTERM and SIGHUP.
 *   plain mode     standard output is not a terminal. Standard output
 *                  carries exactly the program's progress texts; what a window
 *                  or the error box would show goes to standard error, one
 *                  line per text. Key waits return at once. The progress
 *                  texts are held up to 100 ms and written out before
 *                  anything goes to standard error, at exit, and on SIGINT,
 *                  SIGTERM and SIGHUP, which then end the process as they
 *                  would have.
 *
 * Until con_init has run, everything behaves as in plain mode, except that
 * progress texts go to the C library's stdout stream as they come.
 *
 * The keyboard exists only when standard input is a terminal. Key codes: the
 * byte of an ordinary key (Enter is 13, Escape 27); a key that sends an
 * escape sequence gives 0x100 plus the sequence's final byte (the arrows
 * 0x141 to 0x144).
 *
 * Every line of progress must go through con_printf or con_write_text, so
 * that the shadow screen stays true to what the terminal shows. Texts are
 * zero-terminated, except the one con_write_text takes with its length. */
#ifndef CONSOLE_CONSOLE_H
#define CONSOLE_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Screen geometry assumed in plain mode (a PC text screen). */
#define CON_PLAIN_ROWS 25
#define CON_PLAIN_COLUMNS 80
/* A terminal narrower than this is unusable: con_init reports it on
 * standard error in one line and ends the process with CON_EXIT_UNUSABLE. */
#define CON_MIN_COLUMNS 80
#define CON_EXIT_UNUSABLE 2

/* Centre flags of con_window_open. */
#define CON_CENTRE_HORIZONTAL 0x01
#define CON_CENTRE_VERTICAL 0x02

/* con_key_wait without a time limit. */
#define CON_WAIT_FOREVER (-1)

/* Sets up the console on the first call; later calls do nothing. Never
 * returns when the terminal is unusable. */
void con_init(void);

/* Formatted progress output at the cursor, as printf: "\n" starts the next
 * line (scrolling at the bottom), "\r" returns to column 0, "\t" goes to the
 * next multiple of 8, "\b" steps back, "\a" rings the bell, and a line wraps
 * at the right edge. Returns the number of bytes formatted, or -1. */
int con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The first `length` bytes of text as progress output, exactly as con_printf
 * puts out a formatted text of those bytes (zero bytes included), for a
 * caller that builds its line itself. Returns length, or -1 (nothing put
 * out) when text is null or length is more than INT_MAX. */
int con_write_text(const char *text, size_t length);

/* The text as con_printf("%s", text) puts it out, for a module that hands
 * its messages over whole (the storage engine's warnings): they take their
 * place among the progress texts. */
void con_print_text(const char *text);

/* Discards keys typed before the call, then waits up to `ticks` BIOS timer
 * ticks (1/18.2065 s each) for one key, which it consumes. A negative count
 * waits without limit. Returns the key code, or -1 when the time ran out.
 * Without a keyboard a timed wait still takes its time, and a wait without
 * limit returns -1 at once, as no key can ever end it. */
int16_t con_key_wait(int16_t ticks);

/* Opens a framed window over rows top..bottom and columns left..right
 * (inclusive, from 0), after centring by `centre` (CON_CENTRE_*), which keeps
 * height and width and moves top to (rows - height - 1) / 2 and left to
 * (columns - width - 1) / 2. Saves the screen under it, draws the frame in
 * frame_attr and fills the inside with blanks in fill_attr; the new window
 * becomes the active one. Frame styles:
 *   0 single lines            3 double top and bottom, single sides
 *   1 double lines            4 solid blocks
 *   2 single top and bottom,  5 none (blanks in frame_attr)
 *     double sides
 * Returns the window number (1 for the first open window, counting up), or
 * -1 for a bad style, a window smaller than its frame (at least 2 rows and 2
 * columns), one off the screen, or too many open windows. */
int16_t con_window_open(uint16_t centre, int16_t top, int16_t left, int16_t bottom, int16_t right,
                        int16_t frame, uint8_t frame_attr, uint8_t fill_attr);

/* Writes text at row, column inside the active window's frame (from 0) in
 * attr, each byte as its character. What passes the frame is cut off.
 * Returns 0, or -1 when no window is open, the place is outside, or the text
 * was cut (the part that fits is still written). */
int16_t con_window_print(int16_t row, int16_t column, uint8_t attr, const char *text);

/* Restores the screen under the active window and makes the previous window
 * active again. Returns 0, or -1 when no window is open. */
int16_t con_window_close(void);

/* Shows text in a box of 3 rows by strlen(text) + 4 columns, single frame in
 * attribute 0x4F with "[ Error ]" centred on its top line, and a blank and the
 * text inside in 0x4E. The box's top is 2 rows below the cursor, or 4 rows
 * above it when the box would not fit below (below row 20 on 25 rows); its
 * left edge is the cursor column, moved left to stay on the screen. Rings
 * the bell, waits for a key without limit, closes the box and leaves the
 * cursor where it was. Returns 0, or -1 when the box does not fit. */
int16_t con_error_box(const char *text);

/* Last words before the process ends, for what no window may say (the
 * fatal report's log could not be written): text as one line on standard
 * error, after what standard output holds. On a terminal the terminal is put
 * back first, so the line stays below the program's screen; the console is
 * left in plain mode. */
void con_final_note(const char *text);

/* The line standard error gets when SIGINT, SIGTERM or SIGHUP ends the
 * process: once what standard output holds is written out and the terminal
 * put back, "Interrupted: ", "Terminated: " or "Hung up: " and text, as one
 * line. Text is copied (at most CON_STOP_NOTE_MAX bytes are kept); null or
 * empty writes no line. */
#define CON_STOP_NOTE_MAX 400
void con_set_stop_note(const char *text);

/* 1 when every byte of text is below 0x21 or the text is empty, else 0. */
int con_is_blank(const char *text);

/* Remove leading (trailing) bytes below 0x21 in place; return text. */
char *con_trim_left(char *text);
char *con_trim_right(char *text);

/* Today's date from the local clock. Format 5: "MM/DD/YY" (8 characters,
 * leading zeros kept). Any other format gives an empty text. One static
 * buffer, overwritten by the next call. */
char *con_date_text(int16_t format);

#ifdef __cplusplus
}
#endif

#endif
