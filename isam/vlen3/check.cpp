// The checks of a map and store pair (see vlen_check in isam/vlen3.h).
// Every walk reads the files directly, bounded by what they can hold, and
// goes on past a finding wherever what follows does not depend on it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

namespace vlen3 {

namespace {

// The sharing table at VLEN_H_LOCKS: 180 bytes of 6-byte entries.
constexpr uint16_t kLockEntries = 30;

// Takes any unsigned width without loss. A value that can be negative, such as heap_bytes, goes to
// std::to_string directly, since here -1 would print as 18446744073709551615.
std::string num(uint64_t v) {
  return std::to_string(v);
}

// Picks the singular only for exactly 1, so 0 and 2 both give "bytes".
std::string bytes_counted(uint64_t n) {
  return num(n) + (n == 1 ? " byte" : " bytes");
}

// Hands findings to the caller's function and counts them.
class Reporter {
 public:
  // Copies both names, so the caller's strings need not outlive the constructor. A null name falls
  // back to the plain word used in messages.
  Reporter(VlenCheckFn fn, void *context, const char *map_name, const char *store_name)
      : fn_(fn),
        context_(context),
        mp_(map_name != nullptr ? map_name : "map"),
        st_(store_name != nullptr ? store_name : "store") {}

  void map(int64_t offset, int16_t code, const std::string &text) { add(mp_, offset, code, text); }
  void store(int64_t offset, int16_t code, const std::string &text) {
    add(st_, offset, code, text);
  }
  // Counts before looking at the callback, so a null callback still gives the right total. The
  // strings handed over belong to this class or to a temporary of the calling line, so a callback
  // that wants to keep the text must copy it.
  void add(const std::string &file, int64_t offset, int16_t code, const std::string &text) {
    ++count_;
    if (fn_ != nullptr) fn_(context_, file.c_str(), offset, code, text.c_str());
  }
  const std::string &map_name() const { return mp_; }
  const std::string &store_name() const { return st_; }
  int32_t count() const { return count_; }

 private:
  VlenCheckFn fn_;
  void *context_;
  std::string mp_, st_;
  int32_t count_ = 0;
};

// A stretch of the store that a map entry or a delete heap list claims.
// 16 bytes, one for each block of the store; a record's is reported at its
// map entry, which follows from its number.
struct Extent {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t record = 0;  // 0: a block on the delete heap
  // For a record, whether the first two bytes of its block were read and equal the size worked out
  // from its length. Freed blocks are added with true because heap() has already tested their
  // image.
  bool size_word_ok = true;
};

// Gathers every claim on the store into one list of extents, then sorts that list to find overlaps
// and gaps. The counts and extents accumulate in the object, so one instance serves for one run.
class PairChecker {
 public:
  // Takes the header's figures once, so all passes work from the same limits. min_ must not be
  // zero, because heap() divides by it.
  PairChecker(VlenFile &f, Reporter &out) : out_(out), f_(f) {
    min_ = min_block(f);
    max_ = max_block(f);
    unit_ = unit(f);
    highest_ = highest(f);
    first_ = data_start(f);
    end_ = store_end(f);
  }

  void run() {
    // One extent a record number at most (the open held highest to the map
    // file's size), so the list is not grown by copies of itself.
    extents_.reserve(highest_);
    // The order matters: entries() consults the freed numbers marked here, and overlaps() needs
    // the extents that both heap() and entries() add. Run earlier, overlaps() would report live
    // blocks as gaps.
    freed_numbers();
    heap();
    entries();
    overlaps();
  }

  VlenCheckCounts counts{};

 private:
  uint32_t size_of(uint32_t length) const { return block_size(f_, length); }
  // Compares the size with the room left instead of adding it to the offset, which could wrap in
  // 32 bits. With end_ 1024, offset 1000 and size 32, only 24 bytes are left, so the block is
  // refused. The test o <= end_ must come first to keep the subtraction from wrapping.
  bool in_store(uint32_t o, uint32_t s) const { return o >= first_ && o <= end_ && s <= end_ - o; }
  uint32_t entry_at(uint32_t n) const { return static_cast<uint32_t>(entry_offset(f_, n)); }

