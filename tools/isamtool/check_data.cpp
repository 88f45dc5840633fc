// The data file half of the check: a fixed-length data file (.dt) or a map
// and store pair (.mp, .st).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/vlen3/check.h"
#include "platform/platform.h"
#include "tools/isamtool/check.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// The status word says whether the file was closed after its last change.
void check_status(const std::string &file, int offset, uint16_t status, Findings &out) {
  if (status == 42) return;
  out.add(file, offset,
          "status is " + num(status) +
              (status == 38 ? " ('&'): the file was changed and not flushed or closed since"
                            : ", neither 42 (clean) nor 38 (changed)") +
              "; the engine opens it read-only in recovery mode");
}

}  // namespace

void check_fixed_data(const Database &db, Findings &out) {
  const std::string &file = db.data_path();
  // The header as the file holds it, not the copy the open adjusted.
  const std::vector<uint8_t> disk = disk_bytes(db.fixed()->fd, FLEN_SLOT_SIZE);
  const uint8_t *h = disk.empty() ? db.fixed()->header : disk.data();
  check_status(file, FLEN_H_STATUS, h16(h, FLEN_H_STATUS), out);
  if (h32(h, FLEN_H_MAGIC) != FLEN_MAGIC) {
    out.add(file, FLEN_H_MAGIC, "magic is " + num(h32(h, FLEN_H_MAGIC)) + ", not 310");
  }
  if (h32(h, FLEN_H_HEADER_AREA) != FLEN_SLOT_SIZE) {
    out.add(file, FLEN_H_HEADER_AREA,
            "header_area is " + num(h32(h, FLEN_H_HEADER_AREA)) + ", not 250");
  }
  if (h32(h, FLEN_H_SLOTS_USED) != 1) {
    out.add(file, FLEN_H_SLOTS_USED,
            "slots_used is " + num(h32(h, FLEN_H_SLOTS_USED)) + ", not 1 as in every data file");
  }
  if (h16(h, FLEN_H_SLOT_COUNT) != 1) {
    out.add(file, FLEN_H_SLOT_COUNT,
            "slot_count is " + num(h16(h, FLEN_H_SLOT_COUNT)) + ", not 1 as in every data file");
  }
  const uint32_t length = h16(h, FLEN_H_RECORD_LENGTH);
  const uint32_t first = FLEN_SLOT_SIZE + h16(h, FLEN_H_USER_HEADER_SIZE);
  const uint32_t end = h32(h, FLEN_H_END_OFFSET);
  const uint32_t in_use = h32(h, FLEN_H_IN_USE);
  const uint32_t free_count = h32(h, FLEN_H_FREE_COUNT);
  if (length < 5) {
    out.add(file, FLEN_H_RECORD_LENGTH,
            "record_length is " + num(length) + ", too short for a serial and one byte");
    return;
  }
  if (end < first || (end - first) % length != 0) {
    out.add(file, FLEN_H_END_OFFSET,
            "end_offset is " + num(end) + ", not the end of a whole record after the " +
                num(first) + " bytes of header and user header");
  }
  check_file_end(file, db.fixed()->fd, end, "end_offset", FLEN_H_END_OFFSET, "the last record",
                 out);
  check_lock_count(file, FLEN_H_LOCK_COUNT, h16(h, FLEN_H_LOCK_COUNT), out);

  // The free chain, newest first, through bytes 5..8 of each freed record.
  const uint32_t units = db.record_slots();
  std::vector<bool> chained(static_cast<size_t>(units) + 1, false);
  uint32_t n = h32(h, FLEN_H_FREE_HEAD);
  uint32_t link_at = FLEN_H_FREE_HEAD;
  uint32_t walked = 0;
  bool chain_sound = true;
  while (n != 0) {
    if (n > units) {
      out.add(file, link_at,
              "the free chain names record " + num(n) + ", past the last record " + num(units));
      chain_sound = false;
      break;
    }
    if (chained[n]) {
      out.add(file, link_at, "the free chain loops back to record " + num(n));
      chain_sound = false;
      break;
    }
    if (walked == free_count) {
      out.add(file, FLEN_H_FREE_COUNT,
              "the free chain is longer than its free_count " + num(free_count));
      chain_sound = false;
      break;
    }
    const Record r = db.read(n);
    if (r.state != RecordState::kFree) {
      out.add(file, db.record_offset(n),
              "record " + num(n) + " is on the free chain but carries no deletion mark");
      chain_sound = false;
      break;
    }
    chained[n] = true;
    ++walked;
    link_at = db.record_offset(n) + 5;
    n = isam::get_u32(r.stored.data() + 5);
  }
  if (chain_sound && walked != free_count) {
    out.add(file, FLEN_H_FREE_COUNT,
            "free_count is " + num(free_count) + ", but the free chain holds " + num(walked) +
                " records");
  }

  const uint32_t counter = h32(h, FLEN_H_SERIAL);
  uint32_t live = 0;
  for (uint32_t a = 1; a <= units; ++a) {
    const Record r = db.read(a);
    switch (r.state) {
      case RecordState::kLive:
        ++live;
        if (r.serial() > counter) {
          out.add(file, db.record_offset(a),
                  "record " + num(a) + " has serial " + num(r.serial()) +
                      ", above the file's serial counter " + num(counter));
        }
        break;
      case RecordState::kFree:
        if (chain_sound && !chained[a]) {
          out.add(file, db.record_offset(a),
                  "record " + num(a) + " carries the deletion mark but is not on the free chain");
        }
        break;
      case RecordState::kNoData:
        break;
      case RecordState::kDamaged:
        out.add(file, db.record_offset(a), "record " + num(a) + " " + r.problem);
        break;
    }
  }
  if (in_use != live) {
    out.add(file, FLEN_H_IN_USE,
            "in_use is " + num(in_use) + ", but the file holds " + num(live) + " live records");
  }
}

