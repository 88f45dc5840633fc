/*
 * Rebuilds a lost definition block, or the record length, from what the index files and the
 * records still show together. IndexFiles lists the index slots, Records reads user bytes by
 * record number, and gather pairs sampled index keys with the records they name; a key's segments
 * are tested against those pairs. definition_from_index derives the keys from slots and pairs,
 * definition_from_other takes them from another database and tests them where it can, and
 * record_length_from_index tries lengths until one fits. The pairs must be gathered before
 * key_slots can tell leftover slots from keys.
 */
#include "isam/repair/definition_evidence.h"

#include <algorithm>
#include <limits>

#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair/key_reading.h"
#include "isam/repair/shape.h"
#include "isam/vlen3.h"
#include "platform/platform.h"

namespace repair {

namespace {

constexpr uint32_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr size_t kSamples = 256;  // (key, record) pairs judged per index

std::string n(uint64_t v) {
  return std::to_string(v);
}

// ------------------------------------------------------------- the records

// The records of the data file, read by the salvage readers (the header is
// not trusted, nothing is validated by an open).
class Records {
 public:
  ~Records() {
    if (fixed_open_) flen_salvage_close(&fixed_);
    if (var_open_) vlen_salvage_close(&var_);
  }
  // record_length: fixed, the user bytes a record as the salvage settled
  // them (0: the header's).
  bool open(const std::string &name, DataKind kind, uint32_t record_length) {
    kind_ = kind;
    if (kind == DataKind::kFixed) {
      const std::string dt = resolved(name + ".dt");
      // The caller counts user bytes while the file counts stored bytes: 100 user bytes with a
      // 4-byte serial give 104. A 0 must stay 0, since it asks for the header's own length.
      const auto stored =
          static_cast<uint16_t>(record_length != 0 ? record_length + kSerialBytes : 0);
      fixed_open_ = flen_salvage_open_as(dt.c_str(), ISAM_DEFINITION_SIZE, stored, &fixed_) == 0;
      if (fixed_open_) buffer_.resize(fixed_.record_length);
      return fixed_open_;
    }
    var_open_ = vlen_salvage_open(name.c_str(), ISAM_DEFINITION_SIZE, &var_) == 0;
    if (var_open_) buffer_.resize(var_.max_block);
    return var_open_;
  }
  // The user bytes of record `number` (behind its serial): false when it is
  // no record that can be read, or its serial is 0 (no record has it).
  bool user(uint32_t number, std::vector<uint8_t> &out) {
    if (number == 0) return false;
    if (kind_ == DataKind::kFixed) {
      if (number > fixed_.units ||
          flen_salvage_unit(&fixed_, number, buffer_.data()) != FLEN_UNIT_RECORD ||
          fixed_.record_length <= kSerialBytes) {
        return false;
      }
      if (isam_stored_serial(buffer_.data(), fixed_.record_length) == 0) return false;
      out.assign(buffer_.begin() + kSerialBytes, buffer_.begin() + fixed_.record_length);
      return true;
    }
    VlenMapEntry e{};
    // e.length counts the size word and the serial too, so a shorter block is refused before the
    // subtractions below. A block of exactly that length passes and gives an empty out, which the
    // fixed branch above cannot do.
    if (vlen_salvage_entry(&var_, number, &e) != 1 || e.length < VLEN_SIZE_WORD + kSerialBytes ||
        vlen_salvage_block(&var_, &e, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                           nullptr) != VLEN_BLOCK_SOUND) {
      return false;
    }
    if (isam_stored_serial(buffer_.data() + VLEN_SIZE_WORD, e.length - VLEN_SIZE_WORD) == 0) {
      return false;
    }
    out.assign(buffer_.begin() + VLEN_SIZE_WORD + kSerialBytes, buffer_.begin() + e.length);
    return true;
  }

