// Structural check of one index, shared by the tests and the check tool.
//
// Verified, each violation reported with the byte offset it concerns (the
// node's address, or the header field of the index's slot):
//   - the index header: key length, order, node size, direction, and that the
//     handle's derived lengths agree with them;
//   - every node: address past the header area and wholly before end_offset,
//     reached only once (no cycles, no sharing), entry count 1..2m for the
//     root and m..2m below it, a leaf (all children 0) or an inner node (none
//     0), all leaves at one depth, at most ten levels;
//   - keys strictly ascending under the index's own comparison, also across
//     subtrees: every key of a subtree lies strictly between the separators
//     that bound it; sequence numbers not above the index's serial;
//   - key_count equal to the entries in the tree, in_use to its nodes, root 0
//     exactly when the index is empty;
//   - the free chain: every node on it carries the deletion mark, lies in the
//     file, is not part of the tree and is met once; its length is
//     free_count.
//
// A fault in the header stops the check (nothing after it can be read
// right); a fault in the tree stops the walk of the tree, and the counts
// against it are then not compared; the free chain is walked in any case.
//
// Nodes are read straight from the file with plat_read_at, except a node
// whose pooled copy is dirty (changed in the pool and not yet written back):
// that copy is the current one and is taken from the pool's buffer. Nothing
// is written, no pool entry, stamp or clock changes, and the handle's
// position is left as it was, so checking never changes what later
// operations do.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "isam/btreev33/internal.h"
#include "platform/platform.h"

namespace btree {
namespace {

constexpr int kLargestNode = 2 * BT_MAX_ORDER * (BT_MAX_KEY + 8) + 6;

// A set of node addresses (never 0) with open addressing; allocation failure
// is reported, not thrown.
class AddressSet {
 public:
  AddressSet() = default;
  ~AddressSet() { delete[] slots_; }
  AddressSet(const AddressSet &) = delete;
  AddressSet &operator=(const AddressSet &) = delete;

  enum class Added { kNew, kSeen, kNoMemory };

  Added add(uint32_t address) {
    if ((size_ + 1) * 2 > capacity_ && !grow()) return Added::kNoMemory;
    uint32_t i = hash(address) & (capacity_ - 1);
    while (slots_[i] != 0) {
      if (slots_[i] == address) return Added::kSeen;
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i] = address;
    ++size_;
    return Added::kNew;
  }

 private:
  static uint32_t hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    return v;
  }
  bool grow() {
    const uint32_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto *slots = new (std::nothrow) uint32_t[capacity]();
    if (slots == nullptr) return false;
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (slots_[i] == 0) continue;
      uint32_t j = hash(slots_[i]) & (capacity - 1);
      while (slots[j] != 0) j = (j + 1) & (capacity - 1);
      slots[j] = slots_[i];
    }
    delete[] slots_;
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }
  uint32_t *slots_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
};

class Checker {
 public:
  Checker(BtIndex *ix, const char *file, BtCheckFn fn, void *context)
      : ix_(ix), file_(file), fn_(fn), context_(context) {}

  // The number of findings.
  int32_t run();
  // The module code of the first finding.
  int16_t code() const { return code_; }

 private:
  bool header_sound();
  bool node(uint32_t address, int depth, const uint8_t *lower, const uint8_t *upper);
  bool free_chain();
  bool place_sound(uint32_t address, int16_t finding, const char *what);
  bool read_image(uint32_t address, int16_t finding, uint8_t *image);
  // Reports a finding at byte `offset` of the index file and returns false.
  bool report(int16_t finding, int64_t offset, const char *format, ...)
      __attribute__((format(printf, 4, 5)));
  // The offset of a field of the index's header slot.
  int64_t field(int offset) const { return slot_at_ + offset; }
  int compare(const uint8_t *a, const uint8_t *b) {
    uint8_t copy[BT_MAX_KEY];
    std::memcpy(copy, a, static_cast<size_t>(k_));
    return bt_compare_keys(ix_, copy, b);
  }

