// Walking an index in its own order (bt_walk), and the pages of one index
// file against its trees and free chains (bt_check_pages, see
// isam/btreev33.h): every page claimed by one tree or one
// free chain, and, when every walk could be finished, no stretch of the file
// between the header area and end_offset claimed by none.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "isam/btreev33/internal.h"
#include "isam/errstat.h"
#include "platform/platform.h"

namespace btree {
namespace {

std::string num(uint64_t v) {
  return std::to_string(v);
}

// A page of an index file claimed by a tree or a free chain.
struct Page {
  // The size is the record length of the claiming index, so pages of one file can differ in size
  // and a claim covers the bytes from address up to address + size.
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

// The nodes a walk has met: a bit for each place a page of the file can
// start at (the header area, then whole pages), the few other addresses a
// damaged tree may name in a set.
class Seen {
 public:
  explicit Seen(BtIndex *ix)
      : first_(uint32_t{h16(ix, FLEN_H_SLOT_COUNT)} * FLEN_SLOT_SIZE),
        size_(h16(ix, FLEN_H_RECORD_LENGTH)) {
    const int64_t file = plat_size(ix->fd);
    if (size_ > 0 && file > first_) {
      bits_.resize(static_cast<size_t>((static_cast<uint64_t>(file) - first_) / size_ + 1));
    }
  }

  // False when the address was met before.
  bool first_time(uint32_t address) {
    if (address >= first_ && size_ > 0 && (address - first_) % size_ == 0 &&
        (address - first_) / size_ < bits_.size()) {
      const size_t bit = (address - first_) / size_;
      if (bits_[bit]) return false;
      bits_[bit] = true;
      return true;
    }
    return other_.insert(address).second;
  }

 private:
  uint32_t first_;
  uint32_t size_;
  std::vector<bool> bits_;
  std::set<uint32_t> other_;
};

// An index walked in its own order: every node met once, at most ten levels
// deep, each read through the index module, so a damaged tree ends the walk
// at the node that shows it.
class Walk {
 public:
  Walk(BtIndex *ix, BtWalkNodeFn node_fn, BtWalkEntryFn entry_fn, void *context)
      : ix_(ix),
        k_(h16(ix, FLEN_H_KEY_LENGTH)),
        node_fn_(node_fn),
        entry_fn_(entry_fn),
        context_(context),
        seen_(ix) {}

  bool node(uint32_t address, int depth) {
    if (depth > BT_MAX_DEPTH) return stop(address, "the tree is deeper than ten levels");
    if (!seen_.first_time(address)) return stop(address, "node reached twice");
    BtNode n;
    if (bt_read_node(ix_, static_cast<int32_t>(address), &n) != 0) {
      bt_scratch_release();
      std::string said(err_report(nullptr, 0), '\0');
      err_report(said.data(), said.size() + 1);
      return stop(address, "node cannot be used: " + said);
    }
    // Copy out what is needed; the key areas go back at once.
    const auto count = static_cast<size_t>(std::clamp<int16_t>(n.count, 0, BT_MAX_ENTRIES));
    int32_t records[BT_MAX_ENTRIES];
    int32_t children[BT_MAX_ENTRIES];
    std::vector<uint8_t> keys(count * k_);
    for (size_t i = 0; i < count; ++i) {
      if (k_ > 0) std::memcpy(keys.data() + i * k_, n.entries[i].key, k_);
      records[i] = n.entries[i].record;
      children[i] = n.entries[i].child;
    }
    const int32_t left = n.left_child;
    bt_scratch_release();
    if (node_fn_ != nullptr) node_fn_(context_, address);
    if (left != 0 && !node(static_cast<uint32_t>(left), depth + 1)) return false;
    for (size_t i = 0; i < count; ++i) {
      if (entry_fn_ != nullptr) entry_fn_(context_, keys.data() + i * k_, records[i], address);
      if (children[i] != 0 && !node(static_cast<uint32_t>(children[i]), depth + 1)) return false;
    }
    return true;
  }

  // Set only when node() has returned false. The outer levels pass the false up without calling
  // stop() again, so the values stay those of the node where the walk ended.
  uint32_t stopped_at = 0;
  std::string why;