 private:
  DataKind kind_ = DataKind::kFixed;
  FlenSalvage fixed_{};
  VlenSalvage var_{};
  bool fixed_open_ = false, var_open_ = false;
  std::vector<uint8_t> buffer_;
};

// --------------------------------------------------------- the index files

using Pair = KeyPair;

// What one index slot showed: ix points into the handles of the IndexFiles that made it and dies
// with them, and pairs.size() + unread is the number of entries sampled.
struct SlotEvidence {
  BtIndex *ix = nullptr;
  std::string file;
  uint32_t slot = 0;
  uint64_t entries = 0;  // walked
  bool walked = false;   // to its end
  std::vector<Pair> pairs;
  uint32_t unread = 0;  // sampled entries whose record cannot be read
};

class IndexFiles {
 public:
  ~IndexFiles() {
    if (pending_ != nullptr) flen_close(pending_);
    if (main_ != nullptr) flen_close(main_);
  }
  // Opens N".nx" and, when it exists, N".nx$"; false with why when N".nx"
  // cannot be used.
  bool open(const std::string &name, std::string &why) {
    const std::string nx = name + ".nx";
    const std::string pending = name + ".nx$";
    if (!plat_exists(nx.c_str())) {
      why = nx + " is missing";
      return false;
    }
    main_path_ = resolved(nx);
    main_ = flen_open(main_path_.c_str(), FLEN_MODE_READ_ONLY);
    if (main_ == nullptr) {
      why = main_path_ + " cannot be opened: " + engine_error();
      return false;
    }
    if (flen_kind(main_) == FLEN_KIND_DATA) {
      why = main_path_ + " is a data file, not an index file";
      return false;
    }
    for (uint32_t i = 0; i < flen_slots_used(main_); ++i) add(main_ + i, main_path_, i);
    if (plat_exists(pending.c_str())) {
      pending_path_ = resolved(pending);
      pending_ = flen_open(pending_path_.c_str(), FLEN_MODE_READ_ONLY);
      // An .nx$ that exists must be usable: without it the slots found so far might lack keys, so
      // the whole open fails.
      if (pending_ == nullptr || flen_kind(pending_) == FLEN_KIND_DATA) {
        why = pending_path_ + " cannot be opened as an index file: " + engine_error();
        return false;
      }
      for (uint32_t i = 0; i < flen_slots_used(pending_); ++i) add(pending_ + i, pending_path_, i);
    }
    // Past this test slots()[0] exists, which record_length_from_index and wiped_records rely on.
    if (slots_.empty()) {
      why = main_path_ + " defines no index";
      return false;
    }
    return true;
  }
  std::vector<SlotEvidence> &slots() { return slots_; }
  const std::string &main_path() const { return main_path_; }

