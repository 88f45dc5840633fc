// Held writes: a handle whose writes are kept in memory, in pages of
// kHeldPage bytes, until they are written back in file order.
//
// The held pages sit above the table of operations: a held handle's reads
// see them (a page held is served from memory, anything else from the table
// below, and the bytes between the file's end below and the farthest write
// read as zeros, as the hole a write past the end leaves), its writes go
// into them, and its size is the farthest write or the file's size,
// whichever is more. A page is filled from the file below when it is first
// written, so what a write-back puts down is exactly what the writes, made
// one by one at the time, would have left.
//
// A write-back goes through the table below in ascending file order, runs of
// adjacent pages in one transfer, and the page at offset 0 last: every file
// of the engine keeps its header there, so a write-back cut short never
// leaves a header that the rest of the file has not caught up with.
#ifndef PLATFORM_HELD_H
#define PLATFORM_HELD_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace platform::held {

inline constexpr uint32_t kHeldPage = 4096;

// Handles held now. While it is 0, the one test on the path of every
// transfer is this load.
inline constinit std::atomic<int> held_count{0};
inline bool any() {
  return held_count.load(std::memory_order_relaxed) > 0;
}
bool is_held(int handle);

int hold(int handle, uint32_t budget, const PlatIo &below);
int write_back(int handle, const PlatIo &below);
// Writes back and forgets the handle (before it is closed); 0 or -1.
int release(int handle, const PlatIo &below);

int32_t read_at(int handle, uint32_t offset, void *buffer, uint32_t count, const PlatIo &below);
int32_t write_at(int handle, uint32_t offset, const void *buffer, uint32_t count,
                 const PlatIo &below);
int64_t size(int handle, const PlatIo &below);
// Writes back, then cuts the file below.
int truncate(int handle, uint32_t size, const PlatIo &below);

}  // namespace platform::held

#endif