  BtIndex *ix_;
  const char *file_;
  BtCheckFn fn_;
  void *context_;
  int64_t slot_at_ = 0;  // offset of the index's header slot in its file
  int32_t findings_ = 0;
  int16_t next_code_ = kCodeCheckFailed;
  int16_t code_ = kCodeCheckFailed;
  int16_t k_ = 0;
  int16_t m_ = 0;
  uint16_t node_size_ = 0;
  int leaf_depth_ = 0;
  uint32_t entries_ = 0;
  uint32_t nodes_ = 0;
  AddressSet seen_;
};

bool Checker::report(int16_t finding, int64_t offset, const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (findings_ == 0) code_ = next_code_;
  next_code_ = kCodeCheckFailed;
  ++findings_;
  if (fn_ != nullptr) fn_(context_, file_, offset, finding, text);
  return false;
}

bool Checker::header_sound() {
  if (ix_ == nullptr || ix_->header == nullptr || ix_->primary == nullptr ||
      ix_->primary->header == nullptr || ix_->current_key == nullptr) {
    next_code_ = ERR_BAD_ARGUMENT;
    return report(BT_FINDING_HANDLE, -1, "the handle is not bound to an open index");
  }
  // The slots of a file are one array of handles, slot 0 first.
  slot_at_ = static_cast<int64_t>(ix_ - ix_->primary) * FLEN_SLOT_SIZE;
  k_ = key_length(ix_);
  m_ = order(ix_);
  node_size_ = node_size(ix_);
  if (k_ < 1 || k_ > BT_MAX_KEY) {
    return report(BT_FINDING_HEADER, field(FLEN_H_KEY_LENGTH), "key length %d outside 1..100", k_);
  }
  if (m_ < 1 || m_ > BT_MAX_ORDER) {
    return report(BT_FINDING_HEADER, field(FLEN_H_ORDER), "order %d outside 1..12", m_);
  }
  if (node_size_ != 2 * m_ * (k_ + 8) + 6) {
    return report(BT_FINDING_HEADER, field(FLEN_H_RECORD_LENGTH),
                  "node size %u, but order %d and key length %d give %d", node_size_, m_, k_,
                  2 * m_ * (k_ + 8) + 6);
  }
  if (direction(ix_) != 1 && direction(ix_) != -1) {
    return report(BT_FINDING_HEADER, field(FLEN_H_DIRECTION), "direction %d is neither 1 nor -1",
                  direction(ix_));
  }
  if (h16(ix_, FLEN_H_DUPLICATES) > 1) {
    return report(BT_FINDING_HEADER, field(FLEN_H_DUPLICATES),
                  "duplicates flag %u is neither 0 nor 1", h16(ix_, FLEN_H_DUPLICATES));
  }
  if (!layout_ok(ix_, kRoutineCheck)) {
    return report(BT_FINDING_HEADER, field(FLEN_H_KEY_LENGTH),
                  "the handle's key lengths (compared %d, offset %d, entries %d) do not "
                  "match the header",
                  ix_->compared_length, ix_->user_offset, ix_->max_entries);
  }
  if ((in_use(ix_) == 0) != (root(ix_) == 0)) {
    return report(BT_FINDING_HEADER, field(FLEN_H_ROOT),
                  "root %" PRId32 " with %" PRIu32 " nodes in use", root(ix_), in_use(ix_));
  }
  return true;
}

bool Checker::place_sound(uint32_t address, int16_t finding, const char *what) {
  const uint32_t end = isam::get_u32(ix_->primary->header + FLEN_H_END_OFFSET);
  if (!address_ok(ix_, address)) {
    if (static_cast<int64_t>(address) + node_size_ > end) {
      return report(finding, address,
                    "%s %" PRIu32 ": lies past the end of the file (end offset %" PRIu32 ")", what,
                    address, end);
    }
    return report(finding, address, "%s %" PRIu32 ": lies inside the header area", what, address);
  }
  switch (seen_.add(address)) {
    case AddressSet::Added::kNew:
      return true;
    case AddressSet::Added::kSeen:
      return report(finding, address, "%s %" PRIu32 ": reached twice", what, address);
    case AddressSet::Added::kNoMemory:
      next_code_ = ERR_NO_MEMORY;
      return report(finding, address, "%s %" PRIu32 ": no memory to record it", what, address);
  }
  return false;
}

