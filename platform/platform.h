/* DOS-style file services over POSIX, the one seam through which every file
 * of the system is read and written.
 *
 * Names match without regard to letter case: an exact match wins, otherwise
 * the last path component is matched case-insensitively within its
 * directory. New files get the name exactly as given. A file that exists in
 * any case counts as existing, and a rename fails when its target exists in
 * any case.
 *
 * A positioned read or write stands for the DOS seek-then-transfer pair: a
 * failed positioning (PLAT_SEEK_FAILED) is told apart from a transfer that
 * moved fewer bytes than asked (a count below n, or PLAT_IO_ERROR).
 *
 * Reads through a handle are served from a read-only shared mapping of the
 * file where it can be made, and with pread elsewhere; writes are always
 * pwrite, at the moment of the call, and a mapping shows them at once. A
 * file that another process shortens while a handle of ours holds it reads
 * short past its new end, as with pread, once a read reaches a page wholly
 * past that end: for that the first mapping puts a SIGBUS handler in place,
 * which passes every other SIGBUS on to the handler that was there before
 * (or to the default action). Until then, the bytes past the new end inside
 * the page that holds it read as zeros. Truncations through these services
 * are known to every handle of the file and read short exactly.
 *
 * Every plat_* call goes through a table of operations (PlatIo). The POSIX
 * table is the default; an embedder or a test may install another, for
 * example one that wraps the current table to record or fail calls. */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_SEEK_FAILED (-1) /* the positioning part of a transfer failed */
#define PLAT_IO_ERROR (-2)    /* the transfer itself failed */

/* 1 when the file exists (in any letter case), else 0. */
int plat_exists(const char *path);

/* Creates (or truncates) the file with read and write permission and returns
 * a handle open for binary read and write, or -1. An existing file in another
 * letter case is the one truncated. Only a regular file with no other name
 * is truncated: a symbolic link at the name (dangling or not) is never
 * followed, and a link, a hard-linked file or any other kind of file makes
 * the create fail. While a create rule is set (plat_create_new_like), the
 * create follows that rule instead. */
int plat_create(const char *path);

/* The create rule, for this thread, until plat_create_plain: every
 * plat_create makes its file new, through create_new (an existing name of
 * any kind, a symbolic link included, makes it fail, and nothing is
 * truncated or followed), and gives it the attributes (copy_attributes) of
 * the file it takes after:
 *   - for a new file whose last name component has an extension ("N~.mp":
 *     ".mp"), stem + that extension when such a file exists (in any letter
 *     case);
 *   - else `file`, when given and it exists;
 *   - else none: the bits of the process's umask, as without a rule.
 * Either argument may be NULL. A file that cannot be given its attributes
 * is deleted again and the create fails. Callers that make files in place
 * of or beside existing ones (a conversion, a rebuild, a load) set the rule
 * around their creates, so that the engine's create calls keep their
 * arguments. The texts are copied. */
void plat_create_new_like(const char *stem, const char *file);

/* Ends the create rule: plat_create creates or truncates as described. */
void plat_create_plain(void);

/* Makes path new, as the create rule does: O_EXCL, never through a
 * symbolic link; the file gets the permission bits mode (masked by the
 * umask) and the handle is open for binary read and write, or -1. */
int plat_create_new(const char *path, unsigned mode);

/* Gives the open file the attributes of source: its owner and group where
 * the process may set them (it runs as root, or keeps its own user and
 * sets a group it belongs to; where it may not, they stay the process's
 * and this is no failure), then source's permission bits (read, write and
 * execute for owner, group and others; never set-id or sticky) with read
 * and write for the owner added, so that the process and the file's owner
 * can still open the file they write. 0, or -1 when source cannot be
 * looked at or the bits cannot be set. A file made with mode 0 and given
 * its attributes is never more open than source for group and others at
 * any moment. */
int plat_copy_attributes(int handle, const char *source);

/* Puts the bytes written to the file (in any letter case) on disk: 0, or -1
 * when it is missing or the sync fails. */
int plat_sync_file(const char *path);

/* Puts the entries of the directory that holds path (its renames and new
 * names) on disk: 0, or -1 when the directory cannot be opened or synced. */
int plat_sync_directory(const char *path);

/* Opens an existing file for binary read and write; -1 when it cannot. */
int plat_open(const char *path);

/* Opens an existing file for binary reading only; -1 when it cannot. */
int plat_open_read(const char *path);

