#include "isam/repair/salvage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "platform/platform.h"

namespace repair {

namespace {

constexpr uint32_t kSerialBytes = ISAM_SERIAL_SIZE;

std::vector<uint8_t> user_part(const std::vector<uint8_t> &stored) {
  return std::vector<uint8_t>(stored.begin() + kSerialBytes, stored.end());
}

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
    if (std::all_of(r.stored.begin(), r.stored.end(), [](uint8_t b) { return b == 0; })) continue;
    out.records.push_back({n, r.serial(), user_part(r.stored)});
  }
  // Units the header counts that the file no longer holds.
  const uint32_t promised = flen_units_promised(db.fixed());
  if (promised > out.slots) {
    const std::string which =
        promised == out.slots + 1
            ? "the record lies"
            : "records " + std::to_string(out.slots + 1) + ".." + std::to_string(promised) + " lie";
    out.unreadable.push_back({out.slots + 1, which + " past the data file's end"});
  }
}

// The record a map entry with data names (stored bytes, serial first) and
// its block's size, or why it cannot be had.
bool read_record(VlenFile *v, const VlenMapEntry &e, std::vector<uint8_t> &stored, uint32_t &block,
                 std::string &why) {
  if (e.length < VLEN_SIZE_WORD + kSerialBytes) {
    why = "map entry gives a length of " + std::to_string(e.length) +
          ", too short for the serial every record begins with";
    return false;
  }
  const uint32_t length = e.length - uint32_t{VLEN_SIZE_WORD};
  stored.assign(length, 0);
  uint16_t word = 0;
  const int16_t state = vlen_inspect_block(v, &e, stored.data(), length, &word);
  const std::string at = "the block at store offset " + std::to_string(e.link);
  switch (state) {
    case VLEN_BLOCK_SOUND:
      block = word;
      return true;
    case VLEN_BLOCK_OUTSIDE:
      why =
          "map entry names store offset " + std::to_string(e.link) + ", outside the store's blocks";
      return false;
    case VLEN_BLOCK_NOT_A_SIZE:
      why = at + " has size word " + std::to_string(word) + ", not a block size of this store";
      return false;
    case VLEN_BLOCK_TOO_SMALL:
      why = "map entry gives " + std::to_string(length) + " data bytes, more than its block of " +
            std::to_string(word) + " holds";
      return false;
    case VLEN_BLOCK_PAST_END:
      why = at + " runs past the store's end";
      return false;
    case VLEN_BLOCK_FREED:
      why = at + " is a freed block";
      return false;
    case VLEN_BLOCK_DATA_UNREADABLE:
      why = "the record's bytes at store offset " + std::to_string(e.link) + " cannot be read";
      return false;
    case VLEN_BLOCK_UNREADABLE:
    default:
      why = at + " cannot be read";
      return false;
  }
}

void salvage_var(const Database &db, Salvage &out, const std::function<void(uint32_t)> &step) {
  VlenFile *v = db.var();
  const uint32_t highest = vlen_highest(v);
  // No more numbers than the map file has entries for.
  const int64_t held = vlen_inspect_entries(v);
  out.slots = held < 0 ? 0 : static_cast<uint32_t>(held);
  if (highest > out.slots) {
    out.unreadable.push_back({out.slots + 1, "map entries " + std::to_string(out.slots + 1) + ".." +
                                                 std::to_string(highest) +
                                                 " lie past the map file's end"});
  }
  struct Block {
    uint32_t end, address;
  };
  std::map<uint32_t, Block> blocks;  // by store offset
  std::vector<Incoming> found;
  for (uint32_t n = 1; n <= out.slots; ++n) {
    step(n);
    VlenMapEntry e{};
    if (vlen_inspect_entry(v, n, &e) != 1) {
      out.unreadable.push_back({n, "map entry cannot be read"});
      continue;
    }
    if (e.length == 0) continue;  // given out without data, or freed
    const uint32_t offset = e.link;
    std::vector<uint8_t> stored;
    uint32_t block = 0;
    std::string why;
    if (!read_record(v, e, stored, block, why)) {
      out.unreadable.push_back({n, why});
      continue;
    }
    // Two records in one stretch of the store: the one met first is kept.
    auto after = blocks.upper_bound(offset);
    std::string clash;
    if (after != blocks.end() && after->first < offset + block) {
      clash = std::to_string(after->second.address);
    }
    if (after != blocks.begin() && std::prev(after)->second.end > offset) {
      clash = std::to_string(std::prev(after)->second.address);
    }
    if (!clash.empty()) {
      out.unreadable.push_back({n, "its block at store offset " + std::to_string(offset) +
                                       " overlaps record " + clash + "'s"});
      continue;
    }
    blocks[offset] = {offset + block, n};
    found.push_back({n, isam::get_u32(stored.data()), user_part(stored)});
  }
  out.records = std::move(found);
}

}  // namespace

void settle_serials(std::vector<Incoming> &records, uint32_t counter,
                    std::vector<std::string> &notes) {
  std::set<uint32_t> held;
  uint32_t highest = counter;
  for (const Incoming &r : records) highest = std::max(highest, r.serial);
  for (Incoming &r : records) {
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
    out.serial_counter = flen_serial_counter(db.fixed());
    salvage_fixed(db, out, step);
  } else {
    out.serial_counter = vlen_serial_counter(db.var());
    salvage_var(db, out, step);
  }
  settle_serials(out.records, out.serial_counter, out.notes);
  return out;
}

}  // namespace repair
