/*
 * Collects the records a database still yields, by record number from 1 up, and sets each number
 * that cannot be read aside with a reason; free and empty numbers land in neither list. The entry
 * function takes the serial counter from the data file's header, walks either the fixed slots or
 * the variable map, and settles serials last, because that needs the whole list of kept records.
 * For variable data a map entry leads to a block in the store, and the block is checked before its
 * bytes are copied. A kept record carries its serial as a number beside the user bytes, not inside
 * them.
 */
#include "tools/isamtool/salvage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "platform/platform.h"

namespace isamtool {

namespace {

constexpr uint32_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr uint32_t kMapEntry = VLEN_ENTRY_SIZE;
constexpr uint32_t kStoreHeader = VLEN_STORE_HEADER_SIZE;
// The size word that opens a store block. A map entry's length counts it, so an entry of 50 means
// 48 stored bytes, serial included.
constexpr uint32_t kBlockWord = 2;

// The stored bytes must be at least as long as the serial, or the start would pass the end; both
// callers have this checked before they come here.
std::vector<uint8_t> user_part(const std::vector<uint8_t> &stored) {
  return std::vector<uint8_t>(stored.begin() + kSerialBytes, stored.end());
}

// Calls step before each read, so step must hold a callable function.
void salvage_fixed(const Database &db, Salvage &out, const std::function<void(uint32_t)> &step) {
  out.slots = db.record_slots();
  for (uint32_t n = 1; n <= out.slots; ++n) {
    step(n);
    const Record r = db.read(n);
    if (r.state == RecordState::kFree || r.state == RecordState::kNoData) continue;
    if (r.state == RecordState::kDamaged || r.stored.size() < kSerialBytes) {
      out.unreadable.push_back({n, r.problem.empty() ? "cannot be read" : r.problem});
      continue;
    }
    // A slot with nothing but zero bytes, serial included, is passed over without a report.
    if (std::all_of(r.stored.begin(), r.stored.end(), [](uint8_t b) { return b == 0; })) continue;
    out.records.push_back({n, r.serial(), user_part(r.stored)});
  }
  // Units the header counts that the file no longer holds.
  const uint8_t *h = db.fixed()->header;
  const uint32_t length = h16(h, FLEN_H_RECORD_LENGTH);
  const uint32_t first = FLEN_SLOT_SIZE + h16(h, FLEN_H_USER_HEADER_SIZE);
  const uint32_t end = h32(h, FLEN_H_END_OFFSET);
  // A zero length would divide by zero and an end before the first record would wrap, so both
  // promise nothing. With length 100 and an end 1000 bytes past first, 10 records are promised; if
  // there are 7 slots, a single entry numbered 8 reports records 8..10.
  const uint32_t promised = length == 0 || end < first ? 0 : (end - first) / length;
  if (promised > out.slots) {
    const std::string which =
        promised == out.slots + 1
            ? "the record lies"
            : "records " + std::to_string(out.slots + 1) + ".." + std::to_string(promised) + " lie";
    out.unreadable.push_back({out.slots + 1, which + " past the data file's end"});
  }
}

// Reads the store's block limits and size once, then tests map entries against them. It borrows
// the open file from the Database and does not close it.
class StoreReader {
 public:
  explicit StoreReader(const Database &db) : v_(db.var()) {
    const uint8_t *h = v_->header;
    min_ = h16(h, VLEN_H_MIN_BLOCK);
    max_ = h16(h, VLEN_H_MAX_BLOCK);
    unit_ = h16(h, VLEN_H_UNIT);
    first_ = kStoreHeader + h16(h, VLEN_H_USER_HEADER_SIZE);
    const int64_t size = plat_size(v_->store_fd);
    // A size that cannot be had becomes 0, which makes every offset fail the range test in read.
    size_ = size < 0 ? 0 : static_cast<uint64_t>(size);
  }

