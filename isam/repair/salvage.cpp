#include "isam/repair/salvage.h"

#include <algorithm>
#include <set>

#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "platform/platform.h"

namespace repair {

namespace {

constexpr uint32_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr uint16_t kSerialTaken = 0x8000;  // in Kept::block: the serial is held by a lower number

std::string n(uint64_t v) {
  return std::to_string(v);
}

// Why a block the reader judged is not a record, for its state.
std::string block_fault(int16_t state, const VlenMapEntry &e, uint16_t word, uint32_t wanted) {
  const std::string at = "the block at store offset " + n(e.link);
  const uint32_t data = e.length - uint32_t{VLEN_SIZE_WORD};
  switch (state) {
    case VLEN_BLOCK_OUTSIDE:
      return "map entry names store offset " + n(e.link) + ", outside the store's blocks";
    case VLEN_BLOCK_FREED:
      return at + " is a freed block";
    case VLEN_BLOCK_NOT_A_SIZE:
      return at + " has size word " + n(word) + ", not a block size of this store";
    case VLEN_BLOCK_TOO_SMALL:
      return "map entry gives " + n(data) + " data bytes, more than its block of " + n(word) +
             " holds";
    case VLEN_BLOCK_WRONG_SIZE:
      return "map entry gives " + n(data) + " data bytes, which take a block of " + n(wanted) +
             ", but " + at + " is one of " + n(word) + ": the length is wrong";
    case VLEN_BLOCK_PAST_END:
      return "the record's bytes at store offset " + n(e.link) + " run past the store's end";
    case VLEN_BLOCK_PADDING:
      return at + " holds bytes past the record's " + n(data) +
             " where its padding should be zeros: the map entry's length is wrong";
    default:
      return at + " cannot be used";
  }
}

// The shortest user record the keys can be built from.
uint32_t keys_extent(const Definition &def) {
  uint32_t extent = 0;
  for (const KeyDefinition &k : def.keys) {
    for (const Segment &s : k.segments) extent = std::max(extent, uint32_t{s.offset} + s.length);
  }
  return extent;
}

}  // namespace

Salvage::~Salvage() {
  if (fixed_open_) flen_salvage_close(&fixed_);
  if (var_open_) vlen_salvage_close(&var_);
}

bool Salvage::open(const std::string &name, std::string &why, uint16_t record_length) {
  name_ = name;
  length_given_ = record_length != 0;
  const std::string dt = name + ".dt";
  const std::string st = name + ".st";
  std::vector<uint8_t> header;
  if (plat_exists(dt.c_str())) {
    kind_ = DataKind::kFixed;
    data_path_ = resolved(dt);
    if (flen_salvage_open_as(data_path_.c_str(), ISAM_DEFINITION_SIZE, record_length, &fixed_) !=
        0) {
      why = data_path_ + ": cannot be read: " + engine_error();
      return false;
    }
    fixed_open_ = true;
    header.resize(fixed_.user_header_size);
    if (flen_salvage_user_header(&fixed_, header.data()) < 0) header.clear();
  } else if (plat_exists(st.c_str())) {
    kind_ = DataKind::kVariable;
    data_path_ = resolved(name + ".mp");
    store_path_ = resolved(st);
    if (vlen_salvage_open(name.c_str(), ISAM_DEFINITION_SIZE, &var_) != 0) {
      why = data_path_ + " and " + store_path_ + ": cannot be read: " + engine_error();
      return false;
    }
    var_open_ = true;
    header.resize(var_.user_header_size);
    if (vlen_salvage_user_header(&var_, header.data()) < 0) header.clear();
  } else {
    why = "no database " + name + ": neither " + dt + " nor " + st + " exists";
    return false;
  }
  if (header.empty()) {
    user_header_error_ = "the user header of " + n(ISAM_DEFINITION_SIZE) + " bytes cannot be read";
  }
  definition_ = parse_definition(header.data(), header.size());
  note_rebuilt();
  return true;
}

uint16_t Salvage::record_length() const {
  return fixed_.record_length > kSerialBytes
             ? static_cast<uint16_t>(fixed_.record_length - kSerialBytes)
             : 0;
}

uint32_t Salvage::slots() const {
  return kind_ == DataKind::kFixed ? fixed_.units : var_.entries;
}

uint32_t Salvage::serial_counter() const {
  return kind_ == DataKind::kFixed ? fixed_.serial : var_.serial;
}

void Salvage::note_rebuilt() {
  const std::string said = " (the header said ";
  if (kind_ == DataKind::kFixed) {
    const uint8_t *h = fixed_.header;
    const std::string at = data_path_ + ": ";
    const uint32_t r = fixed_.rebuilt;
    if (r & FLEN_REBUILT_MAGIC) {
      rebuilt_.push_back(at + "magic is " + n(h32(h, FLEN_H_MAGIC)) +
                         ", not 310; read as a data "
                         "file all the same");
    }
    if (r & FLEN_REBUILT_KIND) {
      rebuilt_.push_back(at + "kind rebuilt: 6, a data file" + said + n(h16(h, FLEN_H_KIND)) + ")");
    }
    if (r & FLEN_REBUILT_SLOTS) {
      rebuilt_.push_back(at + "header_area, slots_used, slot_count rebuilt: 250, 1, 1" + said +
                         n(h32(h, FLEN_H_HEADER_AREA)) + ", " + n(h32(h, FLEN_H_SLOTS_USED)) +
                         ", " + n(h16(h, FLEN_H_SLOT_COUNT)) + ")");
    }
    if (r & FLEN_REBUILT_USER_HEADER) {
      rebuilt_.push_back(
          at + "user_header_size rebuilt from the database layer's: " + n(fixed_.user_header_size) +
          said + n(h16(h, FLEN_H_USER_HEADER_SIZE)) + ")");
    }
    if (r & FLEN_REBUILT_RECORD_LENGTH) {
      rebuilt_.push_back(at + "record_length rebuilt from " +
                         (length_given_ ? "the records index 0 names (the one length at which "
                                          "they hold its entries' keys): "
                                        : "end_offset and the unit counts: ") +
                         n(fixed_.record_length) + said + n(h16(h, FLEN_H_RECORD_LENGTH)) + ")");
    }
    if (r & FLEN_REBUILT_END_OFFSET) {
      rebuilt_.push_back(at + "end_offset rebuilt from the file's size: " +
                         n(fixed_.first + uint64_t{fixed_.units} * fixed_.record_length) +
                         ", after " + n(fixed_.units) + " units" + said +
                         n(h32(h, FLEN_H_END_OFFSET)) + ")");
    }
    return;
  }
  const uint8_t *h = var_.header;
  const std::string at = data_path_ + ": ";
  const uint32_t r = var_.rebuilt;
  if (r & VLEN_REBUILT_MAGIC) {
    rebuilt_.push_back(at + "magic is " + n(h32(h, VLEN_H_MAGIC)) +
                       ", not 310; read as a map file all the same");
  }
  if (r & VLEN_REBUILT_SIZES) {
    rebuilt_.push_back(at + "min_block, max_block, unit rebuilt from the store's first bytes: " +
                       n(var_.min_block) + ", " + n(var_.max_block) + ", " + n(var_.unit) + said +
                       n(h16(h, VLEN_H_MIN_BLOCK)) + ", " + n(h16(h, VLEN_H_MAX_BLOCK)) + ", " +
                       n(h16(h, VLEN_H_UNIT)) + ")");
  }
  if (r & VLEN_REBUILT_STORE_SIZES) {
    rebuilt_.push_back(store_path_ +
                       ": its copy of min_block, max_block, unit (its first 6 bytes) rebuilt "
                       "from the map header: " +
                       n(var_.min_block) + ", " + n(var_.max_block) + ", " + n(var_.unit));
  }
  if (r & VLEN_REBUILT_MAP_BASE) {
    rebuilt_.push_back(at + "map_base rebuilt from the block sizes: " + n(var_.map_base) + said +
                       n(h32(h, VLEN_H_MAP_BASE)) + ")");
  }
  if (r & VLEN_REBUILT_USER_HEADER) {
    rebuilt_.push_back(at + "user_header_size rebuilt from the database layer's: " +
                       n(var_.user_header_size) + said + n(h16(h, VLEN_H_USER_HEADER_SIZE)) + ")");
  }
  if (r & VLEN_REBUILT_HIGHEST) {
    rebuilt_.push_back(at + "highest rebuilt from the map file's size: " + n(var_.entries) + said +
                       n(var_.highest) + ")");
  }
  if (r & VLEN_REBUILT_STORE_END) {
    rebuilt_.push_back(at + "store_end rebuilt from the store file's size: " + n(var_.store_size) +
                       said + n(var_.store_end) + ")");
  }
}

bool Salvage::survey(uint32_t keys_need, const std::function<void(uint32_t)> &step,
                     std::string &why, const Witness &whose) {
  survey_.clear();
  pointed_.clear();
  entry_faults_.clear();
  kept_.clear();
  unreadable_.clear();
  zeros_.clear();
  // Room for every number the files hold, up to a million at first.
  survey_.reserve(std::min<uint32_t>(slots(), 1u << 20));
  const bool ok =
      kind_ == DataKind::kFixed ? survey_fixed(step, why) : survey_var(keys_need, step, why);
  if (!ok) return false;
  keys_need_ = keys_need;
  unclaimed_.clear();
  orphans_.clear();
  witnesses_.clear();
  if (kind_ == DataKind::kVariable && !shared_blocks(whose, why)) return false;
  if (kind_ == DataKind::kVariable && !orphans(whose, why)) return false;
  if (kind_ == DataKind::kVariable) pair_lost_entries();
  past_the_end();
  settle_serials();
  std::stable_sort(unreadable_.begin(), unreadable_.end(),
                   [](const Unreadable &a, const Unreadable &b) { return a.address < b.address; });
  kept_.reserve(survey_.size());
  for (const Kept &k : survey_) kept_.push_back({k.address, k.serial});
  std::vector<Kept>().swap(survey_);
  next_ = 0;
  return true;
}

bool Salvage::survey_fixed(const std::function<void(uint32_t)> &step, std::string &why) {
  buffer_.assign(fixed_.record_length, 0);
  for (uint32_t a = 1; a <= fixed_.units; ++a) {
    step(a);
    const int16_t state = flen_salvage_unit(&fixed_, a, buffer_.data());
    if (state == FLEN_UNIT_ZEROS) zeros_.push_back(a);
    if (state == FLEN_UNIT_FREED || state == FLEN_UNIT_ZEROS) continue;
    if (state != FLEN_UNIT_RECORD) {
      why = data_path_ + ": record " + n(a) + " cannot be read";
      return false;
    }
    survey_.push_back({a, 0, isam::get_u32(buffer_.data()), 0, 0});
  }
  return true;
}

// The block a map entry names that failed a rule, so that the walk for
// blocks no entry names passes it over: its size when its word is a block
// size of the store, else the walk stops at it.
// A block whose size is unknown claims one byte: the walk resumes at a word
// inside it, which is no block size, and so stops until the next block
// claimed. An entry naming no place in the store, or a place no block can
// start at (blocks are whole units from the first one on), claims nothing,
// so that the walk passes over the block it points into; its record's own
// block, if the store holds it, is one that no entry names.
void Salvage::note_rejected(uint32_t address, uint32_t offset, uint16_t word, uint16_t length) {
  const uint64_t first = VLEN_STORE_HEADER_SIZE + uint64_t{var_.user_header_size};
  if (offset < first || offset >= var_.store_size ||
      (var_.unit != 0 && (offset - first) % var_.unit != 0)) {
    // Its own block, if the store holds it, is one no entry names.
    if (!unreadable_.empty() && unreadable_.back().address == address) {
      unreadable_.back().length = length;
    }
    return;
  }
  const bool sized =
      word >= var_.min_block && word <= var_.max_block && var_.unit != 0 && word % var_.unit == 0;
  if (sized && uint64_t{offset} + word <= var_.store_size) {
    // A block that may well be whole, its entry's length what is wrong: the
    // walk judges it by its own bytes.
    pointed_.push_back({offset, address});
    return;
  }
  rejected_.push_back({address, offset, 0, 0, static_cast<uint16_t>(sized ? word : 1)});
}

bool Salvage::survey_var(uint32_t keys_need, const std::function<void(uint32_t)> &step,
                         std::string &why) {
  buffer_.assign(var_.max_block, 0);
  for (uint32_t a = 1; a <= var_.entries; ++a) {
    step(a);
    VlenMapEntry e{};
    if (vlen_salvage_entry(&var_, a, &e) != 1) {
      why = data_path_ + ": the map entry of record " + n(a) + " cannot be read";
      return false;
    }
    if (e.length == 0) continue;  // given out without data, or freed
    if (e.length < VLEN_SIZE_WORD + kSerialBytes) {
      unreadable_.push_back({a, "map entry gives a length of " + n(e.length) +
                                    ", too short for the serial every record begins with"});
      note_rejected(a, e.link, 0, 0);
      continue;
    }
    const int16_t state = vlen_salvage_block(&var_, &e, buffer_.data(),
                                             static_cast<uint32_t>(buffer_.size()), nullptr);
    const uint16_t word = isam::get_u16(buffer_.data());
    if (state == VLEN_BLOCK_UNREADABLE || state == VLEN_BLOCK_DATA_UNREADABLE || state < 0) {
      why = store_path_ + ": the block of record " + n(a) + " at store offset " + n(e.link) +
            " cannot be read";
      return false;
    }
    if (state != VLEN_BLOCK_SOUND) {
      const uint32_t wanted =
          e.length <= var_.max_block ? vlen_sizes_block(var_.min_block, var_.unit, e.length) : 0;
      unreadable_.push_back({a, block_fault(state, e, word, wanted)});
      note_rejected(a, e.link, word, e.length);
      continue;
    }
    const uint32_t user = e.length - uint32_t{VLEN_SIZE_WORD} - kSerialBytes;
    if (user < keys_need) {
      unreadable_.push_back({a, "its record of " + n(user) +
                                    " bytes is shorter than its keys need (" + n(keys_need) +
                                    " bytes): the map entry's length is wrong"});
      note_rejected(a, e.link, word, 0);
      continue;
    }
    survey_.push_back({a, e.link, isam::get_u32(buffer_.data() + VLEN_SIZE_WORD), e.length, word});
  }
  return true;
}

// Two records in one stretch of the store: neither is kept, each names the
// other. The stretches no record claims are walked for record blocks that
// no map entry names any more (past_the_end weighs them).
bool Salvage::shared_blocks(const Witness &whose, std::string &why) {
  std::sort(survey_.begin(), survey_.end(),
            [](const Kept &a, const Kept &b) { return a.offset < b.offset; });
  std::vector<bool> clash(survey_.size(), false);
  size_t reach = 0;  // the kept block reaching furthest so far
  for (size_t i = 1; i < survey_.size(); ++i) {
    const Kept &far = survey_[reach];
    const Kept &k = survey_[i];
    if (uint64_t{far.offset} + far.block > k.offset) {
      const bool same = far.offset == k.offset;
      // One block under one length: an index may tell whose it is.
      if (same && far.length == k.length && whose && !clash[reach] && !clash[i]) {
        const VlenMapEntry e{k.offset, k.length};
        if (vlen_salvage_block(&var_, &e, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                               nullptr) != VLEN_BLOCK_SOUND) {
          why = store_path_ + ": the block at store offset " + n(k.offset) + " cannot be read";
          return false;
        }
        const std::vector<uint8_t> stored(buffer_.begin() + VLEN_SIZE_WORD,
                                          buffer_.begin() + k.length);
        std::string witness;
        const uint32_t owner = whose(stored, witness);
        if (owner == far.address || owner == k.address) {
          const bool far_owns = owner == far.address;
          const Kept &loser = far_owns ? k : far;
          unreadable_.push_back({loser.address, "its map entry names the block at store offset " +
                                                    n(k.offset) + ", which " + witness +
                                                    " gives to record " + n(owner)});
          clash[far_owns ? i : reach] = true;
          if (!far_owns) reach = i;
          continue;
        }
      }
      for (const auto &[mine, theirs] : {std::pair(&k, &far), std::pair(&far, &k)}) {
        unreadable_.push_back(
            {mine->address, same ? "its map entry names the block at store offset " +
                                       n(mine->offset) + ", as record " + n(theirs->address) +
                                       "'s does"
                                 : "its block at store offset " + n(mine->offset) +
                                       " overlaps record " + n(theirs->address) + "'s"});
      }
      clash[i] = true;
      clash[reach] = true;
    }
    if (uint64_t{k.offset} + k.block > uint64_t{far.offset} + far.block) reach = i;
  }
  if (!walk_unclaimed(why)) return false;
  // Lost once, even when it overlaps several.
  std::stable_sort(unreadable_.begin(), unreadable_.end(),
                   [](const Unreadable &a, const Unreadable &b) { return a.address < b.address; });
  std::vector<Unreadable> once;
  for (const Unreadable &u : unreadable_) {
    if (once.empty() || once.back().address != u.address || u.address == 0) once.push_back(u);
  }
  unreadable_ = std::move(once);
  size_t w = 0;
  for (size_t i = 0; i < survey_.size(); ++i) {
    if (!clash[i]) survey_[w++] = survey_[i];
  }
  survey_.resize(w);

  std::sort(survey_.begin(), survey_.end(),
            [](const Kept &a, const Kept &b) { return a.address < b.address; });
  return true;
}

// The stretches that no entry's block claims (kept, shared or failing a
// rule) are walked for record blocks: each is a record whose map entry is
// gone. Past a place where no block starts the walk finds blocks again
// only where they pass the rules a record kept passes (its serial sound:
// above 0, at most the highest the database shows, held by no record kept
// from the map), and names each stretch it passes over.
bool Salvage::walk_unclaimed(std::string &why) {
  std::vector<Kept> claimed(survey_);
  claimed.insert(claimed.end(), rejected_.begin(), rejected_.end());
  std::vector<Kept>().swap(rejected_);
  std::sort(pointed_.begin(), pointed_.end());
  std::sort(claimed.begin(), claimed.end(),
            [](const Kept &a, const Kept &b) { return a.offset < b.offset; });
  // The serials of the records kept from the map are gathered only when a
  // block is to be judged, which is only past damage.
  serials_.clear();
  bool serials_ready = false;
  const auto gather = [this, &serials_ready] {
    if (serials_ready) return;
    serials_ready = true;
    serials_.reserve(survey_.size());
    serial_bound_ = serial_counter();
    for (const Kept &k : survey_) {
      serials_.push_back(k.serial);
      serial_bound_ = std::max(serial_bound_, k.serial);
    }
    std::sort(serials_.begin(), serials_.end());
  };
  struct Context {
    Salvage *self;
    uint32_t after;  // the record named lost whose block the stretch follows
    bool first;
    const std::function<void()> *gather;
  } context{this, 0, true, nullptr};
  const std::function<void()> gather_once = gather;
  context.gather = &gather_once;
  VlenWalk walk{};
  walk.context = &context;
  walk.found = [](void *c, uint32_t offset) {
    auto &x = *static_cast<Context *>(c);
    x.self->unclaimed_.push_back(offset);
    // A block a map entry that failed a rule names: what follows it in the
    // stretch may be the rest of that record's block, as after one claimed.
    const auto &pointed = x.self->pointed_;
    const auto p =
        std::lower_bound(pointed.begin(), pointed.end(), std::pair<uint32_t, uint32_t>{offset, 0});
    x.first = p != pointed.end() && p->first == offset;
    if (x.first) x.after = p->second;
  };
  walk.judge = [](void *c, uint32_t, const uint8_t *block, uint16_t length) -> int16_t {
    (*static_cast<Context *>(c)->gather)();
    const Salvage &self = *static_cast<Context *>(c)->self;
    if (length < VLEN_SIZE_WORD + kSerialBytes ||
        length - uint32_t{VLEN_SIZE_WORD} - kSerialBytes < self.keys_need_) {
      return 0;
    }
    const uint32_t serial = isam::get_u32(block + VLEN_SIZE_WORD);
    return serial != 0 && serial <= self.serial_bound_ &&
                   !std::binary_search(self.serials_.begin(), self.serials_.end(), serial)
               ? 1
               : 0;
  };
  walk.skipped = [](void *c, uint32_t from, uint32_t to) {
    auto &x = *static_cast<Context *>(c);
    const std::string at = "store offsets " + n(from) + ".." + n(to - 1u) + " (" + n(to - from) +
                           " bytes) hold no block that can be read";
    if (x.first && x.after != 0 && to - from < x.self->var_.max_block) {
      // Most likely the rest of that block (its size word may be what is
      // damaged), whose record is named already.
    } else if (x.first && x.after != 0) {
      x.self->unreadable_.push_back({0, at + ": the rest of record " + n(x.after) +
                                            "'s block, and at least one record after it"});
    } else {
      x.self->unreadable_.push_back({0, at + ": at least one record is lost there"});
    }
    x.first = false;
  };
  uint64_t from = VLEN_STORE_HEADER_SIZE + uint64_t{var_.user_header_size};
  for (size_t i = 0; i <= claimed.size(); ++i) {
    const uint64_t to = i < claimed.size() ? claimed[i].offset : var_.store_size;
    if (to > from) {
      context.first = true;
      if (vlen_salvage_walk(&var_, static_cast<uint32_t>(from), static_cast<uint32_t>(to), &walk) <
          0) {
        why = store_path_ + ": the store cannot be read at offset " + n(from);
        return false;
      }
    }
    if (i < claimed.size()) {
      const uint64_t end = uint64_t{claimed[i].offset} + claimed[i].block;
      if (end > from) {
        from = end;
        // A block a map entry names that failed a rule (length 0 here).
        context.after = claimed[i].length == 0 ? claimed[i].address : 0;
      }
    }
  }
  std::vector<uint32_t>().swap(serials_);
  return true;
}

// Each record block no map entry names becomes a record when it passes the
// rules a kept record passes: under the number a unique index gives its key
// when that number's own map entry is damaged or gone (and no record is
// kept under it), else under a new number; one that fails stays lost, named
// under the new number it would have had.
bool Salvage::orphans(const Witness &whose, std::string &why) {
  // Past the number of a piece of an entry at the map's end, which is named.
  orphan_base_ = var_.entries + (var_.cut_entry != 0 ? 1u : 0u);
  // survey_ and unreadable_ are in ascending record number here.
  const auto kept_from_map = [this](uint32_t a) {
    return std::binary_search(survey_.begin(), survey_.end(), Kept{a, 0, 0, 0, 0},
                              [](const Kept &x, const Kept &y) { return x.address < y.address; });
  };

  const size_t from_map = survey_.size();
  struct Judged {
    uint32_t address;  // 0: a new number
    uint32_t offset;
    uint32_t serial;
    uint16_t length;  // as its bytes show it
    uint8_t witness;
    bool named;  // a map entry that failed a rule names it exactly
    bool drop;   // named lost already, under that entry's number
  };
  std::vector<Judged> judged;
  judged.reserve(unclaimed_.size());
  for (const uint32_t offset : unclaimed_) {
    uint16_t length = 0;
    const int16_t state = vlen_salvage_orphan(&var_, offset, buffer_.data(),
                                              static_cast<uint32_t>(buffer_.size()), &length);
    if (state != VLEN_BLOCK_SOUND) {
      why = store_path_ + ": the block at store offset " + n(offset) + " cannot be read";
      return false;
    }
    Judged j{0, offset, 0, length, kNoWitness, false, false};
    const bool sound = length >= VLEN_SIZE_WORD + kSerialBytes &&
                       length - uint32_t{VLEN_SIZE_WORD} - kSerialBytes >= keys_need_;
    if (sound) j.serial = isam::get_u32(buffer_.data() + VLEN_SIZE_WORD);
    if (sound && whose) {
      const std::vector<uint8_t> stored(buffer_.begin() + VLEN_SIZE_WORD, buffer_.begin() + length);
      std::string witness;
      const uint32_t r = whose(stored, witness);
      // A number no larger than the map and the blocks found could hold
      // (an index damaged in its record pointers may give any), whose map
      // entry is damaged or gone: no record is kept from it.
      const bool plausible = r <= uint64_t{orphan_base_} + unclaimed_.size();
      if (r != 0 && plausible && !kept_from_map(r)) {
        j.address = r;
        const auto w = std::find(witnesses_.begin(), witnesses_.end(), witness);
        j.witness = static_cast<uint8_t>(w - witnesses_.begin());
        if (w == witnesses_.end() && witnesses_.size() < kOwnEntry) witnesses_.push_back(witness);
        if (j.witness >= witnesses_.size()) j.witness = kNoWitness, j.address = 0;
      }
    }
    judged.push_back(j);
  }
  std::vector<uint32_t>().swap(unclaimed_);
  // A block no index gives a number takes that of the map entry naming it
  // exactly, when no record is kept under that number; one that breaks a
  // rule is that entry's record, named lost already.
  for (Judged &j : judged) {
    const auto p = std::lower_bound(pointed_.begin(), pointed_.end(),
                                    std::pair<uint32_t, uint32_t>{j.offset, 0});
    if (p == pointed_.end() || p->first != j.offset) continue;
    j.named = true;
    if (j.serial == 0) j.drop = true;
    if (j.address != 0 || j.serial == 0 || kept_from_map(p->second)) continue;
    j.address = p->second;
    j.witness = kOwnEntry;
  }
  std::vector<std::pair<uint32_t, uint32_t>>().swap(pointed_);
  // A number an index gives two blocks goes to the first in the store; the
  // other gets a new one.
  std::vector<std::pair<uint32_t, uint32_t>> claims;  // number, index into judged
  for (size_t i = 0; i < judged.size(); ++i) {
    if (judged[i].address != 0) claims.push_back({judged[i].address, static_cast<uint32_t>(i)});
  }
  std::sort(claims.begin(), claims.end());
  std::vector<uint32_t> given;  // ascending
  uint32_t highest_given = 0;
  for (size_t i = 0; i < claims.size(); ++i) {
    if (i > 0 && claims[i - 1].first == claims[i].first) {
      judged[claims[i].second].address = 0;
      judged[claims[i].second].witness = kNoWitness;
      continue;
    }
    given.push_back(claims[i].first);
    highest_given = std::max(highest_given, claims[i].first);
  }
  std::vector<std::pair<uint32_t, uint32_t>>().swap(claims);
  // New numbers lie above every number an index gave too.
  orphan_base_ = std::max(orphan_base_, highest_given);
  const uint32_t room = UINT32_MAX - orphan_base_;
  uint32_t next_number = orphan_base_;
  for (Judged &j : judged) {
    if (j.address != 0 || j.drop) continue;
    if (next_number - orphan_base_ >= room) break;
    j.address = ++next_number;
  }
  for (const Judged &j : judged) {
    if (j.address == 0) continue;
    const std::string at =
        "the block at store offset " + n(j.offset) + ", which no map entry names, ";
    if (j.length < VLEN_SIZE_WORD + kSerialBytes) {
      unreadable_.push_back({j.address, at + "holds no serial (its bytes after the size word are " +
                                            "zeros as far as the serial reaches)"});
      continue;
    }
    const uint32_t user = j.length - uint32_t{VLEN_SIZE_WORD} - kSerialBytes;
    if (user < keys_need_) {
      unreadable_.push_back({j.address, at + "holds a record of " + n(user) +
                                            " bytes up to its last non-zero byte, shorter than " +
                                            "its keys need (" + n(keys_need_) + " bytes)"});
      continue;
    }
    survey_.push_back({j.address, j.offset, j.serial, j.length, 0});
    orphans_.push_back({j.address, j.offset, j.length, j.witness, j.named});
  }
  std::sort(orphans_.begin(), orphans_.end(),
            [](const Orphan &a, const Orphan &b) { return a.address < b.address; });
  // A number an index gave is no longer lost; the rule the entry naming its
  // block failed goes into the line that names it.
  for (const Unreadable &u : unreadable_) {
    if (u.address == 0 || !std::binary_search(given.begin(), given.end(), u.address)) continue;
    const auto o = std::lower_bound(orphans_.begin(), orphans_.end(), u.address,
                                    [](const Orphan &x, uint32_t a) { return x.address < a; });
    if (o != orphans_.end() && o->address == u.address && o->named) {
      entry_faults_.push_back({u.address, u.reason});
    }
  }
  std::sort(entry_faults_.begin(), entry_faults_.end());
  unreadable_.erase(std::remove_if(unreadable_.begin(), unreadable_.end(),
                                   [&given](const Unreadable &u) {
                                     return u.address != 0 &&
                                            std::binary_search(given.begin(), given.end(),
                                                               u.address);
                                   }),
                    unreadable_.end());
  std::sort(survey_.begin() + static_cast<std::ptrdiff_t>(from_map), survey_.end(),
            [](const Kept &a, const Kept &b) { return a.address < b.address; });
  std::inplace_merge(survey_.begin(), survey_.begin() + static_cast<std::ptrdiff_t>(from_map),
                     survey_.end(),
                     [](const Kept &a, const Kept &b) { return a.address < b.address; });
  return true;
}

// A map entry that names no place a block starts at was named lost; when
// exactly one block brought back under a new number shows its length, and
// no other such entry has that length, that block is most likely its
// record: the line says so, and the record is counted once, as kept.
std::string Salvage::entry_fault(uint32_t address) const {
  const auto f = std::lower_bound(
      entry_faults_.begin(), entry_faults_.end(), address,
      [](const std::pair<uint32_t, std::string> &x, uint32_t a) { return x.first < a; });
  return f != entry_faults_.end() && f->first == address ? " (" + f->second + ")" : "";
}

void Salvage::pair_lost_entries() {
  std::vector<std::pair<uint16_t, uint32_t>> lengths;  // of the blocks under new numbers
  for (const Orphan &o : orphans_) {
    if (o.witness == kNoWitness) lengths.push_back({o.length, o.address});
  }
  if (lengths.empty()) return;
  std::sort(lengths.begin(), lengths.end());
  std::vector<uint16_t> asked;
  for (const Unreadable &u : unreadable_) {
    if (u.length != 0) asked.push_back(u.length);
  }
  std::sort(asked.begin(), asked.end());
  for (Unreadable &u : unreadable_) {
    if (u.length == 0 || std::upper_bound(asked.begin(), asked.end(), u.length) -
                                 std::lower_bound(asked.begin(), asked.end(), u.length) !=
                             1) {
      continue;
    }
    const auto lo = std::lower_bound(lengths.begin(), lengths.end(), std::pair(u.length, 0u));
    if (lo == lengths.end() || lo->first != u.length ||
        (lo + 1 != lengths.end() && (lo + 1)->first == u.length)) {
      continue;
    }
    u.count = 0;
    u.reason += "; its record is most likely the one brought back as record " + n(lo->second) +
                " (the one block that no map entry names whose bytes show this entry's length)";
  }
}

std::string Salvage::brought_back(uint32_t address) const {
  if (kind_ != DataKind::kVariable) return std::string();
  const auto it = std::lower_bound(orphans_.begin(), orphans_.end(), address,
                                   [](const Orphan &o, uint32_t a) { return o.address < a; });
  if (it == orphans_.end() || it->address != address) return std::string();
  const std::string from =
      it->named ? "brought back from the block at store offset " + n(it->offset) +
                      ", which its map entry names though the entry failed a rule" +
                      entry_fault(address) + "; "
                : "brought back from a block that no map entry names (store offset " +
                      n(it->offset) + "); ";
  const std::string length =
      "its length is read from its bytes (trailing zero bytes cannot be told from padding and "
      "are left out)";
  if (it->witness == kOwnEntry) {
    return from + "its number is that entry's, and its serial its own; " + length;
  }
  if (it->witness != kNoWitness) {
    return from + "its number is its own, which " + witnesses_[it->witness] +
           " gives its key, and its serial its own; " + length;
  }
  return from + "its number is new and " + length;
}

// Records the header counts that the files no longer hold: lost when the
// files bear the header out (for a fixed file, end_offset and the unit
// counts agree), else a damaged count, which note_rebuilt has named. A
// pair's records past the map's end are the blocks no entry names, which
// orphans() has brought back or named.
void Salvage::past_the_end() {
  if (kind_ == DataKind::kFixed) {
    const uint8_t *h = fixed_.header;
    const uint32_t length = fixed_.record_length;
    const uint64_t end = h32(h, FLEN_H_END_OFFSET);
    const uint64_t counted = uint64_t{h32(h, FLEN_H_IN_USE)} + h32(h, FLEN_H_FREE_COUNT);
    uint64_t promised = 0;
    const bool borne_out = end >= fixed_.first && (end - fixed_.first) % length == 0 &&
                           (end - fixed_.first) / length == counted;
    if (borne_out) promised = counted;
    const uint64_t cut = fixed_.units + (fixed_.cut_unit != 0 ? 1u : 0u);
    promised = std::max(promised, cut);
    const uint64_t past = promised > fixed_.units ? promised - fixed_.units : 0;
    // A unit of zeros is no record and no freed unit; when the header is
    // borne out and counts more records in use than the file shows (those
    // past its end aside), the records it is short of were wiped there.
    const uint64_t in_use = h32(h, FLEN_H_IN_USE);
    const uint64_t shown = survey_.size() + past;
    const uint64_t wiped =
        borne_out && in_use > shown ? std::min<uint64_t>(in_use - shown, zeros_.size()) : 0;
    const std::string zeros_reason =
        "the unit holds only zeros, though the header counts " + n(in_use) + " records in use";
    if (wiped != 0 && wiped == zeros_.size()) {
      for (const uint32_t a : zeros_) unreadable_.push_back({a, zeros_reason});
    } else if (wiped != 0) {
      unreadable_.push_back({zeros_.front(),
                             n(wiped) + " of the " + n(zeros_.size()) +
                                 " units that hold only zeros, from this one on, are records: " +
                                 "the header counts " + n(in_use) + " in use",
                             static_cast<uint32_t>(wiped)});
    }
    std::vector<uint32_t>().swap(zeros_);
    if (promised > fixed_.units) {
      const std::string which = promised == fixed_.units + 1 ? "the record lies"
                                                             : "records " + n(fixed_.units + 1) +
                                                                   ".." + n(promised) + " lie";
      unreadable_.push_back({fixed_.units + 1, which + " past the data file's end",
                             static_cast<uint32_t>(promised - fixed_.units)});
    }
    return;
  }
  // The record blocks no entry names were brought back under numbers from
  // entries + 1 on, or named lost one by one (orphans); the cut entry's
  // record is among them when the store holds its block.
  const std::string cut = "its map entry is cut short by the map file's end";
  if (var_.cut_entry != 0 && orphans_.empty()) {
    unreadable_.push_back({var_.entries + 1, cut});
  } else if (var_.cut_entry != 0) {
    notes_.push_back("record " + n(var_.entries + 1) + ": " + cut +
                     "; its record, if the store holds its block, is among those brought back");
  }
}

// A serial 0, or one a record of a lower number holds, is given anew above
// the highest serial and the counter, in ascending record number.
void Salvage::settle_serials() {
  std::sort(survey_.begin(), survey_.end(), [](const Kept &a, const Kept &b) {
    return a.serial != b.serial ? a.serial < b.serial : a.address < b.address;
  });
  uint32_t highest = serial_counter();
  for (size_t i = 0; i < survey_.size(); ++i) {
    highest = std::max(highest, survey_[i].serial);
    if (survey_[i].serial == 0 || (i > 0 && survey_[i - 1].serial == survey_[i].serial)) {
      survey_[i].block |= kSerialTaken;
    }
  }
  std::sort(survey_.begin(), survey_.end(),
            [](const Kept &a, const Kept &b) { return a.address < b.address; });
  for (Kept &k : survey_) {
    if ((k.block & kSerialTaken) == 0) continue;
    const uint32_t was = k.serial;
    k.serial = ++highest;
    notes_.push_back("record " + n(k.address) + ": serial " + n(was) +
                     (was == 0 ? " is none" : " is held by an earlier record") + "; given serial " +
                     n(k.serial));
  }
}

bool Salvage::next(Incoming &record, std::string &why) {
  why.clear();
  if (next_ >= kept_.size()) return false;
  const Final &k = kept_[next_++];
  record.address = k.address;
  record.serial = k.serial;
  if (kind_ == DataKind::kFixed) {
    if (flen_salvage_unit(&fixed_, k.address, buffer_.data()) != FLEN_UNIT_RECORD) {
      why = data_path_ + ": record " + n(k.address) + " cannot be read again";
      return false;
    }
    record.user.assign(buffer_.begin() + kSerialBytes, buffer_.begin() + fixed_.record_length);
    return true;
  }
  const auto orphan = std::lower_bound(orphans_.begin(), orphans_.end(), k.address,
                                       [](const Orphan &o, uint32_t a) { return o.address < a; });
  if (orphan != orphans_.end() && orphan->address == k.address) {
    uint16_t length = 0;
    if (vlen_salvage_orphan(&var_, orphan->offset, buffer_.data(),
                            static_cast<uint32_t>(buffer_.size()), &length) != VLEN_BLOCK_SOUND ||
        length < VLEN_SIZE_WORD + kSerialBytes) {
      why = store_path_ + ": the block of record " + n(k.address) + " cannot be read again";
      return false;
    }
    record.user.assign(buffer_.begin() + VLEN_SIZE_WORD + kSerialBytes, buffer_.begin() + length);
    return true;
  }
  VlenMapEntry e{};
  if (vlen_salvage_entry(&var_, k.address, &e) != 1 ||
      vlen_salvage_block(&var_, &e, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                         nullptr) != VLEN_BLOCK_SOUND) {
    why = store_path_ + ": the block of record " + n(k.address) + " cannot be read again";
    return false;
  }
  record.user.assign(buffer_.begin() + VLEN_SIZE_WORD + kSerialBytes, buffer_.begin() + e.length);
  return true;
}

void settle_serials(const uint32_t *numbers, uint32_t *serials, size_t count, uint32_t counter,
                    std::vector<std::string> *notes) {
  // The records by serial, the earlier first among equal ones: all but the
  // first of a serial, and every 0, are given anew.
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [serials](uint32_t a, uint32_t b) {
    return serials[a] != serials[b] ? serials[a] < serials[b] : a < b;
  });
  std::vector<bool> anew(count);
  uint32_t highest = counter;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t i = order[k];
    highest = std::max(highest, serials[i]);
    anew[i] = serials[i] == 0 || (k > 0 && serials[order[k - 1]] == serials[i]);
  }
  std::vector<uint32_t>().swap(order);
  for (size_t i = 0; i < count; ++i) {
    if (!anew[i]) continue;
    const uint32_t was = serials[i];
    serials[i] = ++highest;
    if (notes != nullptr) {
      notes->push_back("record " + n(numbers[i]) + ": serial " + n(was) +
                       (was == 0 ? " is none" : " is held by an earlier record") +
                       "; given serial " + n(serials[i]));
    }
  }
}

uint32_t salvage_keys_extent(const Definition &def) {
  return keys_extent(def);
}

}  // namespace repair
