// The structural check of a map and store pair (see check.h).
#include "isam/vlen3/check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

namespace vlen3 {

namespace {

struct Extent {
  uint32_t offset;
  uint32_t size;
  uint32_t owner;  // record number, or 0 for a block on the heap
};

class Checker {
 public:
  explicit Checker(VlenFile &f) : f_(f) {}

  CheckReport run() {
    const uint32_t top = highest(f_);
    if (!walk_heap() || !walk_freed_numbers(top) || !read_entries(top) || !no_overlap()) {
      return report_;
    }
    if (report_.heap_bytes_walked != static_cast<uint64_t>(static_cast<int64_t>(heap_bytes(f_)))) {
      return problem("heap_bytes is " + std::to_string(heap_bytes(f_)) + " but the lists hold " +
                     std::to_string(report_.heap_bytes_walked));
    }
    return report_;
  }

 private:
  CheckReport problem(const std::string &text) {
    report_.ok = false;
    if (report_.problem.empty()) report_.problem = text;
    return report_;
  }
  bool fails(const std::string &text) {
    problem(text);
    return false;
  }

  // Blocks must lie between the first block and store_end.
  bool inside(uint32_t o, uint32_t s) const {
    const uint32_t end = store_end(f_);
    return o >= data_start(f_) && o <= end && s <= end - o;
  }

  bool walk_heap() {
    const uint16_t mb = min_block(f_);
    const uint16_t u = unit(f_);
    const uint32_t heads = head_count_of(mb, max_block(f_), u);
    // No list can hold more blocks than the store has room for.
    const uint32_t bound = (store_end(f_) - data_start(f_)) / mb + 1;
    for (uint32_t i = 0; i < heads; ++i) {
      const uint32_t s = mb + i * u;
      uint32_t o = 0;
      if (read_head(f_, s, o) != 0) return fails("heap head for size " + std::to_string(s));
      for (uint32_t steps = 0; o != 0; ++steps) {
        if (steps > bound) return fails("delete heap list of size " + std::to_string(s) + " loops");
        if (!inside(o, s)) {
          return fails("heap block at " + std::to_string(o) + " lies outside the store");
        }
        uint8_t b[kFreedImageSize];
        if (plat_read_at(f_.store_fd, o, b, sizeof b) != static_cast<int32_t>(sizeof b)) {
          return fails("heap block at " + std::to_string(o) + " cannot be read");
        }
        const uint16_t old_length = isam::get_u16(b);
        if (std::memcmp(b + 2, isam::kDeletionMark, sizeof isam::kDeletionMark) != 0 ||
            old_length < 2 || old_length > max_block(f_) || block_size(f_, old_length) != s) {
          return fails("heap block at " + std::to_string(o) + " has no freed image of size " +
                       std::to_string(s));
        }
        extents_.push_back({o, s, 0});
        ++report_.heap_blocks;
        report_.heap_bytes_walked += s;
        o = isam::get_u32(b + 7);
      }
    }
    return true;
  }

  bool walk_freed_numbers(uint32_t top) {
    const uint32_t count = h32(f_, VLEN_H_FREE_NUMBERS);
    freed_.assign(static_cast<size_t>(top) + 1, false);
    uint32_t n = h32(f_, VLEN_H_FREE_NUMBER_HEAD);
    while (n != 0) {
      if (n > top) return fails("freed number " + std::to_string(n) + " is above highest");
      if (freed_[n]) return fails("freed-number chain loops at " + std::to_string(n));
      if (report_.freed_numbers == count)
        return fails("freed-number chain is longer than its count");
      freed_[n] = true;
      ++report_.freed_numbers;
      MapEntry e;
      if (read_entry(f_, n, e) != 0) return fails("map entry " + std::to_string(n));
      if (e.length != 0) return fails("freed number " + std::to_string(n) + " holds data");
      n = e.link;
    }
    if (report_.freed_numbers != count)
      return fails("freed-number chain is shorter than its count");
    return true;
  }

  bool read_entries(uint32_t top) {
    Handle &h = handle_of(f_);
    for (uint32_t n = 1; n <= top; ++n) {
      MapEntry e;
      if (read_entry(f_, n, e) != 0) return fails("map entry " + std::to_string(n));
      if (e.length == 0) {
        if (!freed_[n]) {
          if (e.link != 0) return fails("empty map entry " + std::to_string(n) + " has a link");
          ++report_.empty_records;
        }
        continue;
      }
      if (freed_[n]) return fails("freed number " + std::to_string(n) + " holds data");
      const uint32_t s = e.length >= 2 && e.length <= max_block(f_) ? block_size(f_, e.length) : 0;
      if (s == 0 || !inside(e.link, s) || entry_damaged(h, e)) {
        return fails("map entry " + std::to_string(n) + " names no block of the store");
      }
      uint8_t b[2];
      if (plat_read_at(f_.store_fd, e.link, b, sizeof b) != static_cast<int32_t>(sizeof b) ||
          isam::get_u16(b) != s) {
        return fails("block of record " + std::to_string(n) + " has the wrong size word");
      }
      extents_.push_back({e.link, s, n});
      ++report_.live_records;
    }
    return true;
  }

  bool no_overlap() {
    std::sort(extents_.begin(), extents_.end(),
              [](const Extent &a, const Extent &b) { return a.offset < b.offset; });
    for (size_t i = 1; i < extents_.size(); ++i) {
      const Extent &a = extents_[i - 1];
      const Extent &b = extents_[i];
      if (uint64_t{a.offset} + a.size > b.offset) {
        return fails("blocks at " + std::to_string(a.offset) + " (record " +
                     std::to_string(a.owner) + ") and " + std::to_string(b.offset) + " (record " +
                     std::to_string(b.owner) + ") overlap");
      }
    }
    return true;
  }

  VlenFile &f_;
  CheckReport report_;
  std::vector<Extent> extents_;
  std::vector<bool> freed_;
};

}  // namespace

CheckReport check_pair(VlenFile *file) {
  if (file == nullptr || file->self != file) {
    CheckReport r;
    r.ok = false;
    r.problem = "not an open handle";
    return r;
  }
  return Checker(*file).run();
}

}  // namespace vlen3