 private:
  void add(BtIndex *ix, const std::string &file, uint32_t slot) {
    SlotEvidence s;
    s.ix = ix;
    s.file = file;
    s.slot = slot;
    slots_.push_back(std::move(s));
  }
  FlenFile *main_ = nullptr;
  FlenFile *pending_ = nullptr;
  std::string main_path_, pending_path_;
  std::vector<SlotEvidence> slots_;
};

// Entries spread over the whole index: every stride-th one met, the stride
// doubled (and every other one kept dropped) whenever twice the samples are
// held, so memory stays bounded whatever the index holds.
struct Sampler {
  uint32_t key_length = 0;
  uint64_t met = 0;
  uint64_t stride = 1;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> held;
};

void sample_entry(void *context, const uint8_t *key, int32_t record, uint32_t) {
  auto &s = *static_cast<Sampler *>(context);
  // met rises for each entry, taken or not, so it is also the entry count that gather stores in
  // slot.entries. Record numbers start at 1, so 0 and below name no record.
  if (s.met++ % s.stride != 0 || record <= 0) return;
  s.held.emplace_back(std::vector<uint8_t>(key, key + s.key_length), static_cast<uint32_t>(record));
  // With 512 held at stride 1, entries 0, 2, 4 up to 510 move to the front, 256 remain and the
  // stride becomes 2. The next entry is number 512, a multiple of the new stride, so the even
  // spacing goes on without a break.
  if (s.held.size() >= 2 * kSamples) {
    size_t w = 0;
    for (size_t i = 0; i < s.held.size(); i += 2, ++w) {
      if (w != i) s.held[w] = std::move(s.held[i]);
    }
    s.held.resize(w);
    s.stride *= 2;
  }
}

// Walks the index and pairs the entries sampled with their records.
void gather(SlotEvidence &slot, uint32_t user_offset, Records &records) {
  Sampler sampler;
  // A negative stored key length becomes 0, so that sample_entry copies empty keys and not a huge
  // range.
  sampler.key_length = static_cast<uint32_t>(std::max<int16_t>(flen_key_length(slot.ix), 0));
  uint32_t stopped = 0;
  char why[256];
  // A walk that stops early still leaves its samples and count; walked records that they cover
  // only part of the index.
  slot.walked = bt_walk(slot.ix, nullptr, sample_entry, &sampler, &stopped, why, sizeof why) == 0;
  slot.entries = sampler.met;
  // kSamples of them, evenly spread over those held.
  const size_t take = std::min(kSamples, sampler.held.size());
  // Scaling t spreads the picks: with 300 held and 256 taken, t = 5 picks 5, t = 6 picks 7 and t =
  // 255 picks 298. With nothing held take is 0 and the loop, with its division, does not run.
  for (size_t t = 0; t < take; ++t) {
    auto &[key, record] = sampler.held[t * sampler.held.size() / take];
    Pair p;
    if (!records.user(record, p.record) || key.size() < user_offset) {
      ++slot.unread;
      continue;
    }
    // A serial in front of the key is dropped, so p.key lines up with p.record, from which
    // Records::user has cut the serial too.
    p.key.assign(key.begin() + user_offset, key.end());
    slot.pairs.push_back(std::move(p));
  }
}

// Every slot's sampled entries paired with their records; a key whose
// records begin with their serial has its offsets counted past it.
void gather_all(IndexFiles &files, Records &records) {
  for (SlotEvidence &s : files.slots()) {
    const uint32_t user_offset =
        (flen_key_kind(s.ix) & ISAM_KEY_SERIAL_FIRST) != 0 ? kSerialBytes : 0;
    gather(s, user_offset, records);
  }
}

// ------------------------------------------------------- a key from a slot

struct SlotKey {
  uint16_t kind = 0;    // the definition's kind word
  uint32_t length = 0;  // user key bytes
  std::string problem;  // why the slot gives no key
};

// Works back from a slot to the kind word and user key length of the key it was made for, refusing
// in turn each field that no such key could have. length and kind mean something only when problem
// is empty.
SlotKey key_of_slot(const BtIndex *ix) {
  SlotKey k;
  const uint16_t kind = flen_key_kind(ix);
  const int16_t key_length = flen_key_length(ix);
  const int16_t direction = flen_direction(ix);
  const bool duplicates = h16(ix->header, FLEN_H_DUPLICATES) != 0;
  if ((kind & ~uint16_t{ISAM_KEY_TYPE_MASK | ISAM_KEY_SERIAL_FIRST}) != 0) {
    k.problem = "its kind " + n(kind) + " is none a key gives";
    return k;
  }
  if (duplicates != ((kind & ISAM_KEY_SERIAL_FIRST) != 0)) {
    k.problem = duplicates ? "it allows duplicates but its kind " + n(kind) +
                                 " lacks the serial in front (0x10), which a database's keys have"
                           : "it is unique but its kind " + n(kind) + " has 0x10";
    return k;
  }
  if (direction != 1 && direction != -1) {
    k.problem = "its direction " + std::to_string(direction) + " is neither 1 nor -1";
    return k;
  }
  // A key_length of 14 with duplicates leaves 10 user bytes behind a 4-byte serial. The arithmetic
  // is signed, so a key_length of 2 gives -2 and is refused below instead of wrapping to a large
  // number.
  const int32_t length = key_length - (duplicates ? int32_t{kSerialBytes} : 0);
  const int32_t most = duplicates ? BT_MAX_KEY - 2 * int32_t{kSerialBytes} : BT_MAX_KEY;
  if (length < 1 || length > most) {
    k.problem = "its key_length " + std::to_string(key_length) + " leaves " +
                std::to_string(length) + " key bytes, not 1 to " + std::to_string(most);
    return k;
  }
  // The slot and the definition spell the same facts differently: a slot kind of 0x11 with
  // direction -1 becomes type 1 with the duplicates and descending bits, and 0x10 itself is not
  // carried over.
  k.kind =
      static_cast<uint16_t>((kind & ISAM_KEY_TYPE_MASK) | (duplicates ? ISAM_KEY_DUPLICATES : 0) |
                            (direction < 0 ? ISAM_KEY_DESCENDING : 0));
  k.length = static_cast<uint32_t>(length);
  return k;
}

std::string kind_words(uint16_t kind) {
  const uint16_t type = kind & ISAM_KEY_TYPE_MASK;
  std::string what = type == 1   ? "text without case"
                     : type == 3 ? "int16"
                     : type == 4 ? "int32"
                     : type == 5 ? "bytes without case"
                                 : "the caller's comparison";
  what += " (type " + n(type) + ")";
  what += (kind & ISAM_KEY_DUPLICATES) != 0 ? ", duplicates" : ", unique";
  what += (kind & ISAM_KEY_DESCENDING) != 0 ? ", descending" : ", ascending";
  return what;
}

std::string segments_words(const std::vector<Segment> &segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    out +=
        (i == 0 ? "" : " + ") + n(segments[i].length) + " bytes at offset " + n(segments[i].offset);
  }
  return out;
}

// --------------------------------------------------------------- the whole

// The slots that are keys: a slot behind slot 0 that holds nothing (walked
// whole, no root) while slot 0 holds entries was defined by an add-key
// whose build failed.
std::vector<SlotEvidence *> key_slots(std::vector<SlotEvidence> &slots,
                                      std::vector<std::string> &said) {
  // The position in this list is the key number: when slot 1 is passed over, slot 2 becomes key 1.
  // The pointers reach into slots, which must not grow while they are in use.
  std::vector<SlotEvidence *> keys;
  for (size_t i = 0; i < slots.size(); ++i) {
    // Only an index seen whole and empty: a damaged one stays a key (and
    // is then named for what it cannot show).
    const bool empty =
        slots[i].walked && slots[i].entries == 0 && h32(slots[i].ix->header, FLEN_H_ROOT) == 0;
    // Slot 0 is kept even when empty, and with slot 0 empty no other slot is dropped, since an
    // empty database leaves them all without entries.
    if (i > 0 && empty && slots[0].entries != 0) {
      said.push_back(slots[i].file + ": slot " + n(slots[i].slot) +
                     " holds no entry while index 0 holds " + n(slots[0].entries) +
                     "; taken as left by an add-key whose build failed, not as a key");
      continue;
    }
    keys.push_back(&slots[i]);
  }
  return keys;
}

// The block for these keys, as a create writes it, read back.
bool block_of(const std::vector<KeyDefinition> &keys, Definition &out, std::string &why) {
  // The trip through bytes fills in each key's view, which isam_slot_mismatch needs later and
  // which keys put together from evidence do not have.
  DatabaseShape shape;
  shape.keys = keys;
  const std::vector<int16_t> spec = shape.key_spec();
  std::vector<uint8_t> block(ISAM_DEFINITION_SIZE);
  if (isam_definition_block(spec.data(), block.data()) < 0) {
    why = "the keys make no definition block: " + engine_error();
    return false;
  }
  out = parse_definition(block.data(), block.size());
  if (!out.problem.empty() || out.keys.size() != keys.size()) {
    why = "the keys make no sound definition block: " + out.problem;
    return false;
  }
  return true;
}

// The limits of the data file on a key's segments.
std::string outside_limits(const KeyDefinition &key, size_t k, const DataLimits &limits) {
  if (limits.kind == DataKind::kFixed) {
    for (const Segment &s : key.segments) {
      if (uint32_t{s.offset} + s.length > limits.record_length) {
        return "key " + n(k) + " has the segment " + n(s.offset) + "+" + n(s.length) +
               ", past the " + n(limits.record_length) + " bytes of a record";
      }
    }
    // Segments may overlap, so each can fit while the total does not: two of 60 bytes in a
    // 100-byte record make 120.
    if (key.total > limits.record_length) {
      return "key " + n(k) + " has " + n(key.total) + " bytes, more than a record's " +
             n(limits.record_length);
    }
  } else if (key.total > limits.fixed_part) {
    // For variable-length data the total alone is bounded; the segment offsets are not looked at.
    return "key " + n(k) + " has " + n(key.total) + " bytes, more than the fixed part's " +
           n(limits.fixed_part);
  }
  return std::string();
}

// The fixed data file's units at a stored length of the caller's choice.
class Units {
 public:
  // The destructor closes file_ even when open was not called or failed, and -1 names no
  // descriptor where 0 would.
  Units() { file_.fd = -1; }
  ~Units() { flen_salvage_close(&file_); }
  // To be called once an object, as a second call would overwrite file_ while it is still held;
  // record_length_from_index makes a new Units for each length it tries.
  bool open(const std::string &name, uint16_t stored) {
    open_ = flen_salvage_open_as(resolved(name + ".dt").c_str(), ISAM_DEFINITION_SIZE, stored,
                                 &file_) == 0;
    if (open_) buffer_.resize(stored);
    return open_;
  }
  int16_t read(uint32_t number) {
    if (!open_ || number == 0 || number > file_.units) return FLEN_UNIT_UNREADABLE;
    return flen_salvage_unit(&file_, number, buffer_.data());
  }
  const std::vector<uint8_t> &bytes() const { return buffer_; }
  uint32_t size() const { return static_cast<uint32_t>(buffer_.size()); }
  uint32_t units() const { return open_ ? file_.units : 0; }
  uint64_t held_bytes() const { return open_ ? file_.size - file_.first : 0; }