  // The record's stored bytes (serial first), or "" in why.
  bool read(uint32_t offset, uint32_t entry, std::vector<uint8_t> &stored, uint32_t &block,
            std::string &why) {
    // Must come before the subtraction below, which would wrap for an entry under 2.
    if (entry < kBlockWord + kSerialBytes) {
      why = "map entry gives a length of " + std::to_string(entry) +
            ", too short for the serial every record begins with";
      return false;
    }
    const uint32_t length = entry - kBlockWord;
    // The sum is taken in 64 bits so that an offset near the 32-bit limit cannot wrap and pass.
    if (offset < first_ || offset + uint64_t{kBlockWord} > size_) {
      why =
          "map entry names store offset " + std::to_string(offset) + ", outside the store's blocks";
      return false;
    }
    uint8_t head[kBlockWord + sizeof isam::kDeletionMark];
    // Close to the store's end there may be no room for a whole deletion mark; then the size word
    // alone is read and the mark is not compared.
    const uint32_t want = offset + uint64_t{sizeof head} <= size_ ? sizeof head : kBlockWord;
    if (plat_read_at(v_->store_fd, offset, head, want) != static_cast<int32_t>(want)) {
      why = "the block at store offset " + std::to_string(offset) + " cannot be read";
      return false;
    }
    block = isam::get_u16(head);
    // Block sizes go from the minimum in steps of the unit: with minimum 64 and unit 32, 96 is
    // accepted and 100 is not. The tests for a small block and a zero unit come first to guard the
    // subtraction and the remainder.
    if (block < min_ || block > max_ || unit_ == 0 || (block - min_) % unit_ != 0) {
      why = "the block at store offset " + std::to_string(offset) + " has size word " +
            std::to_string(block) + ", not a block size of this store";
      return false;
    }
    // Entry and block both count the size word, so they compare directly; the message gives the
    // length without it.
    if (entry > block) {
      why = "map entry gives " + std::to_string(length) + " data bytes, more than its block of " +
            std::to_string(block) + " holds";
      return false;
    }
    if (offset + uint64_t{block} > size_) {
      why = "the block at store offset " + std::to_string(offset) + " runs past the store's end";
      return false;
    }
    if (want == sizeof head &&
        std::memcmp(head + kBlockWord, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
      why = "the block at store offset " + std::to_string(offset) + " is a freed block";
      return false;
    }
    stored.assign(length, 0);
    if (plat_read_at(v_->store_fd, offset + kBlockWord, stored.data(), length) !=
        static_cast<int32_t>(length)) {
      why = "the record's bytes at store offset " + std::to_string(offset) + " cannot be read";
      return false;
    }
    return true;
  }

 private:
  VlenFile *v_;
  uint32_t min_ = 0, max_ = 0, unit_ = 0, first_ = 0;
  uint64_t size_ = 0;
};

// Walks the map in number order, so of two records that claim the same stretch the lower number
// wins.
void salvage_var(const Database &db, Salvage &out, const std::function<void(uint32_t)> &step) {
  VlenFile *v = db.var();
  const uint32_t highest = h32(v->header, VLEN_H_HIGHEST);
  const uint32_t base = h32(v->header, VLEN_H_MAP_BASE);
  const int64_t map_size = plat_size(v->map_fd);
  // No more numbers than the map file has entries for.
  const uint64_t held = map_size > base ? (static_cast<uint64_t>(map_size) - base) / kMapEntry : 0;
  // If the header counts 100 records and the map file holds 90 entries, 90 are walked and one
  // entry numbered 91 stands for 91..100.
  out.slots = static_cast<uint32_t>(std::min<uint64_t>(highest, held));
  if (highest > out.slots) {
    out.unreadable.push_back({out.slots + 1, "map entries " + std::to_string(out.slots + 1) + ".." +
                                                 std::to_string(highest) +
                                                 " lie past the map file's end"});
  }
  StoreReader store(db);
  struct Block {
    uint32_t end, address;
  };
  std::map<uint32_t, Block> blocks;  // by store offset
  std::vector<Incoming> found;
  for (uint32_t n = 1; n <= out.slots; ++n) {
    step(n);
    uint8_t e[kMapEntry];
    if (plat_read_at(v->map_fd, base + kMapEntry * (n - 1), e, kMapEntry) !=
        static_cast<int32_t>(kMapEntry)) {
      out.unreadable.push_back({n, "map entry cannot be read"});
      continue;
    }
    const uint32_t offset = isam::get_u32(e);
    const uint16_t entry = isam::get_u16(e + 4);
    if (entry == 0) continue;  // given out without data, or freed
    std::vector<uint8_t> stored;
    uint32_t block = 0;
    std::string why;
    if (!store.read(offset, entry, stored, block, why)) {
      out.unreadable.push_back({n, why});
      continue;
    }
    // Two records in one stretch of the store: the one met first is kept.
    auto after = blocks.upper_bound(offset);
    std::string clash;
    // The nearest kept block that starts beyond this offset clashes when it starts before this
    // block ends.
    if (after != blocks.end() && after->first < offset + block) {
      clash = std::to_string(after->second.address);
    }
    // upper_bound skips an equal key, so a block at the very same offset is found here. A kept
    // block from 100 to 164 refuses one at 100 or 132 but not one at 164. Kept blocks do not
    // overlap each other, so looking at the two neighbours is enough.
    if (after != blocks.begin() && std::prev(after)->second.end > offset) {
      clash = std::to_string(std::prev(after)->second.address);
    }
    if (!clash.empty()) {
      out.unreadable.push_back({n, "its block at store offset " + std::to_string(offset) +
                                       " overlaps record " + clash + "'s"});
      continue;
    }
    // Entered only after the clash test, so a refused record claims no space against later ones.
    blocks[offset] = {offset + block, n};
    found.push_back({n, isam::get_u32(stored.data()), user_part(stored)});
  }
  out.records = std::move(found);
}

}  // namespace

// Gives a new serial to each record whose serial is 0 or already taken, changing the records in
// place and adding a note for each. With counter 5 and serials 3, 3, 0, 9, the highest is 9, so
// the second record gets 10 and the third 11.
void settle_serials(std::vector<Incoming> &records, uint32_t counter,
                    std::vector<std::string> &notes) {
  std::set<uint32_t> held;
  uint32_t highest = counter;
  // The highest is taken over all records before any is changed, so a new serial cannot collide
  // with one that a later record holds.
  for (const Incoming &r : records) highest = std::max(highest, r.serial);
  for (Incoming &r : records) {
    // Zero is tested first and so never enters the set; insert reports false for a serial seen
    // before.
    if (r.serial != 0 && held.insert(r.serial).second) continue;
    const uint32_t was = r.serial;
    r.serial = ++highest;
    held.insert(r.serial);
    notes.push_back("record " + std::to_string(r.address) + ": serial " + std::to_string(was) +
                    (was == 0 ? " is none" : " is held by an earlier record") + "; given serial " +
                    std::to_string(r.serial));
  }
}

Salvage salvage_records(const Database &db, const std::function<void(uint32_t)> &step) {
  Salvage out;
  if (db.kind() == DataKind::kFixed) {
    out.serial_counter = h32(db.fixed()->header, FLEN_H_SERIAL);
    salvage_fixed(db, out, step);
  } else {
    out.serial_counter = h32(db.var()->header, VLEN_H_SERIAL);
    salvage_var(db, out, step);
  }
  settle_serials(out.records, out.serial_counter, out.notes);
  return out;
}

}  // namespace isamtool
