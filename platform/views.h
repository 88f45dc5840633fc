// Reads served from a read-only shared mapping of the file (a view), so
// that a read of a file that is open costs no system call.
//
// A handle's view is made at its first read: the file's size is asked once
// and the file is mapped ahead of it, in steps that double. From then on the
// size is kept in step with this process's writes and truncations, and a
// read is copied from the mapping when it lies wholly below that size and
// inside what is mapped; anything else (the mapping refused, a read past the
// known end) is left to pread. Writes never go through a view: a pwrite goes
// to the same page cache the mapping shows, so a view stays coherent with
// them. No byte at or past the known size is ever touched, and a file that
// another party shortens under a view is caught (see guarded_copy) and read
// with pread instead.
//
// Every view is locked for each use (but a write that stays inside the known
// size, which has nothing to note), so handles may be used from several
// threads; views exist for handles below kMaxViews, others always use pread.
#ifndef PLATFORM_VIEWS_H
#define PLATFORM_VIEWS_H

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr int kMaxViews = 1024;

// A handle opened by these services: its view starts empty.
void view_opened(int handle);
// The handle is about to be closed: its mapping goes.
void view_closing(int handle);

// Copies count bytes at offset from the handle's view; false when the read
// must go to pread instead (nothing copied, or a copy that the file's
// shortening cut off).
bool view_read(int handle, uint64_t offset, void *buffer, uint32_t count);
// The hints behind plat_prefetch and plat_peek: only a mapping the handle
// has already, only below the known size; nothing is mapped or asked.
void view_prefetch(int handle, uint64_t offset, uint32_t count);
bool view_peek(int handle, uint64_t offset, void *buffer, uint32_t count);
// A read or write through the handle reached end: the file is at least
// that long (a read past the known size finds how far another handle or
// another process grew it).
void view_reached(int handle, uint64_t end);

// The size the handle's view knows, 0 while the handle has no mapping (for
// the tests: a read below it is served from the mapping).
uint64_t view_known_size(int handle);

// The file behind the handle is about to be cut to size, or was just
// emptied by a create: every view of it in this process stops short of the
// new end before any page past it can go away.
void view_cutting(int handle, uint64_t size);
// A truncation through the handle succeeded: the file is size bytes long.
void view_truncated(int handle, uint64_t size);

// Copies count bytes from a mapped file into buffer, as memcpy does; false
// when a page of the source was gone (the file was shortened under the
// mapping), and then the buffer holds an unspecified part of the bytes.
// Needs guard_ready() to have succeeded first.
bool guarded_copy(void *buffer, const unsigned char *from, size_t count);
// Puts the handler in place that lets guarded_copy survive a vanished page;
// false when it cannot be, and then no file may be mapped.
bool guard_ready();

}  // namespace platform

#endif
