// The held pages of handles: per handle a two-level table of pages by page
// number (a 32-bit offset plus a 32-bit count reaches below 2^33, so 2^21
// page numbers: 2,048 leaves of 1,024), filled on demand.
#include "platform/held.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/views.h"

namespace platform::held {

namespace {

constexpr uint32_t kLeafPages = 1024;
constexpr uint32_t kLeaves = 2048;
// A write-back moves up to this many adjacent pages in one transfer.
constexpr uint32_t kRunPages = 64;

struct Leaf {
  std::array<uint8_t *, kLeafPages> pages{};
  uint32_t held = 0;  // pages not null
};

struct Held {
  std::mutex lock;
  uint64_t budget = 0;  // bytes of pages held before a write-back starts
  uint64_t size = 0;    // the file as its writes leave it
  uint64_t below = 0;   // how far the file below reaches
  uint64_t held_pages = 0;
  std::array<Leaf *, kLeaves> leaves{};
  uint8_t *run = nullptr;  // kRunPages pages, the transfer of a write-back
  uint64_t hand = 1;       // where the next write-back past the budget starts

  ~Held() {
    for (Leaf *leaf : leaves) {
      if (leaf == nullptr) continue;
      for (uint8_t *p : leaf->pages) delete[] p;
      delete leaf;
    }
    delete[] run;
  }

  uint8_t *page(uint64_t n) const {
    const Leaf *leaf = leaves[n / kLeafPages];
    return leaf == nullptr ? nullptr : leaf->pages[n % kLeafPages];
  }
};

std::array<std::atomic<Held *>, kMaxViews> table{};

Held *of(int handle) {
  if (handle < 0 || handle >= kMaxViews) return nullptr;
  return table[static_cast<size_t>(handle)].load(std::memory_order_acquire);
}

// The page to write into, filled from the file below when it is new; null
// when memory or the read fails.
uint8_t *page_for_write(Held &h, int handle, uint64_t n, const PlatIo &below) {
  Leaf *&leaf = h.leaves[n / kLeafPages];
  if (leaf == nullptr) {
    leaf = new (std::nothrow) Leaf;
    if (leaf == nullptr) return nullptr;
  }
  uint8_t *&p = leaf->pages[n % kLeafPages];
  if (p != nullptr) return p;
  auto *fresh = new (std::nothrow) uint8_t[kHeldPage]();
  if (fresh == nullptr) return nullptr;
  const uint64_t start = n * kHeldPage;
  if (start < h.below) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kHeldPage, h.below - start));
    if (below.read_at(handle, static_cast<uint32_t>(start), fresh, want) < 0) {
      delete[] fresh;
      return nullptr;
    }
  }
  p = fresh;
  ++leaf->held;
  ++h.held_pages;
  return p;
}

// Lets page n go, and its leaf with its last page.
void drop(Held &h, uint64_t n) {
  Leaf *&leaf = h.leaves[n / kLeafPages];
  uint8_t *&p = leaf->pages[n % kLeafPages];
  delete[] p;
  p = nullptr;
  --h.held_pages;
  if (--leaf->held == 0) {
    delete leaf;
    leaf = nullptr;
  }
}

// Writes pages first .. first + count - 1 (all held) in one transfer, up to
// the file's size, and lets them go; false when the transfer falls short
// (the pages stay held).
bool put_run(Held &h, int handle, uint64_t first, uint32_t count, const PlatIo &below) {
  const uint64_t start = first * kHeldPage;
  const uint64_t end = std::min(h.size, (first + count) * kHeldPage);
  if (end <= start) {
    for (uint32_t i = 0; i < count; ++i) drop(h, first + i);
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(h.run + i * kHeldPage, h.page(first + i), kHeldPage);
  }
  const auto length = static_cast<uint32_t>(end - start);
  if (below.write_at(handle, static_cast<uint32_t>(start), h.run, length) !=
      static_cast<int32_t>(length)) {
    return false;
  }
  h.below = std::max(h.below, end);
  for (uint32_t i = 0; i < count; ++i) drop(h, first + i);
  return true;
}