/* Opens an existing file for a handle that is only to read it: for read and
 * write like plat_open where that is allowed, else (a write-protected file, a
 * read-only file system) for reading only, so that its writes fail; -1 when
 * it cannot be opened at all. */
int plat_open_reading(const char *path);

/* Positioned transfers at a 32-bit offset: the count moved (a short count
 * means a short transfer), PLAT_SEEK_FAILED or PLAT_IO_ERROR. */
int32_t plat_read_at(int handle, uint32_t offset, void *buffer, uint32_t count);
int32_t plat_write_at(int handle, uint32_t offset, const void *buffer, uint32_t count);

/* Hints for a reader that knows what it reads next. Neither is a transfer:
 * neither goes through the table of operations, makes a system call, changes
 * anything or fails. Both look only at the mapping the POSIX services already
 * keep for the handle's reads (none while another table is in use), and only
 * below the file's end as known.
 *
 * plat_prefetch asks the processor to bring [offset, offset + count) into
 * its caches. plat_peek copies count bytes at offset into buffer from that
 * mapping and returns 1, or 0 with nothing copied; what it gives is for
 * choosing what to prefetch, never data to rely on (the next read may find
 * other bytes). */
void plat_prefetch(int handle, uint32_t offset, uint32_t count);
int plat_peek(int handle, uint32_t offset, void *buffer, uint32_t count);

/* Size of the open file in bytes, or -1. */
int64_t plat_size(int handle);

/* Cuts (or extends) the open file to size bytes; 0 or -1. */
int plat_truncate(int handle, uint32_t size);

/* 0 or -1. The handle is released either way. */
int plat_close(int handle);

/* Deletes the file; 0 or -1 (missing counts as failure). */
int plat_delete(const char *path);

/* Renames from -> to; fails (-1) when `to` exists in any case or `from` is missing. */
int plat_rename(const char *from, const char *to);

/* Renames from -> to, replacing `to` (the file that matches it in any case,
 * else a new name as given) in one atomic step, so that an interruption
 * leaves either file whole under the name. The file put in place gets the
 * permission bits of the one it replaces. Its bytes are put on disk before
 * the rename (a crash soon after it leaves the new file whole under the
 * name, not an empty one), and the directory of `to` after it. 0, or -1
 * when `from` is missing or cannot be put on disk (nothing is renamed
 * then), or the rename fails. Counted as a rename. */
int plat_replace(const char *from, const char *to);

/* The entries of path's directory whose names equal its last component
 * without regard to letter case: their number, or -1 when the directory
 * cannot be read. The first two in byte order of their names go to first
 * and second (each of size bytes; "" when there is none), as paths in the
 * form of `path`. */
int plat_matches(const char *path, char *first, char *second, size_t size);

/* The kinds of entry a listing tells apart. */
#define PLAT_ENTRY_FILE 1  /* a regular file, or a link that leads to one */
#define PLAT_ENTRY_OTHER 2 /* a folder, a device, a link that leads nowhere, ... */

/* Called once for each entry a listing finds, with its path in the form of
 * the path asked for and its kind (PLAT_ENTRY_*). */
typedef void (*PlatFoundFn)(void *context, const char *path, int kind);

/* The DOS find-first/find-next pair over one name: every entry of path's
 * directory whose name equals its last component without regard to letter
 * case, in byte order of their names, each passed to found (may be NULL).
 * Returns their number; 0 when the directory does not exist (it holds no
 * such entry); -1 when it exists but cannot be listed, and found is not
 * called then. */
int plat_find_matches(const char *path, PlatFoundFn found, void *context);

/* Makes the folder path new (an existing name of any kind, a symbolic link
 * included, makes it fail). With `like` (an existing folder) it gets like's
 * permission bits (read, write and search for owner, group and others),
 * with all three for the owner added, and like's owner and group where the
 * process may give them; without, it is for the process's user alone
 * (0700). 0, or -1 (nothing is left when the attributes cannot be given). */
int plat_make_directory(const char *path, const char *like);

/* Removes the empty folder path: 0, or -1. */
int plat_remove_directory(const char *path);

/* Gives the existing file `from` (a symbolic link at `from` is followed to
 * the file it leads to) the second name `to`, which must not exist: 0, or -1
 * (for instance when the two lie on different file systems). */
int plat_link(const char *from, const char *to);

/* Buffered streams, for "rb", "wb" and "at" (text append) as the DOS runtime
 * gave them. Results as fopen, fread, fwrite and fclose. */