 private:
  bool stop(uint32_t address, const std::string &text) {
    stopped_at = address;
    why = text;
    return false;
  }
  BtIndex *ix_;
  uint16_t k_;
  BtWalkNodeFn node_fn_;
  BtWalkEntryFn entry_fn_;
  void *context_;
  Seen seen_;
};

struct TreeClaim {
  // A reference, so claims land directly in the caller's list, which must outlive the walk.
  std::vector<Page> &pages;
  uint32_t size;
  int32_t index;
};

void claim_node(void *context, uint32_t address) {
  auto &c = *static_cast<TreeClaim *>(context);
  c.pages.push_back({address, c.size, c.index, false});
}

// The free chain of one index, no longer than its free_count.
bool free_pages(BtIndex *ix, int32_t index, std::vector<Page> &pages) {
  const uint32_t size = h16(ix, FLEN_H_RECORD_LENGTH);
  const uint32_t count = h32(ix, FLEN_H_FREE_COUNT);
  uint32_t a = h32(ix, FLEN_H_FREE_HEAD);
  for (uint32_t steps = 0; a != 0; ++steps) {
    // Also ends a chain that loops. With a count of 2, a third nonzero address arrives at steps ==
    // 2 and fails; a chain shorter than the count is accepted here. Pages pushed before a failure
    // stay in the list.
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

  // Sweeps the pages in address order. cursor is the end of the bytes accounted for so far, and
  // reach is the page that extends furthest. Overlaps are reported even when complete is false,
  // but gaps are not, since an unfinished walk may have left their pages unclaimed.
  int32_t run(BtIndex *file, std::vector<Page> pages, bool complete) {
    std::sort(pages.begin(), pages.end(),
              [](const Page &a, const Page &b) { return a.address < b.address; });
    uint64_t cursor = uint64_t{h16(file, FLEN_H_SLOT_COUNT)} * FLEN_SLOT_SIZE;
    size_t reach = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const Page &p = pages[i];
      if (complete && p.address > cursor) lost(cursor, p.address);
      // Comparing with the furthest-reaching page, not the previous one, catches overlaps past a
      // short page. With pages 1000 (size 200), 1050 (size 50) and 1150 (size 100), the third is
      // clear of the second, which ends at 1100, but lies inside the first, which ends at 1200.
      // The 64-bit sums cannot wrap.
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
      // The maximum keeps a nested page, or one inside the header area, from moving the cursor
      // back and reporting a false gap.
      cursor = std::max<uint64_t>(cursor, uint64_t{p.address} + p.size);
    }
    const uint32_t end = h32(file, FLEN_H_END_OFFSET);
    if (complete && cursor < end) lost(cursor, end);
    return count_;
  }

 private:
  // The range excludes `to`: from 2000 to 2100 is reported as bytes 2000..2099.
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

// Returns 0 for a finished walk or an empty index and -1 for one that stopped at a node. A handle
// that is refused leaves stopped_at at 0 and why empty.
int16_t bt_walk(BtIndex *ix, BtWalkNodeFn node_fn, BtWalkEntryFn entry_fn, void *context,
                uint32_t *stopped_at, char *why, size_t why_size) {
  if (stopped_at != nullptr) *stopped_at = 0;
  if (why != nullptr && why_size > 0) why[0] = '\0';
  if (ix == nullptr || ix->self != ix || ix->header == nullptr) {
    return BT_FAIL(kRoutineCheck, ERR_BAD_ARGUMENT);
  }
  const uint32_t root = h32(ix, FLEN_H_ROOT);
  if (root == 0) return 0;
  Walk walk(ix, node_fn, entry_fn, context);
  if (walk.node(root, 1)) return 0;
  if (stopped_at != nullptr) *stopped_at = walk.stopped_at;
  if (why != nullptr && why_size > 0) std::snprintf(why, why_size, "%s", walk.why.c_str());
  return -1;
}

int32_t bt_check_pages(FlenFile *file, const char *name, int32_t slots, int32_t first_index,
                       BtCheckFn report, void *context) {
  // The handle must be that of slot 0, because the loop below reaches the other indexes as file +
  // i.
  if (file == nullptr || file->self != file || file->primary != file || file->header == nullptr ||
      slots < 0 || static_cast<uint32_t>(slots) > h32(file, FLEN_H_SLOTS_USED)) {
    return BT_FAIL(kRoutineCheck, ERR_BAD_ARGUMENT);
  }
  std::vector<Page> pages;
  bool complete = true;
  for (int32_t i = 0; i < slots; ++i) {
    BtIndex *ix = file + i;
    const int32_t index = first_index + i;
    const size_t before = pages.size();
    TreeClaim claim{pages, h16(ix, FLEN_H_RECORD_LENGTH), index};
    if (bt_walk(ix, claim_node, nullptr, &claim, nullptr, nullptr, 0) != 0) {
      // A tree walked only part way claims nothing.
      pages.resize(before);
      // Turns off gap reporting for the whole file; the continue also skips this index's free
      // chain.
      complete = false;
      continue;
    }
    if (!free_pages(ix, index, pages)) complete = false;
  }
  return Claims(name, report, context).run(file, std::move(pages), complete);
}
