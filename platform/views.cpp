// The views behind handles: one slot per handle number, each with its own
// lock, holding the mapping, its length and the file's size as known.
#include "platform/views.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// The first mapping of a file reaches this far (or twice as far as the
// file, whichever is more); each later one twice as far as needed.
constexpr uint64_t kFirstMapping = uint64_t{1} << 20;
// Past the farthest byte a 32-bit offset and count can reach.
constexpr uint64_t kFarthest = uint64_t{1} << 33;

struct View {
  std::mutex lock;
  bool ours = false;     // opened by these services (a foreign number is never mapped)
  bool refused = false;  // the file cannot be mapped: its reads all go to pread
  unsigned char *base = nullptr;
  uint64_t mapped = 0;  // length of the mapping; it may run past the end of the file
  uint64_t size = 0;    // the file's length as known: no byte at or past it is read
  dev_t dev = 0;
  ino_t ino = 0;
  // How far a write may reach with nothing to note: size while mapped, any
  // length while not (then no size is kept). Set under the lock whenever
  // either changes, read without it, so that a write within the known size,
  // the usual case, costs no lock. A stale value is harmless: the size it
  // keeps from being raised only sends a later read to pread, which finds
  // the end and notes it.
  std::atomic<uint64_t> quiet_below{UINT64_MAX};
};

constinit std::array<View, platform::kMaxViews> views{};
// The highest handle number that has had a view, so that a walk over the
// views touches only the slots in use.
constinit std::atomic<int> highest{-1};

View *slot(int handle) {
  return handle >= 0 && handle < platform::kMaxViews ? &views[static_cast<size_t>(handle)]
                                                     : nullptr;
}

void settle(View &v) {
  v.quiet_below.store(v.base != nullptr ? v.size : UINT64_MAX, std::memory_order_relaxed);
}

void unmap(View &v) {
  if (v.base != nullptr) ::munmap(v.base, static_cast<size_t>(v.mapped));
  v.base = nullptr;
  v.mapped = 0;
  settle(v);
}

void forget(View &v) {
  unmap(v);
  v.refused = false;
  v.size = 0;
  v.dev = 0;
  v.ino = 0;
  settle(v);
}

uint64_t mapping_for(uint64_t need) {
  need = std::min(need, kFarthest);
  uint64_t length = kFirstMapping;
  while (length < need) length *= 2;
  return length;
}

// Maps (or maps again, farther) the file so that the mapping covers need
// bytes; a refusal is for good, and the file is then read with pread.
bool extend(View &v, int handle, uint64_t need) {
  const uint64_t length = mapping_for(need);
  void *p = MAP_FAILED;
  if (length <= SIZE_MAX) {
    const auto len = static_cast<size_t>(length);
    p = v.base == nullptr ? ::mmap(nullptr, len, PROT_READ, MAP_SHARED, handle, 0)
                          : ::mremap(v.base, static_cast<size_t>(v.mapped), len, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    unmap(v);
    v.refused = true;
    return false;
  }
  v.base = static_cast<unsigned char *>(p);
  v.mapped = length;
  settle(v);
  return true;
}

// The handle's first mapping, with the file's size asked once.
bool start(View &v, int handle) {
  struct stat st;
  if (!platform::guard_ready() || ::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < 0) {
    v.refused = true;
    return false;
  }
  v.size = static_cast<uint64_t>(st.st_size);
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  return extend(v, handle, v.size * 2);
}

}  // namespace

namespace platform {

void view_opened(int handle) {
  View *v = slot(handle);
  if (v == nullptr) return;
  std::lock_guard<std::mutex> hold(v->lock);
  forget(*v);
  v->ours = true;
  int seen = highest.load(std::memory_order_relaxed);
  while (seen < handle && !highest.compare_exchange_weak(seen, handle)) {
  }
}

void view_closing(int handle) {
  View *v = slot(handle);
  if (v == nullptr) return;
  std::lock_guard<std::mutex> hold(v->lock);
  forget(*v);
  v->ours = false;
}

bool view_read(int handle, uint64_t offset, void *buffer, uint32_t count) {
  View *v = slot(handle);
  if (v == nullptr || count == 0) return false;
  std::lock_guard<std::mutex> hold(v->lock);
  if (!v->ours || v->refused) return false;
  if (v->base == nullptr && !start(*v, handle)) return false;
  const uint64_t end = offset + count;
  if (end > v->size) return false;
  if (end > v->mapped && !extend(*v, handle, v->size)) return false;
  if (guarded_copy(buffer, v->base + offset, count)) return true;
  // The file was shortened under the mapping: start again at the next read,
  // with the size as it is then.
  forget(*v);
  return false;
}

void view_prefetch(int handle, uint64_t offset, uint32_t count) {
  View *v = slot(handle);
  if (v == nullptr || count == 0) return;
  std::lock_guard<std::mutex> hold(v->lock);
  const uint64_t end = offset + count;
  if (!v->ours || v->base == nullptr || end > v->size || end > v->mapped) return;
  // One touch per cache line; a prefetch never faults, even on a page the
  // file no longer has.
  constexpr uint64_t kLine = 64;
  for (uint64_t at = offset & ~(kLine - 1); at < end; at += kLine) {
    __builtin_prefetch(v->base + at, 0, 3);
  }
}

bool view_peek(int handle, uint64_t offset, void *buffer, uint32_t count) {
  View *v = slot(handle);
  if (v == nullptr || count == 0) return false;
  std::lock_guard<std::mutex> hold(v->lock);
  const uint64_t end = offset + count;
  if (!v->ours || v->base == nullptr || end > v->size || end > v->mapped) return false;
  // A page cut off under the mapping is left for the next read to find.
  return guarded_copy(buffer, v->base + offset, count);
}

void view_reached(int handle, uint64_t end) {
  View *v = slot(handle);
  if (v == nullptr || end <= v->quiet_below.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(v->lock);
  if (v->base != nullptr) v->size = std::max(v->size, end);
  settle(*v);
}

uint64_t view_known_size(int handle) {
  View *v = slot(handle);
  if (v == nullptr) return 0;
  std::lock_guard<std::mutex> hold(v->lock);
  return v->base != nullptr ? v->size : 0;
}

void view_cutting(int handle, uint64_t size) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return;
  const int last = highest.load();
  for (int h = 0; h <= last; ++h) {
    View &v = views[static_cast<size_t>(h)];
    std::lock_guard<std::mutex> hold(v.lock);
    if (v.base != nullptr && v.dev == st.st_dev && v.ino == st.st_ino) {
      v.size = std::min(v.size, size);
      settle(v);
    }
  }
}

void view_truncated(int handle, uint64_t size) {
  View *v = slot(handle);
  if (v == nullptr) return;
  std::lock_guard<std::mutex> hold(v->lock);
  if (v->base != nullptr) v->size = size;
  settle(*v);
}

}  // namespace platform
