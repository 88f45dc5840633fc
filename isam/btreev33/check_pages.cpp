// The pages of one index file against its trees and free chains (see
// bt_check_pages in isam/btreev33.h): every page claimed by one tree or one
// free chain, and, when every walk could be finished, no stretch of the file
// between the header area and end_offset claimed by none.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "isam/btreev33/internal.h"
#include "platform/platform.h"

namespace btree {
namespace {

std::string num(uint64_t v) {
  return std::to_string(v);
}

// A page of an index file claimed by a tree or a free chain.
struct Page {
  uint32_t address;
  uint32_t size;
  int32_t index;
  bool freed;
};

std::string index_name(int32_t index) {
  return "index " + std::to_string(index);
}

std::string claim(const Page &p) {
  return (p.freed ? "the free chain of " : "the tree of ") + index_name(p.index);
}

// The nodes of one tree, each met once and at most ten levels deep; false
// when the walk meets a node it cannot use.
class TreePages {
 public:
  TreePages(BtIndex *ix, int32_t index, std::vector<Page> &pages)
      : ix_(ix), index_(index), size_(h16(ix, FLEN_H_RECORD_LENGTH)), pages_(pages) {}

  bool node(uint32_t address, int depth) {
    if (depth > BT_MAX_DEPTH || !seen_.insert(address).second) return false;
    BtNode n;
    if (bt_read_node(ix_, static_cast<int32_t>(address), &n) != 0) {
      bt_scratch_release();
      return false;
    }
    std::vector<int32_t> children;
    children.push_back(n.left_child);
    for (int16_t i = 0; i < n.count; ++i) children.push_back(n.entries[i].child);
    bt_scratch_release();
    pages_.push_back({address, size_, index_, false});
    for (int32_t child : children) {
      if (child != 0 && !node(static_cast<uint32_t>(child), depth + 1)) return false;
    }
    return true;
  }

 private:
  BtIndex *ix_;
  int32_t index_;
  uint32_t size_;
  std::vector<Page> &pages_;
  std::set<uint32_t> seen_;
};

// The free chain of one index, no longer than its free_count.
bool free_pages(BtIndex *ix, int32_t index, std::vector<Page> &pages) {
  const uint32_t size = h16(ix, FLEN_H_RECORD_LENGTH);
  const uint32_t count = h32(ix, FLEN_H_FREE_COUNT);
  uint32_t a = h32(ix, FLEN_H_FREE_HEAD);
  for (uint32_t steps = 0; a != 0; ++steps) {
    if (steps >= count) return false;
    uint8_t image[9];
    if (plat_read_at(ix->fd, a, image, sizeof image) != static_cast<int32_t>(sizeof image) ||
        std::memcmp(image, isam::kDeletionMark, sizeof isam::kDeletionMark) != 0) {
      return false;
    }
    pages.push_back({a, size, index, true});
    a = isam::get_u32(image + 5);
  }
  return true;
}

class Claims {
 public:
  Claims(const char *file, BtCheckFn fn, void *context)
      : file_(file != nullptr ? file : "index file"), fn_(fn), context_(context) {}

  int32_t run(BtIndex *file, std::vector<Page> pages, bool complete) {
    std::sort(pages.begin(), pages.end(),
              [](const Page &a, const Page &b) { return a.address < b.address; });
    uint64_t cursor = uint64_t{h16(file, FLEN_H_SLOT_COUNT)} * FLEN_SLOT_SIZE;
    size_t reach = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const Page &p = pages[i];
      if (complete && p.address > cursor) lost(cursor, p.address);
      if (i > 0 && uint64_t{pages[reach].address} + pages[reach].size > p.address) {
        const Page &a = pages[reach];
        if (a.address == p.address && a.freed && p.freed) {
          add(p.address, "the freed page at " + num(p.address) + " is on the free chains of " +
                             index_name(a.index) + " and " + index_name(p.index));
        } else if (a.address == p.address) {
          add(p.address,
              "the page at " + num(p.address) + " belongs to " + claim(a) + " and to " + claim(p));
        } else {
          add(p.address, "the page at " + num(p.address) + " of " + claim(p) +
                             " lies inside the page at " + num(a.address) + " of " + claim(a));
        }
      }
      if (i == 0 ||
          uint64_t{p.address} + p.size > uint64_t{pages[reach].address} + pages[reach].size) {
        reach = i;
      }
      cursor = std::max<uint64_t>(cursor, uint64_t{p.address} + p.size);
    }
    const uint32_t end = h32(file, FLEN_H_END_OFFSET);
    if (complete && cursor < end) lost(cursor, end);
    return count_;
  }

 private:
  void lost(uint64_t from, uint64_t to) {
    add(static_cast<int64_t>(from),
        "bytes " + num(from) + ".." + num(to - 1) +
            " belong to no index: pages lost from every tree and free chain",
        BT_FINDING_LOST_PAGES);
  }
  void add(int64_t offset, const std::string &text, int16_t code = BT_FINDING_PAGE_CLAIMS) {
    ++count_;
    if (fn_ != nullptr) fn_(context_, file_, offset, code, text.c_str());
  }

  const char *file_;
  BtCheckFn fn_;
  void *context_;
  int32_t count_ = 0;
};

}  // namespace
}  // namespace btree

using namespace btree;

int32_t bt_check_pages(FlenFile *file, const char *name, int32_t slots, int32_t first_index,
                       BtCheckFn report, void *context) {
  if (file == nullptr || file->self != file || file->primary != file || file->header == nullptr ||
      slots < 0 || static_cast<uint32_t>(slots) > h32(file, FLEN_H_SLOTS_USED)) {
    return BT_FAIL(kRoutineCheck, kCodeBadArgument);
  }
  std::vector<Page> pages;
  bool complete = true;
  for (int32_t i = 0; i < slots; ++i) {
    BtIndex *ix = file + i;
    const int32_t index = first_index + i;
    const uint32_t root = h32(ix, FLEN_H_ROOT);
    const size_t before = pages.size();
    if (root != 0 && !TreePages(ix, index, pages).node(root, 1)) {
      // A tree walked only part way claims nothing.
      pages.resize(before);
      complete = false;
      continue;
    }
    if (!free_pages(ix, index, pages)) complete = false;
  }
  return Claims(name, report, context).run(file, std::move(pages), complete);
}