  // Follows the chain of freed record numbers through the map entries, marking each in freed_. It
  // stops at the first broken link, since nothing after it can be relied on; numbers marked up to
  // then stay marked for entry().
  void freed_numbers() {
    const uint32_t count = h32(f_, VLEN_H_FREE_NUMBERS);
    // One slot more than the highest number, so a record number is its own index and slot 0 stays
    // unused. Widening before the addition keeps it from wrapping.
    freed_.assign(static_cast<size_t>(highest_) + 1, false);
    uint32_t n = h32(f_, VLEN_H_FREE_NUMBER_HEAD);
    // Where the link now in n was read from: the header at first, then the entry of the previous
    // record. A bad link is thus reported at the place that holds it, not at the place it names.
    uint32_t link_at = VLEN_H_FREE_NUMBER_HEAD;
    uint32_t &walked = counts.freed_numbers;
    while (n != 0) {
      if (n > highest_) {
        out_.map(
            link_at, VLEN_FINDING_FREED_CHAIN,
            "the freed-number chain names record " + num(n) + ", above highest " + num(highest_));
        return;
      }
      // Tested before the count, so a chain that returns to an earlier number is called a loop
      // even if the count is used up too. It also bounds the walk, as each round must mark a new
      // number.
      if (freed_[n]) {
        out_.map(link_at, VLEN_FINDING_FREED_CHAIN,
                 "the freed-number chain loops back to record " + num(n));
        return;
      }
      // The count is used up but another link follows. With count 2 and the chain 7, 3, 9, records
      // 7 and 3 are marked and the walk stops at 9.
      if (walked == count) {
        out_.map(VLEN_H_FREE_NUMBERS, VLEN_FINDING_FREED_CHAIN,
                 "the freed-number chain is longer than its count " + num(count));
        return;
      }
      uint8_t e[kEntrySize];
      if (plat_read_at(f_.map_fd, entry_at(n), e, sizeof e) != static_cast<int32_t>(sizeof e)) {
        out_.map(entry_at(n), VLEN_FINDING_UNREADABLE,
                 "the map entry of record " + num(n) + " cannot be read");
        return;
      }
      // Bytes 4 and 5 of an entry hold the length, which is 0 for a freed number; bytes 0 to 3
      // then hold the next number on the chain, with 0 as its end.
      if (isam::get_u16(e + 4) != 0) {
        out_.map(entry_at(n), VLEN_FINDING_FREED_CHAIN,
                 "record " + num(n) + " is on the freed-number chain but its map entry holds data");
        return;
      }
      freed_[n] = true;
      ++walked;
      link_at = entry_at(n);
      n = isam::get_u32(e);
    }
    // Only a chain that is too short gets this far, because a longer one returned inside the loop.
    if (walked != count) {
      out_.map(
          VLEN_H_FREE_NUMBERS, VLEN_FINDING_FREED_CHAIN,
          "free_numbers is " + num(count) + ", but the freed-number chain holds " + num(walked));
    }
  }

  // Walks one delete heap list for each block size, adding each accepted block to extents_. A bad
  // block ends only its own list; the walk goes on with the next head.
  void heap() {
    const uint32_t heads = head_count_of(min_, max_, unit_);
    // No list can hold more blocks than the store has room for.
    const uint32_t bound = (end_ > first_ ? end_ - first_ : 0) / min_ + 1;
    // Shared by all the lists, so it catches a block listed under two sizes as well as a list that
    // loops.
    std::map<uint32_t, uint32_t> listed;  // block offset -> list size
    // Stays true only while every list has been followed to its end. After a list was cut short
    // the byte total is incomplete, and comparing it with the header would add a misleading
    // finding.
    bool sound = true;
    for (uint32_t i = 0; i < heads; ++i) {
      HeapWalk walk(f_, i);
      const uint32_t s = walk.size();
      if (!walk.head_read()) {
        out_.map(walk.head_at(), VLEN_FINDING_UNREADABLE,
                 "the delete heap head for size " + num(s) + " cannot be read");
        sound = false;
        continue;
      }
      for (uint32_t steps = 0; walk.block() != 0; ++steps) {
        const uint32_t o = walk.block();
        // The link to the current block may lie in the map or in the store, so the finding must
        // name the file that link_at() refers to.
        const std::string &link_file = walk.link_in_map() ? out_.map_name() : out_.store_name();
        if (steps > bound) {
          out_.add(link_file, walk.link_at(), VLEN_FINDING_HEAP,
                   "the delete heap list of size " + num(s) + " does not end");
          sound = false;
          break;
        }
        // Must precede the reads below, so that no offset outside the store's blocks is read or
        // entered in extents_.
        if (!in_store(o, s)) {
          out_.add(link_file, walk.link_at(), VLEN_FINDING_HEAP,
                   "the delete heap list of size " + num(s) + " names store offset " + num(o) +
                       ", outside the blocks of the store");
          sound = false;
          break;
        }
        const auto again = listed.find(o);
        if (again != listed.end()) {
          out_.store(o, VLEN_FINDING_HEAP,
                     again->second == s
                         ? "the block at " + num(o) + " is on the delete heap list of size " +
                               num(s) + " twice (the list loops)"
                         : "the block at " + num(o) + " is on the delete heap lists of sizes " +
                               num(again->second) + " and " + num(s));
          sound = false;
          break;
        }
        if (!walk.read_image()) {
          out_.store(o, VLEN_FINDING_UNREADABLE,
                     "the freed block at " + num(o) + " cannot be read");
          sound = false;
          break;
        }
        if (!freed_image_of_size(f_, walk.image(), s)) {
          out_.store(o, VLEN_FINDING_HEAP,
                     "the block at " + num(o) + " is on the delete heap list of size " + num(s) +
                         " but carries no freed image of that size");
          sound = false;
          break;
        }
        // Recorded only after all tests have passed, so a rejected block adds nothing to the
        // totals or the extents.
        listed[o] = s;
        extents_.push_back({o, s, 0, true});
        ++counts.heap_blocks;
        counts.heap_bytes_walked += s;
        walk.next();
      }
    }
    const int32_t said = heap_bytes(f_);
    // Compared as signed 64-bit values, so a negative heap_bytes shows up as a mismatch instead of
    // turning into a large unsigned number.
    if (sound && static_cast<int64_t>(counts.heap_bytes_walked) != said) {
      out_.map(VLEN_H_HEAP_BYTES, VLEN_FINDING_HEAP_BYTES,
               "heap_bytes is " + std::to_string(said) + ", but the delete heap lists hold " +
                   num(counts.heap_bytes_walked) + " bytes");
    }
  }