namespace {

constexpr uint32_t kMapEntry = 6;
constexpr uint32_t kFreedImage = 11;

// A stretch of the store that a map entry or a delete heap list claims.
struct Extent {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t record = 0;    // 0: a block on the delete heap
  uint32_t entry_at = 0;  // map entry (records) or heap head of its size
  bool size_word_ok = true;
};

class PairChecker {
 public:
  PairChecker(const Database &db, Findings &out)
      : out_(out), f_(db.var()), h_(db.var()->header), mp_(db.data_path()), st_(db.store_path()) {
    min_ = h16(h_, VLEN_H_MIN_BLOCK);
    max_ = h16(h_, VLEN_H_MAX_BLOCK);
    unit_ = h16(h_, VLEN_H_UNIT);
    highest_ = h32(h_, VLEN_H_HIGHEST);
    map_base_ = h32(h_, VLEN_H_MAP_BASE);
    first_ = 6 + h16(h_, VLEN_H_USER_HEADER_SIZE);
    end_ = h32(h_, VLEN_H_STORE_END);
  }

  void run() {
    const size_t before = out_.list().size();
    header();
    freed_numbers();
    heap();
    entries();
    overlaps();
    // The record module's own checker; anything it finds that the walks
    // above did not is reported as it says it.
    const vlen3::CheckReport report = vlen3::check_pair(f_);
    if (!report.ok && out_.list().size() == before) {
      out_.add(mp_, -1, "the map/store checker finds: " + report.problem);
    }
  }

 private:
  uint32_t block_size(uint32_t length) const {
    if (length < min_) return min_;
    return (length + unit_ - 1) / unit_ * unit_;
  }
  bool in_store(uint32_t o, uint32_t s) const { return o >= first_ && o <= end_ && s <= end_ - o; }
  uint32_t entry_at(uint32_t n) const { return map_base_ + kMapEntry * (n - 1); }