FILE *plat_stream_open(const char *path, const char *mode);
size_t plat_stream_read(void *buffer, size_t size, size_t count, FILE *stream);
size_t plat_stream_write(const void *buffer, size_t size, size_t count, FILE *stream);
int plat_stream_close(FILE *stream);

/* Resolves path to the name on disk (exact match first, then a
 * case-insensitive match of the last component); writes the path as given
 * when nothing matches. Returns 1 when a file was found, else 0. */
int plat_resolve(const char *path, char *out, size_t out_size);

/* ---- held writes ----
 *
 * A handle's writes can be held in memory and written back later, for a file
 * that nobody else reads until it is finished (a database being built). While
 * a handle is held, its writes go into pages of 4 KiB kept in memory, its
 * reads and its size see them, and nothing of them reaches the file until a
 * write-back: plat_write_held, plat_truncate, plat_close, or a write that
 * takes the pages held past the budget. A write-back writes every held page
 * in ascending file order, adjacent pages in one transfer, and the first page
 * of the file (where a header lives) last; the file it leaves is byte for byte
 * the one the same writes made one by one would have left. A write past the
 * budget writes back only a part: the held pages from where the last such
 * write stopped on, in file order and around again, until a quarter of the
 * budget is free, the first page staying held (the pages written since stay
 * in memory, and the file is whole again at the next full write-back). Other
 * handles of the same file see nothing held. A process that ends without a
 * write-back leaves the file as the write-backs before left it. */

/* Holds the writes of an open handle from now on, up to budget bytes of pages
 * before a write-back; 0, or -1 (nothing held) for a handle number above 1023
 * or without memory. Holding a held handle again gives it the new budget
 * (what it holds above it is written back at once: -1 when that fails). A held
 * handle refuses a write that would reach past 4 GiB (PLAT_SEEK_FAILED), and
 * a write that sets off a write-back that fails returns PLAT_IO_ERROR, its
 * bytes held all the same. */
int plat_hold_writes(int handle, uint32_t budget);

/* Writes back what the handle holds; it stays held. 0, or -1 when a transfer
 * fails (the pages not yet written stay held). 0 for a handle not held. */
int plat_write_held(int handle);

/* ---- the table of operations ---- */

#define PLAT_IO_VERSION 3

/* One member per service above, with the same arguments and results; the
 * plat_* function of the same name calls it. `remove` is plat_delete. The
 * create rule is no member: plat_create applies it by calling create_new
 * and copy_attributes (and remove when the attributes cannot be given). */
typedef struct PlatIo {
  int version; /* PLAT_IO_VERSION */
  int (*exists)(const char *path);
  int (*create)(const char *path);
  int (*open)(const char *path);
  int (*open_read)(const char *path);
  int (*open_reading)(const char *path);
  int32_t (*read_at)(int handle, uint32_t offset, void *buffer, uint32_t count);
  int32_t (*write_at)(int handle, uint32_t offset, const void *buffer, uint32_t count);
  int64_t (*size)(int handle);
  int (*truncate)(int handle, uint32_t size);
  int (*close)(int handle);
  int (*remove)(const char *path);
  int (*rename)(const char *from, const char *to);
  int (*replace)(const char *from, const char *to);
  int (*matches)(const char *path, char *first, char *second, size_t size);
  int (*resolve)(const char *path, char *out, size_t out_size);
  FILE *(*stream_open)(const char *path, const char *mode);
  size_t (*stream_read)(void *buffer, size_t size, size_t count, FILE *stream);
  size_t (*stream_write)(const void *buffer, size_t size, size_t count, FILE *stream);
  int (*stream_close)(FILE *stream);
  int (*create_new)(const char *path, unsigned mode);
  int (*copy_attributes)(int handle, const char *source);
  int (*sync_file)(const char *path);
  int (*sync_directory)(const char *path);
  int (*find_matches)(const char *path, PlatFoundFn found, void *context);
  int (*make_directory)(const char *path, const char *like);
  int (*remove_directory)(const char *path);
  int (*link)(const char *from, const char *to);
} PlatIo;

/* The POSIX services, the table in use until another is installed. */
const PlatIo *plat_io_posix(void);

/* The table in use. A wrapping table keeps it to pass calls down. */
const PlatIo *plat_io_current(void);

/* Makes io the table in use (NULL: the POSIX one). The table must stay valid
 * while it is in use; handles and streams opened through one table must be
 * used and closed through a table that understands them. Install before the
 * files are in use by another thread. 0, or -1 (nothing changed) when io
 * has another version or a member is missing. */
int plat_io_install(const PlatIo *io);

#ifdef __cplusplus
}
#endif

#endif