  // Reads the map entries in chunks of up to 4096, or 24576 bytes, to spare a read per record.
  // With highest_ 5000 the chunks hold 4096 and 904 entries. With highest_ 0 the loop does not
  // run.
  void entries() {
    constexpr uint32_t kChunk = 4096;
    std::vector<uint8_t> chunk;
    for (uint32_t first = 1; first <= highest_; first += kChunk) {
      const uint32_t count = std::min(kChunk, highest_ - first + 1);
      chunk.assign(static_cast<size_t>(count) * kEntrySize, 0);
      if (plat_read_at(f_.map_fd, entry_at(first), chunk.data(), count * kEntrySize) !=
          static_cast<int32_t>(count * kEntrySize)) {
        out_.map(entry_at(first), VLEN_FINDING_UNREADABLE,
                 "the map entries from record " + num(first) + " on cannot be read");
        // Gives up on the remaining entries too. Their blocks are then missing from extents_, so
        // overlaps() can report the space they use as gaps.
        return;
      }
      for (uint32_t i = 0; i < count; ++i) entry(first + i, chunk.data() + i * kEntrySize);
    }
  }

  // Sorts one map entry into freed, unfilled, faulty or live. Only a live one, with a length and a
  // block inside the store, adds an extent.
  void entry(uint32_t n, const uint8_t *e) {
    const uint32_t link = isam::get_u32(e);
    const uint16_t length = isam::get_u16(e + 4);
    if (length == 0) {
      // Already accounted for by the chain walk; its link is the next freed number, not a store
      // offset.
      if (freed_[n]) return;
      if (link != 0) {
        out_.map(entry_at(n), VLEN_FINDING_ENTRY,
                 "record " + num(n) +
                     " has no data, is not on the freed-number chain, and its "
                     "map entry holds the link " +
                     num(link));
      } else {
        // Length and link are both 0. The last record on the freed chain looks the same, which is
        // why freed_ has to be asked first.
        ++counts.unfilled_records;
        out_.map(entry_at(n), VLEN_FINDING_UNFILLED,
                 "record " + num(n) +
                     " was given out but holds no data and is not on the "
                     "freed-number chain");
      }
      return;
    }
    if (freed_[n]) return;  // reported with the chain
    if (length < 2 || length > max_) {
      out_.map(entry_at(n), VLEN_FINDING_ENTRY,
               "the map entry of record " + num(n) + " gives the length " + num(length) +
                   ", outside 2.." + num(max_));
      return;
    }
    // The whole block must fit in the store, not just the record's data, so the block size derived
    // from the length is what gets tested.
    const uint32_t s = size_of(length);
    if (!in_store(link, s)) {
      out_.map(entry_at(n), VLEN_FINDING_ENTRY,
               "the map entry of record " + num(n) + " names store offset " + num(link) +
                   ", outside the blocks of the store (" + num(first_) + ".." + num(end_) + ")");
      return;
    }
    uint8_t word[2];
    const bool read = plat_read_at(f_.store_fd, link, word, 2) == 2;
    // Added even when the size word is wrong or unreadable: the entry still claims this stretch,
    // and overlaps() uses the flag to decide which of two claims to blame.
    extents_.push_back({link, s, n, read && isam::get_u16(word) == s});
    ++counts.live_records;
    if (!read) {
      out_.store(link, VLEN_FINDING_UNREADABLE,
                 "the block of record " + num(n) + " cannot be read");
    }
  }