  void header() {
    check_status(mp_, VLEN_H_STATUS, h16(h_, VLEN_H_STATUS), out_);
    if (h32(h_, VLEN_H_MAGIC) != VLEN_MAGIC) {
      out_.add(mp_, VLEN_H_MAGIC, "magic is " + num(h32(h_, VLEN_H_MAGIC)) + ", not 310");
    }
    const int64_t size = plat_size(f_->store_fd);
    store_size_ = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (end_ > store_size_) {
      out_.add(mp_, VLEN_H_STORE_END,
               "store_end is " + num(end_) + ", but " + st_ + " holds only " + num(store_size_) +
                   " bytes");
    } else if (end_ < store_size_) {
      out_.add(st_, end_,
               "bytes " + num(end_) + ".." + num(store_size_ - 1) + " (" +
                   counted(store_size_ - end_, "byte", "bytes") + ") lie past store_end " +
                   num(end_) + ", after the last block: nothing the map describes is there");
    }
    // The map ends with the entry of record `highest`, or with the heads
    // while no number was given out (with unit 1 the last head reserved is
    // not written).
    const uint64_t map_end = uint64_t{map_base_} + uint64_t{kMapEntry} * highest_;
    const int64_t map_size = plat_size(f_->map_fd);
    if (map_size > 0 && static_cast<uint64_t>(map_size) > map_end) {
      out_.add(mp_, static_cast<int64_t>(map_end),
               "bytes " + num(map_end) + ".." + num(static_cast<uint64_t>(map_size) - 1) + " (" +
                   counted(static_cast<uint64_t>(map_size) - map_end, "byte", "bytes") +
                   ") lie after the map entry of the highest record " + num(highest_) +
                   ": nothing the header describes is there");
    }
    const std::vector<uint8_t> disk = disk_bytes(f_->map_fd, VLEN_HEADER_SIZE);
    check_lock_count(
        mp_, VLEN_H_LOCK_COUNT,
        disk.empty() ? h16(h_, VLEN_H_LOCK_COUNT) : h16(disk.data(), VLEN_H_LOCK_COUNT), out_);
  }

  void freed_numbers() {
    const uint32_t count = h32(h_, VLEN_H_FREE_NUMBERS);
    freed_.assign(static_cast<size_t>(highest_) + 1, false);
    uint32_t n = h32(h_, VLEN_H_FREE_NUMBER_HEAD);
    uint32_t link_at = VLEN_H_FREE_NUMBER_HEAD;
    uint32_t walked = 0;
    while (n != 0) {
      if (n > highest_) {
        out_.add(
            mp_, link_at,
            "the freed-number chain names record " + num(n) + ", above highest " + num(highest_));
        return;
      }
      if (freed_[n]) {
        out_.add(mp_, link_at, "the freed-number chain loops back to record " + num(n));
        return;
      }
      if (walked == count) {
        out_.add(mp_, VLEN_H_FREE_NUMBERS,
                 "the freed-number chain is longer than its count " + num(count));
        return;
      }
      uint8_t e[kMapEntry];
      if (plat_read_at(f_->map_fd, entry_at(n), e, sizeof e) != static_cast<int32_t>(sizeof e)) {
        out_.add(mp_, entry_at(n), "the map entry of record " + num(n) + " cannot be read");
        return;
      }
      if (isam::get_u16(e + 4) != 0) {
        out_.add(mp_, entry_at(n),
                 "record " + num(n) + " is on the freed-number chain but its map entry holds data");
        return;
      }
      freed_[n] = true;
      ++walked;
      link_at = entry_at(n);
      n = isam::get_u32(e);
    }
    if (walked != count) {
      out_.add(
          mp_, VLEN_H_FREE_NUMBERS,
          "free_numbers is " + num(count) + ", but the freed-number chain holds " + num(walked));
    }
  }