 private:
  FlenSalvage file_{};
  bool open_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace

// Finds the stored record length, serial included, by trial. At each candidate length the records
// named by sampled entries of slot 0 are read, and the length fits if some offset in them yields
// every key. Success needs exactly one fitting length; none or a second one returns false and
// leaves stored untouched.
bool record_length_from_index(const std::string &name, uint16_t &stored, std::string &why) {
  const std::string dt = resolved(name + ".dt");
  const std::string lead = dt + ": record_length";
  IndexFiles files;
  std::string index_why;
  if (!files.open(name, index_why)) {
    why = lead + " cannot be had from the index: " + index_why;
    return false;
  }
  SlotEvidence &slot = files.slots()[0];
  const SlotKey key = key_of_slot(slot.ix);
  if (!key.problem.empty()) {
    why = lead + " cannot be had from the index: " + slot.file + " slot 0: " + key.problem;
    return false;
  }
  const uint32_t user_offset = (key.kind & ISAM_KEY_DUPLICATES) != 0 ? kSerialBytes : 0;
  Sampler sampler;
  sampler.key_length = static_cast<uint32_t>(std::max<int16_t>(flen_key_length(slot.ix), 0));
  uint32_t stopped = 0;
  char ignored[256];
  bt_walk(slot.ix, nullptr, sample_entry, &sampler, &stopped, ignored, sizeof ignored);
  uint32_t highest = 0;
  for (const auto &[k, record] : sampler.held) highest = std::max(highest, record);
  // A length of one byte more than the serial needs a record of one byte;
  // the highest record sampled must lie whole in the file.
  Units probe;
  if (highest == 0 || !probe.open(name, kSerialBytes + 1)) {
    why = lead + " cannot be had from the index: " +
          (highest == 0 ? slot.file + " names no record" : dt + " cannot be read");
    return false;
  }
  // Units lie end to end from number 1, so record 200 in 20000 bytes allows at most 100 bytes a
  // unit. The other bound holds the user part to 32767 bytes, which also keeps length inside the
  // uint16_t casts below.
  const uint64_t most = std::min<uint64_t>(probe.held_bytes() / highest, 0x7FFF + kSerialBytes);
  const size_t take = std::min(kSamples, sampler.held.size());
  std::vector<uint32_t> fitting;
  for (uint64_t length = kSerialBytes + 1; length <= most; ++length) {
    Units units;
    if (!units.open(name, static_cast<uint16_t>(length))) continue;
    std::vector<Pair> pairs;
    for (size_t t = 0; t < take; ++t) {
      const auto &[k, record] = sampler.held[t * sampler.held.size() / take];
      // A unit whose serial is 0 holds no sound record (its start wiped, say).
      if (units.read(record) != FLEN_UNIT_RECORD || k.size() < user_offset ||
          isam_stored_serial(units.bytes().data(), units.size()) == 0) {
        continue;
      }
      pairs.push_back(
          {std::vector<uint8_t>(k.begin() + user_offset, k.end()),
           std::vector<uint8_t>(units.bytes().begin() + kSerialBytes, units.bytes().end())});
    }
    // One pair could agree by chance at many lengths, so two are the least accepted. All records
    // at one length have the same size, so the first speaks for the rest.
    if (pairs.size() < 2 || pairs[0].record.size() < key.length) continue;
    // One offset (at least) at which every pair's record gives its key.
    for (uint32_t o = 0; o + key.length <= pairs[0].record.size(); ++o) {
      // The key is tried as one unbroken run: a 30-byte record and a 10-byte key give the offsets
      // 0 to 20.
      const std::vector<Segment> one{{static_cast<uint16_t>(o), static_cast<uint16_t>(key.length)}};
      if (reading_fits(pairs, one, key.length, key.kind)) {
        fitting.push_back(static_cast<uint32_t>(length));
        break;
      }
    }
    // Two lengths already make the answer ambiguous, and fitting[0] and fitting[1] are what the
    // message names.
    if (fitting.size() > 1) break;
  }
  if (fitting.size() != 1) {
    why = lead + " cannot be had from the index: " +
          (fitting.empty() ? "at no length up to " + n(most) +
                                 " do the records its entries name hold their keys"
                           : "the records its entries name hold their keys at lengths " +
                                 n(fitting[0]) + " and " + n(fitting[1]) + " alike");
    return false;
  }
  stored = static_cast<uint16_t>(fitting[0]);
  return true;
}

// Lists, in rising order and once each, the records that index 0 names but whose units read as
// FLEN_UNIT_ZEROS. An empty list can also mean that a file could not be opened, and a walk cut
// short gives what it had met.
std::vector<uint32_t> wiped_records(const std::string &name, uint16_t stored) {
  struct Walk {
    Units units;
    std::vector<uint32_t> wiped;
  } walk;
  IndexFiles files;
  std::string ignored_why;
  if (!walk.units.open(name, stored) || !files.open(name, ignored_why)) return {};
  const auto entry = [](void *c, const uint8_t *, int32_t record, uint32_t) {
    auto &w = *static_cast<Walk *>(c);
    if (record > 0 && w.units.read(static_cast<uint32_t>(record)) == FLEN_UNIT_ZEROS) {
      w.wiped.push_back(static_cast<uint32_t>(record));
    }
  };
  uint32_t stopped = 0;
  char ignored[256];
  bt_walk(files.slots()[0].ix, nullptr, entry, &walk, &stopped, ignored, sizeof ignored);
  // The walk runs in key order, while std::unique drops equal neighbours only.
  std::sort(walk.wiped.begin(), walk.wiped.end());
  walk.wiped.erase(std::unique(walk.wiped.begin(), walk.wiped.end()), walk.wiped.end());
  return walk.wiped;
}

// Gives the first reason a definition cannot be used, or an empty string. The order matters: an
// unread header explains the block's faults, and segments are held against the limits only once
// the block itself is sound.
std::string definition_fault(const Definition &def, const std::string &user_header_error,
                             const DataLimits &limits) {
  if (!user_header_error.empty()) return user_header_error;
  if (!def.problem.empty()) {
    // std::all_of is true for an empty range, so an empty block is kept from being called zeros.
    const bool zeros = !def.block.empty() && std::all_of(def.block.begin(), def.block.end(),
                                                         [](uint8_t b) { return b == 0; });
    return zeros ? "the definition block holds only zeros" : def.problem;
  }
  if (def.keys.empty()) return "the definition block describes no key";
  for (size_t k = 0; k < def.keys.size(); ++k) {
    const std::string outside = outside_limits(def.keys[k], k, limits);
    if (!outside.empty()) return outside;
  }
  return std::string();
}

// Builds the definition from the index slots and sampled records. Each slot gives kind and length,
// read_key_offsets gives the segments, and block_of and isam_slot_mismatch then test the result.
// On false out may be partly filled, so it is usable only after true.
bool definition_from_index(const std::string &name, const DataLimits &limits,
                           const std::string &was, RebuiltDefinition &out, std::string &why) {
  out = RebuiltDefinition{};
  const std::string lead = limits.user_header_path + ": the definition block";
  const std::string read = " (the block read: " + was + ")";
  IndexFiles files;
  std::string index_why;
  if (!files.open(name, index_why)) {
    why = lead + read + " cannot be rebuilt: " + index_why;
    return false;
  }
  Records records;
  if (!records.open(name, limits.kind, limits.record_length)) {
    why = lead + " cannot be rebuilt: the records cannot be read: " + engine_error();
    return false;
  }
  // Entries are counted while sampling; the leftover rule needs the counts.
  gather_all(files, records);
  std::vector<std::string> skipped;
  const std::vector<SlotEvidence *> slots = key_slots(files.slots(), skipped);
  if (slots.size() > ISAM_MAX_KEYS) {
    why = lead + " cannot be rebuilt: the index files define " + n(slots.size()) +
          " indexes, more than a database's " + n(ISAM_MAX_KEYS) + " keys";
    return false;
  }
  std::vector<KeyDefinition> keys;
  // faults gathers the trouble of all keys for one message, while told waits to reach out.said
  // until the whole rebuild has succeeded.
  std::vector<std::string> faults, told;
  for (size_t k = 0; k < slots.size(); ++k) {
    const SlotEvidence &s = *slots[k];
    const SlotKey shape = key_of_slot(s.ix);
    const std::string who = "key " + n(k) + " (" + s.file + " slot " + n(s.slot) + ")";
    if (!shape.problem.empty()) {
      faults.push_back(who + ": " + shape.problem);
      continue;
    }
    KeyReading reading = read_key_offsets(s.pairs, shape.length, shape.kind);
    // The proposed segments are tested once more against all sampled pairs, so a reading that
    // explains just some of them does not pass.
    if (reading.problem.empty() &&
        !reading_fits(s.pairs, reading.segments, shape.length, shape.kind)) {
      reading.problem = "the reading found does not give every sampled key";
    }
    if (!reading.problem.empty()) {
      faults.push_back(who + ": " + reading.problem);
      continue;
    }
    KeyDefinition key;
    key.kind = shape.kind;
    key.segments = reading.segments;
    key.total = shape.length;
    const std::string outside = outside_limits(key, k, limits);
    if (!outside.empty()) {
      faults.push_back(who + ": " + outside);
      continue;
    }
    told.push_back(limits.user_header_path + ": key " + n(k) + " rebuilt: " + kind_words(key.kind) +
                   "; " + segments_words(key.segments) + " (its length and kind from " + s.file +
                   " slot " + n(s.slot) + ", the offsets from " + n(s.pairs.size()) + " of its " +
                   n(s.entries) + " entries matched against the records they name" +
                   (s.unread == 0 ? std::string()
                                  : "; " + n(s.unread) +
                                        (s.unread == 1 ? " more sampled entry names"
                                                       : " more sampled entries name") +
                                        " no sound record") +
                   (s.walked ? "" : "; the index walked only in part") + ")");
    keys.push_back(key);
  }
  // A key with a fault is missing from keys, so its numbers match those of slots only when faults
  // is empty; this return has to come before the loop that pairs the two.
  if (!faults.empty()) {
    why = lead + read + " cannot be rebuilt from " + files.main_path() + ": ";
    for (size_t i = 0; i < faults.size(); ++i) why += (i == 0 ? "" : "; ") + faults[i];
    why += "; give the definition of a database of the same layout with --definition-from";
    return false;
  }
  if (!block_of(keys, out.definition, why)) {
    why = lead + " cannot be rebuilt: " + why;
    return false;
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    // A last cross-check: the view decoded from the new block must describe the very slot it was
    // derived from.
    if (isam_slot_mismatch(slots[k]->ix, &out.definition.keys[k].view) != 0) {
      why = lead + " cannot be rebuilt: key " + n(k) + " as rebuilt does not fit its slot in " +
            slots[k]->file;
      return false;
    }
    out.orders.push_back(slot_order(slots[k]->ix, out.definition.keys[k]));
  }
  out.said.push_back(lead + " rebuilt from " + files.main_path() + ": " + n(keys.size()) +
                     (keys.size() == 1 ? " key" : " keys") + ", one per index slot" + read);
  out.said.insert(out.said.end(), told.begin(), told.end());
  out.said.insert(out.said.end(), skipped.begin(), skipped.end());
  return true;
}

// Takes the definition of another database and accepts it if it suits this one's limits and, where
// they can be read, its index slots and records. As in definition_from_index, out counts only
// after true.
bool definition_from_other(const std::string &name, const std::string &other_name,
                           const DataLimits &limits, const std::string &was, RebuiltDefinition &out,
                           std::string &why) {
  out = RebuiltDefinition{};
  Database other;
  std::string open_why;
  if (!other.open(other_name, open_why)) {
    why = "--definition-from: " + open_why;
    return false;
  }
  const std::string from = other.user_header_path();
  if (other.kind() != limits.kind) {
    why = "--definition-from: " + other.name() + " is a " +
          (other.kind() == DataKind::kFixed ? "fixed" : "variable") + "-length database, " + name +
          " a " + (limits.kind == DataKind::kFixed ? "fixed" : "variable") + "-length one";
    return false;
  }
  // limits belongs to the database being rebuilt, so the other's keys are judged by the record
  // size they are to serve here.
  const std::string fault = definition_fault(other.definition(), other.user_header_error(), limits);
  if (!fault.empty()) {
    why = "--definition-from: " + from + ": " + fault;
    return false;
  }
  out.definition = other.definition();
  const std::vector<KeyDefinition> &keys = out.definition.keys;
  // Checked against the index files and the records where they can be read.
  IndexFiles files;
  Records records;
  std::string index_why;
  std::string checked;
  if (!files.open(name, index_why)) {
    // Without an index or records the definition is still accepted; checked then tells the user
    // why it went untested, and out.orders stays empty.
    checked = "not checked against an index: " + index_why;
  } else if (!records.open(name, limits.kind, limits.record_length)) {
    checked = "not checked against an index: the records cannot be read";
  } else {
    gather_all(files, records);
    std::vector<std::string> skipped;
    const std::vector<SlotEvidence *> slots = key_slots(files.slots(), skipped);
    if (slots.size() != keys.size()) {
      why = "--definition-from: " + from + " describes " + n(keys.size()) +
            " keys, but the index files of " + name + " define " + n(slots.size());
      return false;
    }
    size_t pairs = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
      const SlotEvidence &s = *slots[k];
      if (isam_slot_mismatch(s.ix, &keys[k].view) != 0) {
        why = "--definition-from: key " + n(k) + " of " + from + " does not fit " + s.file +
              " slot " + n(s.slot) + " (its key_length, duplicates, direction or kind)";
        return false;
      }
      // The pairs hold keys without the leading serial, so it comes off here too: an index
      // key_length of 14 with it compares 10 bytes.
      const uint32_t compared =
          static_cast<uint32_t>(flen_key_length(s.ix)) -
          ((flen_key_kind(s.ix) & ISAM_KEY_SERIAL_FIRST) != 0 ? kSerialBytes : 0);
      std::vector<Segment> cut;  // the bytes the index keeps (an int key keeps its width)
      // Takes whole segments until the compared length runs out: segments of 6 and 6 with 8 bytes
      // compared become 6 and 2.
      uint32_t left = compared;
      for (const Segment &g : keys[k].segments) {
        if (left == 0) break;
        const auto take = static_cast<uint16_t>(std::min<uint32_t>(g.length, left));
        cut.push_back({g.offset, take});
        left -= take;
      }
      if (!reading_fits(s.pairs, cut, compared, keys[k].kind)) {
        why = "--definition-from: key " + n(k) + " of " + from + " does not give the keys " +
              s.file + " slot " + n(s.slot) + " holds for the records its entries name";
        return false;
      }
      pairs += s.pairs.size();
      out.orders.push_back(slot_order(s.ix, keys[k]));
    }
    checked = "each key fits its index slot in " + files.main_path() + " and " + n(pairs) +
              " sampled entries";
  }
  out.said.push_back(limits.user_header_path + ": the definition block taken from " + from +
                     " (--definition-from): " + n(keys.size()) +
                     (keys.size() == 1 ? " key" : " keys") + "; " + checked +
                     " (the block read: " + was + ")");
  for (size_t k = 0; k < keys.size(); ++k) {
    out.said.push_back(limits.user_header_path + ": key " + n(k) + ": " + kind_words(keys[k].kind) +
                       "; " + segments_words(keys[k].segments));
  }
  return true;
}

}  // namespace repair