  static std::string owner(const Extent &e) {
    if (e.record == 0) return "the freed block at " + num(e.offset);
    return "the block of record " + num(e.record) + " at " + num(e.offset);
  }

  // Every block claimed once; an entry that names a place inside another
  // block is reported at its map entry.
  void overlaps() {
    // At equal offsets the lower record number comes first, and a freed block, with record 0,
    // comes before any record. The later one is blamed unless the size words say otherwise.
    std::sort(extents_.begin(), extents_.end(), [](const Extent &a, const Extent &b) {
      return a.offset != b.offset ? a.offset < b.offset : a.record < b.record;
    });
    // Indexed by position in the sorted list, so extents_ must not be reordered or grown from here
    // on.
    std::vector<bool> reported(extents_.size(), false);
    // Comparing with the direct neighbour would miss overlaps. Given blocks 512..575, 528..543 and
    // 560..575, the third is clear of the second but lies inside the first, which is still the one
    // reaching furthest.
    size_t reach = 0;  // the extent reaching furthest so far
    uint64_t cursor = first_;
    for (size_t i = 0; i < extents_.size(); ++i) {
      const Extent &e = extents_[i];
      // The cursor is the end of everything claimed so far. If it stands at 528 and the next block
      // starts at 544, bytes 528..543 are a gap.
      if (e.offset > cursor) gap(static_cast<uint32_t>(cursor), e.offset);
      if (i > 0 && uint64_t{extents_[reach].offset} + extents_[reach].size > e.offset &&
          !reported[reach] && !reported[i]) {
        const Extent &a = extents_[reach];
        // Blame the entry whose block does not carry its size word, else
        // the one that starts inside the other.
        const bool blame_a = a.record != 0 && !a.size_word_ok && e.size_word_ok;
        // The earlier block is blamed only if it is a record's, its size word is wrong and the
        // later one's is right. In all other cases the later block is blamed.
        const Extent &wrong = blame_a ? a : e;
        const Extent &other = blame_a ? e : a;
        const size_t wrong_index = blame_a ? reach : i;
        if (wrong.record != 0) {
          out_.map(entry_at(wrong.record), VLEN_FINDING_OVERLAP,
                   "the map entry of record " + num(wrong.record) + " names store offset " +
                       num(wrong.offset) +
                       (other.offset == wrong.offset ? ", the same place as " : ", inside ") +
                       owner(other));
        } else {
          out_.store(other.offset, VLEN_FINDING_OVERLAP,
                     owner(other) + " overlaps the freed block at " + num(wrong.offset) +
                         " on the delete heap list of size " + num(wrong.size));
        }
        // Marks only the blamed extent. It then takes no part in further overlap findings, and its
        // size word is not reported a second time below.
        reported[wrong_index] = true;
      }
      if (i == 0 ||
          uint64_t{e.offset} + e.size > uint64_t{extents_[reach].offset} + extents_[reach].size) {
        reach = i;
      }
      cursor = std::max<uint64_t>(cursor, uint64_t{e.offset} + e.size);
    }
    if (cursor < end_) gap(static_cast<uint32_t>(cursor), end_);
    // Left until the overlaps are settled, so a wrong size word is reported by itself only where
    // no overlap finding already covers that entry.
    for (size_t i = 0; i < extents_.size(); ++i) {
      const Extent &e = extents_[i];
      if (e.record != 0 && !e.size_word_ok && !reported[i]) {
        out_.store(e.offset, VLEN_FINDING_SIZE_WORD,
                   "the block of record " + num(e.record) + " at " + num(e.offset) +
                       " does not begin with its size word " + num(e.size));
      }
    }
  }

  // The end is exclusive and must be greater than the start; the message prints the last byte of
  // the gap, to - 1.
  void gap(uint32_t from, uint32_t to) {
    out_.store(from, VLEN_FINDING_GAP,
               "store bytes " + num(from) + ".." + num(to - 1) +
                   " belong to no record and to no delete heap list");
  }