  void heap() {
    const uint32_t heads = (static_cast<uint32_t>(max_) - min_) / unit_ + 1;
    // No list can hold more blocks than the store has room for.
    const uint32_t bound = (end_ > first_ ? end_ - first_ : 0) / min_ + 1;
    std::map<uint32_t, uint32_t> listed;  // block offset -> list size
    uint64_t bytes = 0;
    bool sound = true;
    for (uint32_t i = 0; i < heads; ++i) {
      const uint32_t s = min_ + i * unit_;
      const uint32_t head_at = VLEN_HEADER_SIZE + 4 * i;
      uint8_t word[4];
      if (plat_read_at(f_->map_fd, head_at, word, 4) != 4) {
        out_.add(mp_, head_at, "the delete heap head for size " + num(s) + " cannot be read");
        sound = false;
        continue;
      }
      uint32_t o = isam::get_u32(word);
      std::string link_file = mp_;
      uint32_t link_at = head_at;
      for (uint32_t steps = 0; o != 0; ++steps) {
        if (steps > bound) {
          out_.add(link_file, link_at, "the delete heap list of size " + num(s) + " does not end");
          sound = false;
          break;
        }
        if (!in_store(o, s)) {
          out_.add(link_file, link_at,
                   "the delete heap list of size " + num(s) + " names store offset " + num(o) +
                       ", outside the blocks of the store");
          sound = false;
          break;
        }
        const auto again = listed.find(o);
        if (again != listed.end()) {
          out_.add(st_, o,
                   again->second == s
                       ? "the block at " + num(o) + " is on the delete heap list of size " +
                             num(s) + " twice (the list loops)"
                       : "the block at " + num(o) + " is on the delete heap lists of sizes " +
                             num(again->second) + " and " + num(s));
          sound = false;
          break;
        }
        uint8_t b[kFreedImage];
        if (plat_read_at(f_->store_fd, o, b, sizeof b) != static_cast<int32_t>(sizeof b)) {
          out_.add(st_, o, "the freed block at " + num(o) + " cannot be read");
          sound = false;
          break;
        }
        const uint16_t old_length = isam::get_u16(b);
        if (std::memcmp(b + 2, isam::kDeletionMark, sizeof isam::kDeletionMark) != 0 ||
            old_length < 2 || old_length > max_ || block_size(old_length) != s) {
          out_.add(st_, o,
                   "the block at " + num(o) + " is on the delete heap list of size " + num(s) +
                       " but carries no freed image of that size");
          sound = false;
          break;
        }
        listed[o] = s;
        extents_.push_back({o, s, 0, head_at, true});
        bytes += s;
        link_file = st_;
        link_at = o + 7;
        o = isam::get_u32(b + 7);
      }
    }
    const int32_t said = isam::get_i32(h_ + VLEN_H_HEAP_BYTES);
    if (sound && static_cast<int64_t>(bytes) != said) {
      out_.add(mp_, VLEN_H_HEAP_BYTES,
               "heap_bytes is " + std::to_string(said) + ", but the delete heap lists hold " +
                   num(bytes) + " bytes");
    }
  }

  void entries() {
    constexpr uint32_t kChunk = 4096;
    std::vector<uint8_t> chunk;
    for (uint32_t first = 1; first <= highest_; first += kChunk) {
      const uint32_t count = std::min(kChunk, highest_ - first + 1);
      chunk.assign(static_cast<size_t>(count) * kMapEntry, 0);
      if (plat_read_at(f_->map_fd, entry_at(first), chunk.data(), count * kMapEntry) !=
          static_cast<int32_t>(count * kMapEntry)) {
        out_.add(mp_, entry_at(first),
                 "the map entries from record " + num(first) + " on cannot be read");
        return;
      }
      for (uint32_t i = 0; i < count; ++i) entry(first + i, chunk.data() + i * kMapEntry);
    }
  }

  void entry(uint32_t n, const uint8_t *e) {
    const uint32_t link = isam::get_u32(e);
    const uint16_t length = isam::get_u16(e + 4);
    if (length == 0) {
      if (freed_[n]) return;
      if (link != 0) {
        out_.add(mp_, entry_at(n),
                 "record " + num(n) +
                     " has no data, is not on the freed-number chain, and its "
                     "map entry holds the link " +
                     num(link));
      } else {
        // The database layer frees the number of an add that failed, so a
        // number without data is one it counts as a record but cannot read.
        out_.add(mp_, entry_at(n),
                 "record " + num(n) +
                     " was given out but holds no data and is not on the "
                     "freed-number chain");
      }
      return;
    }
    if (freed_[n]) return;  // reported with the chain
    if (length < 2 || length > max_) {
      out_.add(mp_, entry_at(n),
               "the map entry of record " + num(n) + " gives the length " + num(length) +
                   ", outside 2.." + num(max_));
      return;
    }
    const uint32_t s = block_size(length);
    if (!in_store(link, s)) {
      out_.add(mp_, entry_at(n),
               "the map entry of record " + num(n) + " names store offset " + num(link) +
                   ", outside the blocks of the store (" + num(first_) + ".." + num(end_) + ")");
      return;
    }
    uint8_t word[2];
    const bool read = plat_read_at(f_->store_fd, link, word, 2) == 2;
    extents_.push_back({link, s, n, entry_at(n), read && isam::get_u16(word) == s});
    if (!read) out_.add(st_, link, "the block of record " + num(n) + " cannot be read");
  }