bool Checker::read_image(uint32_t address, int16_t finding, uint8_t *image) {
  if (ix_->pool != nullptr && ix_->pool_count != nullptr) {
    for (int16_t i = 0; i < *ix_->pool_count; ++i) {
      const FlenPoolEntry &e = ix_->pool[i];
      if (e.owner == ix_ && e.page == address && e.dirty != 0 && e.buffer != nullptr) {
        std::memcpy(image, e.buffer, node_size_);
        return true;
      }
    }
  }
  const int32_t got = plat_read_at(ix_->fd, address, image, node_size_);
  if (got == node_size_) return true;
  return report(finding, address, "node %" PRIu32 ": cannot be read (%" PRId32 " of %u bytes)",
                address, got, node_size_);
}

bool Checker::node(uint32_t address, int depth, const uint8_t *lower, const uint8_t *upper) {
  if (depth > BT_MAX_DEPTH) {
    return report(BT_FINDING_NODE, address, "node %" PRIu32 ": level %d, deeper than %d levels",
                  address, depth, BT_MAX_DEPTH);
  }
  if (!place_sound(address, BT_FINDING_NODE, "node")) return false;
  uint8_t image[kLargestNode];
  if (!read_image(address, BT_FINDING_NODE, image)) return false;

  const int count = static_cast<int8_t>(image[0]);
  const int max = 2 * m_;
  if (count < 0 || count > max) {
    return report(BT_FINDING_NODE, address, "node %" PRIu32 ": %d entries, more than %d", address,
                  count, max);
  }
  const bool is_root = depth == 1;
  if (is_root && count < 1)
    return report(BT_FINDING_NODE, address, "node %" PRIu32 ": the root holds no entry", address);
  if (!is_root && count < m_) {
    return report(BT_FINDING_NODE, address, "node %" PRIu32 ": %d entries, fewer than %d", address,
                  count, m_);
  }
  auto key = [&](int i) { return image + 5 + i * (k_ + 8); };
  auto child = [&](int i) { return i < 0 ? isam::get_u32(image + 1) : isam::get_u32(key(i) + k_); };
  const bool leaf = child(-1) == 0;
  for (int i = 0; i < count; ++i) {
    if ((child(i) == 0) != leaf) {
      return report(BT_FINDING_NODE, address,
                    "node %" PRIu32 ": leaf and inner children mixed (entry %d)", address, i);
    }
  }
  if (leaf) {
    if (leaf_depth_ == 0) leaf_depth_ = depth;
    if (depth != leaf_depth_) {
      return report(BT_FINDING_NODE, address,
                    "node %" PRIu32 ": leaf at level %d, other leaves at level %d", address, depth,
                    leaf_depth_);
    }
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t *here = key(i);
    if (i > 0 && compare(key(i - 1), here) >= 0) {
      return report(BT_FINDING_NODE, address, "node %" PRIu32 ": entry %d is not after entry %d",
                    address, i, i - 1);
    }
    if (i == 0 && lower != nullptr && compare(lower, here) >= 0) {
      return report(BT_FINDING_NODE, address,
                    "node %" PRIu32 ": entry 0 is not after the separator above", address);
    }
    if (i == count - 1 && upper != nullptr && compare(here, upper) >= 0) {
      return report(BT_FINDING_NODE, address,
                    "node %" PRIu32 ": entry %d is not before the separator above", address, i);
    }
    if (sequence_kind(ix_)) {
      const uint32_t sequence = isam::get_u32(here + k_ - 4);
      if (sequence > h32(ix_, FLEN_H_SERIAL)) {
        return report(BT_FINDING_NODE, address,
                      "node %" PRIu32 ": entry %d has sequence number %" PRIu32
                      " beyond the serial %" PRIu32,
                      address, i, sequence, h32(ix_, FLEN_H_SERIAL));
      }
    }
  }
  ++nodes_;
  entries_ += static_cast<uint32_t>(count);
  if (leaf) return true;
  for (int i = -1; i < count; ++i) {
    const uint8_t *low = i < 0 ? lower : key(i);
    const uint8_t *high = i + 1 < count ? key(i + 1) : upper;
    if (!node(child(i), depth + 1, low, high)) return false;
  }
  return true;
}

