// Reading a pair back after a crash or damage (see vlen_salvage_open in
// isam/vlen3.h): the files are read to their real ends through the platform
// layer, and every field a reader needs is taken from the best evidence the
// files hold instead of from a header that may be stale or damaged.
//
// The store file begins with its own copy of the block sizes:
//
//   off size
//     0   2  min_block
//     2   2  max_block
//     4   2  unit
//     6   U  user header
//   6+U   .  blocks: size word, data, zero padding up to the size word
//
// so the sizes survive a damaged map header, and map_base follows from them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

using namespace vlen3;

namespace {

constexpr uint64_t kReach = std::numeric_limits<uint32_t>::max();

int64_t size_or_fail(int fd) {
  return fd < 0 ? -1 : plat_size(fd);
}

// The largest block of a pair whose sizes are sound, as one read holds it.
bool sizes_sound(uint16_t min_block, uint16_t max_block, uint16_t unit) {
  return vlen_sizes_sound(min_block, max_block, unit) == 1;
}

int16_t give_up(VlenSalvage *pair, int16_t code, int line) {
  vlen_salvage_close(pair);
  err_set(ERR_PATH_VLEN3, kRoutineOpen, code, static_cast<int16_t>(line));
  return -1;
}

}  // namespace

extern "C" int16_t vlen_salvage_open(const char *name, uint16_t user_header_size,
                                     VlenSalvage *pair) {
  if (name == nullptr || pair == nullptr) return VLEN_FAIL(kRoutineOpen, ERR_BAD_ARGUMENT);
  *pair = VlenSalvage{};
  pair->map_fd = pair->store_fd = -1;
  const std::string map_name = std::string(name) + ".mp";
  const std::string store_name = std::string(name) + ".st";
  pair->map_fd = plat_open_read(map_name.c_str());
  const int64_t map_size = size_or_fail(pair->map_fd);
  if (map_size < 0) return give_up(pair, kCodeMapOpen, __LINE__);
  pair->store_fd = plat_open_read(store_name.c_str());
  const int64_t store_size = size_or_fail(pair->store_fd);
  if (store_size < 0) return give_up(pair, kCodeStoreOpen, __LINE__);
  pair->map_size = static_cast<uint64_t>(map_size);
  pair->store_size = static_cast<uint64_t>(store_size);

  // As much of the header as the map file holds; the rest stays zero.
  const uint32_t want = pair->map_size < VLEN_HEADER_SIZE ? static_cast<uint32_t>(pair->map_size)
                                                          : uint32_t{VLEN_HEADER_SIZE};
  if (want > 0 && plat_read_at(pair->map_fd, 0, pair->header, want) != static_cast<int32_t>(want)) {
    std::memset(pair->header, 0, sizeof pair->header);
  }
  const uint8_t *h = pair->header;
  uint8_t copy[kStoreHeaderSize] = {};
  const bool copy_read =
      pair->store_size >= kStoreHeaderSize &&
      plat_read_at(pair->store_fd, 0, copy, sizeof copy) == static_cast<int32_t>(sizeof copy);

  // Block sizes: the store's own copy first, the map header's second.
  const uint16_t h_min = isam::get_u16(h + VLEN_H_MIN_BLOCK);
  const uint16_t h_max = isam::get_u16(h + VLEN_H_MAX_BLOCK);
  const uint16_t h_unit = isam::get_u16(h + VLEN_H_UNIT);
  const uint16_t s_min = isam::get_u16(copy + 0);
  const uint16_t s_max = isam::get_u16(copy + 2);
  const uint16_t s_unit = isam::get_u16(copy + 4);
  if (copy_read && sizes_sound(s_min, s_max, s_unit)) {
    pair->min_block = s_min;
    pair->max_block = s_max;
    pair->unit = s_unit;
    if (s_min != h_min || s_max != h_max || s_unit != h_unit) pair->rebuilt |= VLEN_REBUILT_SIZES;
  } else if (sizes_sound(h_min, h_max, h_unit)) {
    pair->min_block = h_min;
    pair->max_block = h_max;
    pair->unit = h_unit;
    if (s_min != h_min || s_max != h_max || s_unit != h_unit) {
      pair->rebuilt |= VLEN_REBUILT_STORE_SIZES;
    }
  } else {
    return give_up(pair, kCodeBadHeader, __LINE__);
  }

  if (isam::get_u32(h + VLEN_H_MAGIC) != VLEN_MAGIC) pair->rebuilt |= VLEN_REBUILT_MAGIC;
  pair->map_base = map_base_of(pair->min_block, pair->max_block, pair->unit);
  if (isam::get_u32(h + VLEN_H_MAP_BASE) != pair->map_base) pair->rebuilt |= VLEN_REBUILT_MAP_BASE;

  const uint16_t h_user = isam::get_u16(h + VLEN_H_USER_HEADER_SIZE);
  pair->user_header_size = user_header_size != 0 ? user_header_size : h_user;
  if (pair->user_header_size != h_user) pair->rebuilt |= VLEN_REBUILT_USER_HEADER;
  if (pair->store_size < kStoreHeaderSize + uint64_t{pair->user_header_size}) {
    return give_up(pair, kCodeStoreMismatch, __LINE__);
  }

  // Entries up to the map file's end, as far as a transfer reaches.
  const uint64_t reach = pair->map_size < kReach ? pair->map_size : kReach;
  const uint64_t bytes = reach > pair->map_base ? reach - pair->map_base : 0;
  const uint64_t whole = bytes / kEntrySize;
  pair->entries = whole > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                      ? static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                      : static_cast<uint32_t>(whole);
  pair->cut_entry = static_cast<uint16_t>(bytes - whole * kEntrySize);
  pair->highest = isam::get_u32(h + VLEN_H_HIGHEST);
  if (pair->highest != pair->entries) pair->rebuilt |= VLEN_REBUILT_HIGHEST;
  pair->store_end = isam::get_u32(h + VLEN_H_STORE_END);
  if (pair->store_end != pair->store_size) pair->rebuilt |= VLEN_REBUILT_STORE_END;
  pair->serial = isam::get_u32(h + VLEN_H_SERIAL);
  return 0;
}