  Reporter &out_;
  VlenFile &f_;
  uint16_t min_ = 0, max_ = 0, unit_ = 1;
  uint32_t highest_ = 0, first_ = 0, end_ = 0;
  std::vector<bool> freed_;
  std::vector<Extent> extents_;
};

// Compares header fields with each other's limits and with the real file sizes, without walking
// any chain or block. Each test stands alone, so one finding does not hide the next.
void check_header(VlenFile &f, Reporter &out) {
  const uint16_t status = h16(f, VLEN_H_STATUS);
  if (status != VLEN_STATUS_CLEAN) {
    out.map(VLEN_H_STATUS, VLEN_FINDING_STATUS,
            "status is " + num(status) +
                (status == VLEN_STATUS_CHANGED
                     ? " ('&'): the file was changed and not flushed or closed since"
                     : ", neither 42 (clean) nor 38 (changed)") +
                "; the engine opens it read-only in recovery mode");
  }
  if (h32(f, VLEN_H_MAGIC) != VLEN_MAGIC) {
    out.map(VLEN_H_MAGIC, VLEN_FINDING_MAGIC,
            "magic is " + num(h32(f, VLEN_H_MAGIC)) + ", not 310");
  }
  const uint32_t end = store_end(f);
  const int64_t size = plat_size(f.store_fd);
  // A failed size query counts as an empty store, so any store_end above 0 is then reported as too
  // large.
  const uint64_t store_size = size < 0 ? 0 : static_cast<uint64_t>(size);
  if (end > store_size) {
    out.map(VLEN_H_STORE_END, VLEN_FINDING_STORE_SIZE,
            "store_end is " + num(end) + ", but " + out.store_name() + " holds only " +
                num(store_size) + " bytes");
  } else if (end < store_size) {
    out.store(end, VLEN_FINDING_STORE_SIZE,
              "bytes " + num(end) + ".." + num(store_size - 1) + " (" +
                  bytes_counted(store_size - end) + ") lie past store_end " + num(end) +
                  ", after the last block: nothing the map describes is there");
  }
  // The map ends with the entry of record `highest`, or with the heads
  // while no number was given out (with unit 1 the last head reserved is
  // not written).
  const uint64_t map_end = uint64_t{h32(f, VLEN_H_MAP_BASE)} + uint64_t{kEntrySize} * highest(f);
  const int64_t map_size = plat_size(f.map_fd);
  if (map_size > 0 && static_cast<uint64_t>(map_size) > map_end) {
    out.map(static_cast<int64_t>(map_end), VLEN_FINDING_MAP_SIZE,
            "bytes " + num(map_end) + ".." + num(static_cast<uint64_t>(map_size) - 1) + " (" +
                bytes_counted(static_cast<uint64_t>(map_size) - map_end) +
                ") lie after the map entry of the highest record " + num(highest(f)) +
                ": nothing the header describes is there");
  }
  // The sharing fields as the file holds them.
  uint8_t disk[VLEN_HEADER_SIZE];
  // Falls back to the header held by the open handle if the file's own header cannot be read in
  // full.
  const uint16_t locks = plat_read_at(f.map_fd, 0, disk, sizeof disk) == sizeof disk
                             ? isam::get_u16(disk + VLEN_H_LOCK_COUNT)
                             : h16(f, VLEN_H_LOCK_COUNT);
  if (locks > kLockEntries) {
    out.map(VLEN_H_LOCK_COUNT, VLEN_FINDING_LOCK_COUNT,
            "lock_count is " + num(locks) + ", more than the " + num(kLockEntries) +
                " entries of the sharing table");
  }
}

}  // namespace

}  // namespace vlen3

using namespace vlen3;

// Checks only the header and file sizes; the walks over chains, entries and blocks are left to
// vlen_check(), so a full check takes both calls. Returns the number of findings, 0 if there are
// none, or -1 if the handle is refused.
int32_t vlen_check_files(VlenFile *file, const char *map_name, const char *store_name,
                         VlenCheckFn report, void *context) {
  if (!handle_ok(file)) return -1;
  Reporter out(report, context, map_name, store_name);
  check_header(*file, out);
  return out.count();
}

// Runs the walks without the header checks and returns the number of findings or -1 in the same
// way. The counts may be null; they are filled in even when there are findings, but are left
// untouched when the handle is refused.
int32_t vlen_check(VlenFile *file, const char *map_name, const char *store_name, VlenCheckFn report,
                   void *context, VlenCheckCounts *counts) {
  if (!handle_ok(file)) return -1;
  Reporter out(report, context, map_name, store_name);
  PairChecker checker(*file, out);
  checker.run();
  if (counts != nullptr) *counts = checker.counts;
  return out.count();
}