int write_back_held(Held &h, int handle, const PlatIo &below) {
  if (h.held_pages == 0) return 0;
  if (h.run == nullptr) {
    h.run = new (std::nothrow) uint8_t[kRunPages * kHeldPage];
    if (h.run == nullptr) return -1;
  }
  uint64_t first = 0;
  uint32_t count = 0;
  for (uint64_t l = 0; l < kLeaves; ++l) {
    if (h.leaves[l] == nullptr) continue;
    for (uint64_t i = 0; i < kLeafPages; ++i) {
      const uint64_t n = l * kLeafPages + i;
      if (n == 0 || h.leaves[l]->pages[i] == nullptr) continue;
      if (count > 0 && (n != first + count || count == kRunPages)) {
        if (!put_run(h, handle, first, count, below)) return -1;
        count = 0;
      }
      if (count == 0) first = n;
      ++count;
    }
  }
  if (count > 0 && !put_run(h, handle, first, count, below)) return -1;
  // The header's page after everything it describes.
  if (h.page(0) != nullptr && !put_run(h, handle, 0, 1, below)) return -1;
  for (Leaf *&leaf : h.leaves) {
    delete leaf;
    leaf = nullptr;
  }
  return 0;
}

// Past the budget: the held pages from where the last such write-back
// stopped on, in file order and around to the start again, go down until a
// quarter of the budget is free, so that the pages written since stay
// held; the header's page stays held too.
int write_back_part(Held &h, int handle, const PlatIo &below) {
  if (h.run == nullptr) {
    h.run = new (std::nothrow) uint8_t[kRunPages * kHeldPage];
    if (h.run == nullptr) return -1;
  }
  const uint64_t keep = h.budget / kHeldPage * 3 / 4;
  const uint64_t pages = uint64_t{kLeaves} * kLeafPages;
  uint64_t first = 0;
  uint32_t count = 0;
  uint64_t n = h.hand;
  // Pages 1 .. pages - 1, each once at most.
  for (uint64_t seen = 0; seen < pages - 1 && h.held_pages - count > keep; ++seen, ++n) {
    if (n == pages) n = 1;
    if (h.leaves[n / kLeafPages] == nullptr) {
      // A whole leaf holds nothing: on to the next one.
      const uint64_t next = (n / kLeafPages + 1) * kLeafPages;
      seen += next - n - 1;
      n = next - 1;
      continue;
    }
    if (n == 0 || h.page(n) == nullptr) continue;
    if (count > 0 && (n != first + count || count == kRunPages)) {
      if (!put_run(h, handle, first, count, below)) return -1;
      count = 0;
    }
    if (count == 0) first = n;
    ++count;
  }
  if (count > 0 && !put_run(h, handle, first, count, below)) return -1;
  h.hand = n;
  return 0;
}

}  // namespace

bool is_held(int handle) {
  return of(handle) != nullptr;
}