bool Checker::free_chain() {
  const uint32_t expected = h32(ix_, FLEN_H_FREE_COUNT);
  uint32_t length = 0;
  uint8_t image[kLargestNode];
  for (uint32_t address = h32(ix_, FLEN_H_FREE_HEAD); address != 0;
       address = isam::get_u32(image + 5)) {
    if (++length > expected) {
      return report(BT_FINDING_FREE_CHAIN, field(FLEN_H_FREE_HEAD),
                    "free chain: longer than its free_count %" PRIu32, expected);
    }
    if (!place_sound(address, BT_FINDING_FREE_CHAIN, "freed node")) return false;
    if (!read_image(address, BT_FINDING_FREE_CHAIN, image)) return false;
    if (std::memcmp(image, isam::kDeletionMark, sizeof isam::kDeletionMark) != 0) {
      return report(BT_FINDING_FREE_CHAIN, address, "freed node %" PRIu32 ": no deletion mark",
                    address);
    }
  }
  if (length != expected) {
    return report(BT_FINDING_FREE_CHAIN, field(FLEN_H_FREE_HEAD),
                  "free chain: %" PRIu32 " nodes, free_count says %" PRIu32, length, expected);
  }
  return true;
}

int32_t Checker::run() {
  if (!header_sound()) return findings_;
  const bool tree_whole =
      root(ix_) == 0 || node(static_cast<uint32_t>(root(ix_)), 1, nullptr, nullptr);
  if (tree_whole) {
    const uint32_t key_count = h32(ix_, FLEN_H_KEY_COUNT);
    if (key_count != entries_) {
      report(BT_FINDING_KEY_COUNT, field(FLEN_H_KEY_COUNT),
             "key_count %" PRIu32 ", but the tree holds %" PRIu32 " entries", key_count, entries_);
    }
    if (in_use(ix_) != nodes_) {
      report(BT_FINDING_IN_USE, field(FLEN_H_IN_USE),
             "in_use %" PRIu32 ", but the tree has %" PRIu32 " nodes", in_use(ix_), nodes_);
    }
  }
  free_chain();
  return findings_;
}

}  // namespace
}  // namespace btree

using namespace btree;

namespace {

// The sentences about the index's own header begin "index: " when they
// stand alone.
bool about_slot(int16_t finding) {
  return finding == BT_FINDING_HANDLE || finding == BT_FINDING_HEADER ||
         finding == BT_FINDING_KEY_COUNT || finding == BT_FINDING_IN_USE;
}

struct FirstMessage {
  char *message;
  size_t size;
  bool taken = false;
};

void keep_first(void *context, const char *, int64_t, int16_t finding, const char *text) {
  auto &first = *static_cast<FirstMessage *>(context);
  if (first.taken || first.message == nullptr || first.size == 0) return;
  first.taken = true;
  std::snprintf(first.message, first.size, "%s%s", about_slot(finding) ? "index: " : "", text);
}

int32_t check(BtIndex *ix, const char *file, BtCheckFn report, void *context, int16_t &code) {
  // Comparisons must not hand out sequence numbers while checking.
  const int16_t insert_mode = work.insert_mode;
  work.insert_mode = 0;
  Checker checker(ix, file, report, context);
  const int32_t findings = checker.run();
  work.insert_mode = insert_mode;
  code = checker.code();
  return findings;
}

}  // namespace

int32_t bt_check_each(BtIndex *ix, const char *file, BtCheckFn report, void *context) {
  int16_t code = 0;
  const int32_t findings = check(ix, file, report, context, code);
  if (findings != 0) BT_FAIL(kRoutineCheck, code);
  return findings;
}

int16_t bt_check(BtIndex *ix, char *message, size_t message_size) {
  if (message != nullptr && message_size > 0) message[0] = '\0';
  FirstMessage first{message, message_size};
  int16_t code = 0;
  if (check(ix, nullptr, keep_first, &first, code) == 0) return 0;
  return BT_FAIL(kRoutineCheck, code);
}