extern "C" void vlen_salvage_close(VlenSalvage *pair) {
  if (pair == nullptr) return;
  if (pair->map_fd >= 0) plat_close(pair->map_fd);
  if (pair->store_fd >= 0) plat_close(pair->store_fd);
  pair->map_fd = pair->store_fd = -1;
}

extern "C" int16_t vlen_salvage_entry(const VlenSalvage *pair, uint32_t n, VlenMapEntry *entry) {
  if (pair == nullptr || entry == nullptr || n == 0 || pair->map_fd < 0) {
    return VLEN_FAIL(kRoutineEntryRead, ERR_BAD_ARGUMENT);
  }
  *entry = VlenMapEntry{};
  if (n > pair->entries) return 0;
  const uint64_t at = pair->map_base + uint64_t{kEntrySize} * (n - 1);
  if (at + kEntrySize > kReach) return 0;
  uint8_t b[kEntrySize];
  if (plat_read_at(pair->map_fd, static_cast<uint32_t>(at), b, sizeof b) !=
      static_cast<int32_t>(sizeof b)) {
    return 0;
  }
  entry->link = isam::get_u32(b);
  entry->length = isam::get_u16(b + 4);
  return 1;
}

extern "C" int16_t vlen_salvage_block(const VlenSalvage *pair, const VlenMapEntry *entry,
                                      uint8_t *block, uint32_t room, int16_t *cut) {
  if (pair == nullptr || entry == nullptr || block == nullptr || pair->store_fd < 0 ||
      room < pair->max_block) {
    return VLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  if (cut != nullptr) *cut = 0;
  std::memset(block, 0, VLEN_SIZE_WORD);
  if (entry->length < VLEN_SIZE_WORD) return VLEN_BLOCK_SHORT_ENTRY;
  const uint64_t end = pair->store_size < kReach ? pair->store_size : kReach;
  const uint64_t first = kStoreHeaderSize + uint64_t{pair->user_header_size};
  const uint64_t o = entry->link;
  if (o < first || o + VLEN_SIZE_WORD > end) return VLEN_BLOCK_OUTSIDE;
  // The size word and, where the store holds them, the bytes a freed image
  // puts after it (whose first word is a map entry length, not a size).
  constexpr uint32_t kHead = VLEN_SIZE_WORD + sizeof isam::kDeletionMark;
  const uint32_t head = o + kHead <= end ? kHead : VLEN_SIZE_WORD;
  if (plat_read_at(pair->store_fd, static_cast<uint32_t>(o), block, head) !=
      static_cast<int32_t>(head)) {
    return VLEN_BLOCK_UNREADABLE;
  }
  if (head == kHead &&
      std::memcmp(block + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
    return VLEN_BLOCK_FREED;
  }
  const uint16_t word = isam::get_u16(block);
  if (word > pair->max_block || block_size_of(pair->min_block, pair->unit, word) != word) {
    return VLEN_BLOCK_NOT_A_SIZE;
  }
  if (entry->length > word) return VLEN_BLOCK_TOO_SMALL;
  if (block_size_of(pair->min_block, pair->unit, entry->length) != word) {
    return VLEN_BLOCK_WRONG_SIZE;
  }
  // The record's bytes must all be there; padding may be cut off by the
  // store's end, since a block is written in one transfer up to its end.
  if (o + entry->length > end) return VLEN_BLOCK_PAST_END;
  const uint64_t held = o + word <= end ? word : end - o;
  if (plat_read_at(pair->store_fd, static_cast<uint32_t>(o), block, static_cast<uint32_t>(held)) !=
      static_cast<int32_t>(held)) {
    return VLEN_BLOCK_DATA_UNREADABLE;
  }
  for (uint64_t i = entry->length; i < held; ++i) {
    if (block[i] != 0) return VLEN_BLOCK_PADDING;
  }
  std::memset(block + held, 0, word - held);
  if (held < word && cut != nullptr) *cut = 1;
  return VLEN_BLOCK_SOUND;
}

extern "C" int32_t vlen_salvage_user_header(const VlenSalvage *pair, void *buffer) {
  if (pair == nullptr || pair->store_fd < 0 || (buffer == nullptr && pair->user_header_size != 0)) {
    return VLEN_FAIL(kRoutineReadUserHeader, ERR_BAD_ARGUMENT);
  }
  const uint32_t n = pair->user_header_size;
  if (n == 0) return 0;
  return plat_read_at(pair->store_fd, kStoreHeaderSize, buffer, n) == static_cast<int32_t>(n)
             ? static_cast<int32_t>(n)
             : -1;
}

namespace {

// The bytes of a stretch, read ahead in large pieces: a walk that tries
// every unit boundary reads each byte of the stretch about once.
class Ahead {
 public:
  // For the bytes from `from` to `end`: no more room than they take.
  Ahead(int fd, uint64_t from, uint64_t end, uint16_t max_block)
      : fd_(fd),
        end_(end),
        bytes_(std::min<uint64_t>(end - from, (uint32_t{1} << 16) + uint32_t{max_block} * 4u)) {}
  // The n bytes at o (o + n <= end), or null when the read fails.
  const uint8_t *at(uint64_t o, uint32_t n) {
    if (o < base_ || o + n > base_ + held_) {
      const uint64_t want = std::min<uint64_t>(bytes_.size(), end_ - o);
      if (plat_read_at(fd_, static_cast<uint32_t>(o), bytes_.data(), static_cast<uint32_t>(want)) !=
          static_cast<int32_t>(want)) {
        return nullptr;
      }
      base_ = o;
      held_ = static_cast<uint32_t>(want);
    }
    return bytes_.data() + (o - base_);
  }

 private:
  int fd_;
  uint64_t end_;
  std::vector<uint8_t> bytes_;
  uint64_t base_ = 0;
  uint32_t held_ = 0;
};

// The map entry length a block's bytes show: the size word and the bytes
// after it up to and including the last non-zero one.
uint16_t shown_length(const uint8_t *block, uint16_t size) {
  uint32_t last = size;
  while (last > VLEN_SIZE_WORD && block[last - 1] == 0) --last;
  return static_cast<uint16_t>(last);
}

// One place of a stretch read as the start of a block.
struct Head {
  bool block = false;  // a size word that is a block size, whole before the end
  bool freed = false;  // the deletion mark follows it
  uint32_t size = 0;
};

class Walk {
 public:
  Walk(const VlenSalvage *pair, uint64_t from, uint64_t end, const VlenWalk *w)
      : pair_(pair), end_(end), w_(w), ahead_(pair->store_fd, from, end, pair->max_block) {}

  // -1: a read failed.
  int head(uint64_t o, Head &h) {
    h = Head{};
    if (o + VLEN_SIZE_WORD > end_) return 0;
    constexpr uint32_t kHead = VLEN_SIZE_WORD + sizeof isam::kDeletionMark;
    const uint32_t want = o + kHead <= end_ ? kHead : VLEN_SIZE_WORD;
    const uint8_t *b = ahead_.at(o, want);
    if (b == nullptr) return -1;
    h.freed = want == kHead &&
              std::memcmp(b + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0;
    const uint16_t word = isam::get_u16(b);
    h.size = h.freed
                 ? block_size_of(pair_->min_block, pair_->unit, word < VLEN_SIZE_WORD ? 0 : word)
                 : word;
    h.block = h.size <= pair_->max_block && h.size >= pair_->min_block &&
              block_size_of(pair_->min_block, pair_->unit, h.size) == h.size && o + h.size <= end_;
    return 0;
  }

  // A block whose start no earlier block vouches for: its place reads as a
  // block, and a record block must pass the caller's rules. -1: a read failed.
  int judged(uint64_t o, Head &h) {
    if (head(o, h) < 0) return -1;
    if (!h.block || h.freed) return h.block ? 1 : 0;
    if (w_ == nullptr || w_->judge == nullptr) return 1;
    const uint8_t *b = ahead_.at(o, h.size);
    if (b == nullptr) return -1;
    return w_->judge(w_->context, static_cast<uint32_t>(o), b,
                     shown_length(b, static_cast<uint16_t>(h.size))) != 0
               ? 1
               : 0;
  }

  // Where the blocks that follow a place the walk lost go on again, from
  // the first unit boundary after `o`: the first boundary where a block
  // starts that passes the rules and ends where the stretch ends or where
  // another such block (or a freed one) starts. A block whose bytes after
  // its start hold blocks that end exactly where it ends is no evidence of
  // itself: when two or more of them tile its tail, the walk goes on at the
  // first of them; when one does, neither is taken and the walk goes on
  // where both end. The end of the stretch when none is found; -1 when a
  // read fails.
  int64_t resync(uint64_t o) {
    const uint32_t unit = pair_->unit;
    const uint64_t first = kStoreHeaderSize + uint64_t{pair_->user_header_size};
    o = o < first ? first : first + ((o - first) / unit + 1) * unit;
    for (; o + VLEN_SIZE_WORD <= end_; o += unit) {
      Head h;
      const int got = judged(o, h);
      if (got < 0) return -1;
      if (got == 0) continue;
      const uint64_t next = o + h.size;
      if (!h.freed && next < end_) {
        Head n;
        const int then = judged(next, n);
        if (then < 0) return -1;
        if (then == 0) continue;
      }
      if (h.freed) return static_cast<int64_t>(o);
      // tiles[i]: the blocks that tile the bytes from o + i units up to
      // next (0: none do), worked out from the end back.
      const uint32_t units = h.size / unit;
      tiles_.assign(units + 1, 0);
      for (uint32_t i = units - 1; i >= 1; --i) {
        Head t;
        const int in = judged(o + uint64_t{i} * unit, t);
        if (in < 0) return -1;
        const uint32_t j = i + t.size / unit;
        if (in == 0 || j > units) continue;
        tiles_[i] = j == units ? 1 : tiles_[j] == 0 ? 0 : tiles_[j] + 1;
      }
      for (uint32_t i = 1; i < units; ++i) {
        if (tiles_[i] == 0) continue;
        return static_cast<int64_t>(tiles_[i] >= 2 ? o + uint64_t{i} * unit : next);
      }
      return static_cast<int64_t>(o);
    }
    return static_cast<int64_t>(end_);
  }

 private:
  const VlenSalvage *pair_;
  uint64_t end_;
  const VlenWalk *w_;
  Ahead ahead_;
  std::vector<uint32_t> tiles_;
};

}  // namespace

extern "C" int32_t vlen_salvage_walk(const VlenSalvage *pair, uint32_t from, uint32_t to,
                                     const VlenWalk *w) {
  if (pair == nullptr || pair->store_fd < 0 || pair->unit == 0) {
    return VLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  const uint64_t end = std::min<uint64_t>(std::min<uint64_t>(pair->store_size, kReach), to);
  const auto skipped = [&](uint64_t a, uint64_t b) {
    if (b > a && w != nullptr && w->skipped != nullptr) {
      w->skipped(w->context, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    }
  };
  if (from >= end) return 0;
  Walk walk(pair, from, end, w);
  int32_t blocks = 0;
  uint64_t o = from;
  // Every step moves on by at least one unit: the walk is linear in the
  // stretch's units (a block found again costs a look at the units inside
  // it once).
  while (o < end) {
    Head h;
    if (walk.head(o, h) < 0) return -1;
    if (h.block) {
      if (!h.freed) {
        ++blocks;
        if (w != nullptr && w->found != nullptr) w->found(w->context, static_cast<uint32_t>(o));
      }
      o += h.size;
      continue;
    }
    // No block starts here: the bytes up to the next place where blocks
    // are found again are passed over, and said to be.
    const int64_t again = walk.resync(o);
    if (again < 0) return -1;
    skipped(o, static_cast<uint64_t>(again));
    o = static_cast<uint64_t>(again);
  }
  return blocks;
}

namespace {
void each_found(void *context, uint32_t offset) {
  const auto *pass = static_cast<const std::pair<VlenOffsetFn, void *> *>(context);
  if (pass->first != nullptr) pass->first(pass->second, offset);
}
}  // namespace

extern "C" int32_t vlen_salvage_unclaimed_each(const VlenSalvage *pair, uint32_t from, uint32_t to,
                                               VlenOffsetFn found, void *context) {
  std::pair<VlenOffsetFn, void *> pass(found, context);
  const VlenWalk w{each_found, nullptr, nullptr, &pass};
  return vlen_salvage_walk(pair, from, to, &w);
}

extern "C" int32_t vlen_salvage_unclaimed(const VlenSalvage *pair, uint32_t from, uint32_t to) {
  return vlen_salvage_unclaimed_each(pair, from, to, nullptr, nullptr);
}

extern "C" int16_t vlen_salvage_orphan(const VlenSalvage *pair, uint32_t offset, uint8_t *block,
                                       uint32_t room, uint16_t *length) {
  if (pair == nullptr || pair->store_fd < 0 || block == nullptr || length == nullptr ||
      room < pair->max_block) {
    return VLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  *length = 0;
  std::memset(block, 0, VLEN_SIZE_WORD);
  const uint64_t end = pair->store_size < kReach ? pair->store_size : kReach;
  const uint64_t first = kStoreHeaderSize + uint64_t{pair->user_header_size};
  const uint64_t o = offset;
  if (o < first || o + VLEN_SIZE_WORD > end) return VLEN_BLOCK_OUTSIDE;
  if (plat_read_at(pair->store_fd, offset, block, VLEN_SIZE_WORD) != VLEN_SIZE_WORD) {
    return VLEN_BLOCK_UNREADABLE;
  }
  const uint16_t word = isam::get_u16(block);
  if (word > pair->max_block || word < pair->min_block ||
      block_size_of(pair->min_block, pair->unit, word) != word) {
    return VLEN_BLOCK_NOT_A_SIZE;
  }
  if (o + word > end) return VLEN_BLOCK_PAST_END;
  if (plat_read_at(pair->store_fd, offset, block, word) != static_cast<int32_t>(word)) {
    return VLEN_BLOCK_DATA_UNREADABLE;
  }
  if (word >= VLEN_SIZE_WORD + sizeof isam::kDeletionMark &&
      std::memcmp(block + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
    return VLEN_BLOCK_FREED;
  }
  *length = shown_length(block, word);
  return VLEN_BLOCK_SOUND;
}