  std::string owner(const Extent &e) const {
    if (e.record == 0) return "the freed block at " + num(e.offset);
    return "the block of record " + num(e.record) + " at " + num(e.offset);
  }

  // Every block claimed once; an entry that names a place inside another
  // block is reported at its map entry.
  void overlaps() {
    std::sort(extents_.begin(), extents_.end(), [](const Extent &a, const Extent &b) {
      return a.offset != b.offset ? a.offset < b.offset : a.record < b.record;
    });
    std::vector<bool> reported(extents_.size(), false);
    size_t reach = 0;  // the extent reaching furthest so far
    uint64_t cursor = first_;
    for (size_t i = 0; i < extents_.size(); ++i) {
      const Extent &e = extents_[i];
      if (e.offset > cursor) gap(static_cast<uint32_t>(cursor), e.offset);
      if (i > 0 && uint64_t{extents_[reach].offset} + extents_[reach].size > e.offset &&
          !reported[reach] && !reported[i]) {
        const Extent &a = extents_[reach];
        // Blame the entry whose block does not carry its size word, else
        // the one that starts inside the other.
        const bool blame_a = a.record != 0 && !a.size_word_ok && e.size_word_ok;
        const Extent &wrong = blame_a ? a : e;
        const Extent &other = blame_a ? e : a;
        const size_t wrong_index = blame_a ? reach : i;
        if (wrong.record != 0) {
          out_.add(mp_, wrong.entry_at,
                   "the map entry of record " + num(wrong.record) + " names store offset " +
                       num(wrong.offset) +
                       (other.offset == wrong.offset ? ", the same place as " : ", inside ") +
                       owner(other));
        } else {
          out_.add(st_, other.offset,
                   owner(other) + " overlaps the freed block at " + num(wrong.offset) +
                       " on the delete heap list of size " + num(wrong.size));
        }
        reported[wrong_index] = true;
      }
      if (i == 0 ||
          uint64_t{e.offset} + e.size > uint64_t{extents_[reach].offset} + extents_[reach].size) {
        reach = i;
      }
      cursor = std::max<uint64_t>(cursor, uint64_t{e.offset} + e.size);
    }
    if (cursor < end_) gap(static_cast<uint32_t>(cursor), end_);
    for (size_t i = 0; i < extents_.size(); ++i) {
      const Extent &e = extents_[i];
      if (e.record != 0 && !e.size_word_ok && !reported[i]) {
        out_.add(st_, e.offset,
                 "the block of record " + num(e.record) + " at " + num(e.offset) +
                     " does not begin with its size word " + num(e.size));
      }
    }
  }

  void gap(uint32_t from, uint32_t to) {
    out_.add(st_, from,
             "store bytes " + num(from) + ".." + num(to - 1) +
                 " belong to no record and to no delete heap list");
  }

  Findings &out_;
  VlenFile *f_;
  const uint8_t *h_;
  const std::string &mp_;
  const std::string &st_;
  uint16_t min_ = 0, max_ = 0, unit_ = 1;
  uint32_t highest_ = 0, map_base_ = 0, first_ = 0, end_ = 0;
  uint64_t store_size_ = 0;
  std::vector<bool> freed_;
  std::vector<Extent> extents_;
};

}  // namespace

void check_var_data(const Database &db, Findings &out) {
  PairChecker(db, out).run();
}

}  // namespace isamtool