int hold(int handle, uint32_t budget, const PlatIo &below) {
  if (handle < 0 || handle >= kMaxViews) return -1;
  if (Held *held = of(handle); held != nullptr) {
    // Held already: the new budget holds from now on, and pages above it go
    // down at once.
    std::lock_guard<std::mutex> hold(held->lock);
    held->budget = std::max<uint64_t>(budget, kHeldPage);
    if (held->held_pages * kHeldPage > held->budget) return write_back_held(*held, handle, below);
    return 0;
  }
  const int64_t size = below.size(handle);
  if (size < 0) return -1;
  auto h = std::unique_ptr<Held>(new (std::nothrow) Held);
  if (h == nullptr) return -1;
  h->budget = std::max<uint64_t>(budget, kHeldPage);
  h->size = static_cast<uint64_t>(size);
  h->below = h->size;
  table[static_cast<size_t>(handle)].store(h.release(), std::memory_order_release);
  held_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int write_back(int handle, const PlatIo &below) {
  Held *h = of(handle);
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> hold(h->lock);
  return write_back_held(*h, handle, below);
}

int release(int handle, const PlatIo &below) {
  Held *h = of(handle);
  if (h == nullptr) return 0;
  int result;
  {
    std::lock_guard<std::mutex> hold(h->lock);
    result = write_back_held(*h, handle, below);
  }
  table[static_cast<size_t>(handle)].store(nullptr, std::memory_order_release);
  held_count.fetch_sub(1, std::memory_order_relaxed);
  delete h;
  return result;
}

int32_t read_at(int handle, uint32_t offset, void *buffer, uint32_t count, const PlatIo &below) {
  Held *h = of(handle);
  if (h == nullptr) return below.read_at(handle, offset, buffer, count);
  std::lock_guard<std::mutex> hold(h->lock);
  if (offset >= h->size || count == 0) return below.read_at(handle, offset, buffer, count);
  const uint64_t end = std::min<uint64_t>(uint64_t{offset} + count, h->size);
  auto *out = static_cast<uint8_t *>(buffer);
  // Bytes not held are read from below a run at a time, zeros past its end.
  uint64_t gap = offset;
  auto fill_gap = [&](uint64_t to) -> bool {
    if (gap >= to) return true;
    uint8_t *at = out + (gap - offset);
    const uint64_t readable = gap < h->below ? std::min(to, h->below) - gap : 0;
    int32_t got = 0;
    if (readable > 0) {
      got = below.read_at(handle, static_cast<uint32_t>(gap), at, static_cast<uint32_t>(readable));
      if (got < 0) return false;
    }
    std::memset(at + got, 0, static_cast<size_t>(to - gap) - static_cast<size_t>(got));
    return true;
  };
  for (uint64_t n = offset / kHeldPage; n * kHeldPage < end; ++n) {
    const uint8_t *p = h->page(n);
    if (p == nullptr) continue;
    const uint64_t from = std::max<uint64_t>(n * kHeldPage, offset);
    const uint64_t to = std::min<uint64_t>((n + 1) * kHeldPage, end);
    if (!fill_gap(from)) return PLAT_IO_ERROR;
    std::memcpy(out + (from - offset), p + (from - n * kHeldPage), static_cast<size_t>(to - from));
    gap = to;
  }
  if (!fill_gap(end)) return PLAT_IO_ERROR;
  return static_cast<int32_t>(end - offset);
}

int32_t write_at(int handle, uint32_t offset, const void *buffer, uint32_t count,
                 const PlatIo &below) {
  Held *h = of(handle);
  if (h == nullptr) return below.write_at(handle, offset, buffer, count);
  if (count == 0) return 0;
  const uint64_t end = uint64_t{offset} + count;
  // A held page is written back at its own offset, which must be a 32-bit
  // one: a write that reaches past 4 GiB is refused here.
  if (end > (uint64_t{1} << 32)) return PLAT_SEEK_FAILED;
  std::lock_guard<std::mutex> hold(h->lock);
  const uint64_t last = (end - 1) / kHeldPage;
  // Every page first, so that a failure changes nothing held.
  for (uint64_t n = offset / kHeldPage; n <= last; ++n) {
    if (page_for_write(*h, handle, n, below) == nullptr) return PLAT_IO_ERROR;
  }
  const auto *in = static_cast<const uint8_t *>(buffer);
  for (uint64_t n = offset / kHeldPage; n <= last; ++n) {
    const uint64_t from = std::max<uint64_t>(n * kHeldPage, offset);
    const uint64_t to = std::min<uint64_t>((n + 1) * kHeldPage, end);
    std::memcpy(h->page(n) + (from - n * kHeldPage), in + (from - offset),
                static_cast<size_t>(to - from));
  }
  h->size = std::max(h->size, end);
  // Over the budget a part goes down; a write-back that fails fails the
  // write that set it off.
  if (h->held_pages * kHeldPage > h->budget && write_back_part(*h, handle, below) != 0) {
    return PLAT_IO_ERROR;
  }
  return static_cast<int32_t>(count);
}

int truncate(int handle, uint32_t size, const PlatIo &below) {
  Held *h = of(handle);
  if (h == nullptr) return below.truncate(handle, size);
  std::lock_guard<std::mutex> hold(h->lock);
  if (write_back_held(*h, handle, below) != 0 || below.truncate(handle, size) != 0) return -1;
  h->size = size;
  h->below = size;
  return 0;
}

int64_t size(int handle, const PlatIo &below) {
  Held *h = of(handle);
  const int64_t on_disk = below.size(handle);
  if (h == nullptr || on_disk < 0) return on_disk;
  std::lock_guard<std::mutex> hold(h->lock);
  return std::max<int64_t>(on_disk, static_cast<int64_t>(h->size));
}

}  // namespace platform::held
