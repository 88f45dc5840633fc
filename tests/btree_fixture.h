// Helpers shared by the B-tree tests: an index file in the test's directory,
// the last recorded failure, int32 and text keys, and a readable picture of a
// tree ("[[1 2] 3 [4 5]]": a node's children and entries in order).
#ifndef TESTS_BTREE_FIXTURE_H
#define TESTS_BTREE_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/errstat.h"
#include "isam/flen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace bttest {

// Kind bits as an index is defined with them.
constexpr int16_t kText = 1;
constexpr int16_t kInt16 = 3;
constexpr int16_t kInt32 = 4;
constexpr int16_t kBytes = 5;
constexpr int16_t kRecordKind = 0x10;
constexpr int16_t kDescending = 0x40;
constexpr int16_t kDuplicates = 0x80;

// Where the first node of an index file lies: after its ten header slots.
constexpr uint32_t kFirstNode = 10 * FLEN_SLOT_SIZE;

inline void clear_error() {
  error_status = ErrorStatus{0, 0, 0, nullptr};
}

inline ::testing::AssertionResult recorded(int routine, int code) {
  if (error_status.routine == routine && error_status.code == code &&
      error_status.source_file != nullptr &&
      std::strcmp(error_status.source_file, ERR_PATH_BTREE) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "recorded routine " << error_status.routine << " code " << error_status.code << " path "
         << (error_status.source_file ? error_status.source_file : "(null)")
         << "; expected routine " << routine << " code " << code;
}

inline std::array<uint8_t, 4> k32(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline int32_t i32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
// A key of n bytes holding the text, zero-padded.
inline std::vector<uint8_t> text(const std::string &s, size_t n) {
  std::vector<uint8_t> b(n, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), n));
  return b;
}

// One node as plain values, read through the engine.
struct NodeCopy {
  int16_t count = 0;
  int32_t left_child = 0;
  std::vector<std::vector<uint8_t>> keys;
  std::vector<int32_t> records;
  std::vector<int32_t> children;
};

inline bool read_copy(BtIndex *ix, int32_t address, NodeCopy &out) {
  BtNode node;
  const int16_t k = static_cast<int16_t>(ix->header[FLEN_H_KEY_LENGTH] |
                                         (ix->header[FLEN_H_KEY_LENGTH + 1] << 8));
  const bool ok = bt_read_node(ix, address, &node) == 0;
  if (ok) {
    out.count = node.count;
    out.left_child = node.left_child;
    for (int i = 0; i < node.count; ++i) {
      out.keys.emplace_back(node.entries[i].key, node.entries[i].key + k);
      out.records.push_back(node.entries[i].record);
      out.children.push_back(node.entries[i].child);
    }
  }
  bt_scratch_release();
  return ok;
}

inline uint32_t header32(const BtIndex *ix, int off) {
  const uint8_t *p = ix->header + off;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t root_of(const BtIndex *ix) {
  return static_cast<int32_t>(header32(ix, FLEN_H_ROOT));
}

using KeyText = std::function<std::string(const std::vector<uint8_t> &)>;

inline std::string int_key(const std::vector<uint8_t> &k) {
  return std::to_string(i32(k.data()));
}

// "[[1 2] 3 [4 5]]" from the node at address down.
inline std::string shape_at(BtIndex *ix, int32_t address, const KeyText &key_text) {
  NodeCopy n;
  if (!read_copy(ix, address, n)) return "<unreadable " + std::to_string(address) + ">";
  std::string s = "[";
  if (n.left_child != 0) s += shape_at(ix, n.left_child, key_text) + " ";
  for (int i = 0; i < n.count; ++i) {
    if (i > 0) s += " ";
    const auto at = static_cast<size_t>(i);
    s += key_text(n.keys[at]);
    if (n.children[at] != 0) s += " " + shape_at(ix, n.children[at], key_text);
  }
  return s + "]";
}
inline std::string shape(BtIndex *ix, const KeyText &key_text = int_key) {
  const int32_t r = root_of(ix);
  return r == 0 ? "[]" : shape_at(ix, r, key_text);
}

// An index file "t.nx" of 10 slots in the test's directory.
class BtreeTest : public testsupport::InTempDir {
 protected:
  void TearDown() override {
    if (file_ != nullptr) {
      EXPECT_EQ(flen_close(file_), 0);
      file_ = nullptr;
    }
  }

  // Creates the file with index 0 and opens it.
  void make(int16_t key_length, int16_t kind, int16_t order, uint16_t mode = 0) {
    ASSERT_EQ(bt_order(order), order);
    ASSERT_EQ(flen_create(path_.c_str(), key_length, kind, 0, 10), 0);
    open(mode);
  }
  void open(uint16_t mode = 0) {
    file_ = flen_open(path_.c_str(), mode);
    ASSERT_NE(file_, nullptr);
  }
  void close() {
    ASSERT_EQ(flen_close(file_), 0);
    file_ = nullptr;
  }
  void reopen(uint16_t mode = 0) {
    close();
    open(mode);
  }
  int16_t add_index(int16_t key_length, int16_t kind, int16_t order) {
    bt_order(order);
    return flen_add_index(file_, key_length, kind);
  }
  BtIndex *ix(int i = 0) { return file_ + i; }

  // The checker's verdict: "" when the index is sound.
  std::string check(int i = 0) {
    char message[256];
    return bt_check(ix(i), message, sizeof message) == 0 ? std::string() : std::string(message);
  }

  int32_t insert(int32_t key, int32_t record, int i = 0) {
    return bt_insert(ix(i), k32(key).data(), record);
  }
  int32_t insert_all(const std::vector<int32_t> &keys, int i = 0) {
    for (int32_t k : keys) {
      const int32_t r = insert(k, k * 10, i);
      if (r != k * 10) return r;
    }
    return 0;
  }
  int32_t remove(int32_t key, int i = 0) { return bt_delete(ix(i), k32(key).data()); }
  int32_t find(int32_t key, int i = 0) { return bt_find(ix(i), k32(key).data()); }

  std::vector<uint8_t> bytes() { return testsupport::read_file(path_); }

  // The writes an operation makes, in order, found by letting the nth write
  // fail for n = 1, 2, ... on the closed file as it is now, opened in the
  // given mode (immediate writes, so each one reaches the disk): "header" or
  // the address of the node of index 0 that the write changed. The file is
  // left as the complete operation leaves it.
  std::vector<std::string> write_sequence(uint16_t mode, const std::function<void()> &op) {
    const std::vector<uint8_t> start = bytes();
    const uint32_t first = kFirstNode;
    std::vector<std::vector<uint8_t>> states;
    uint32_t size = 0;
    for (uint32_t nth = 1; nth < 64; ++nth) {
      testsupport::write_file(path_, start);
      open(mode);
      size = header32(ix(), FLEN_H_RECORD_LENGTH) & 0xFFFF;
      plat_fault_on(PLAT_OP_WRITE, nth, PLAT_FAULT_ERROR);
      op();
      const bool fired = plat_fault_fired() != 0;
      plat_fault_clear();
      states.push_back(bytes());
      close();
      if (!fired) break;
    }
    std::vector<std::string> writes;
    for (size_t n = 0; n + 1 < states.size(); ++n) {
      const std::vector<uint8_t> &a = states[n];
      const std::vector<uint8_t> &b = states[n + 1];
      // A failed write may be followed by a header write of its own, so the
      // header counts only when no node changed.
      std::string region = "unchanged";
      for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        if (i < first) {
          region = "header";
          continue;
        }
        region = std::to_string(first + (i - first) / size * size);
        break;
      }
      writes.push_back(region);
    }
    open(mode);
    return writes;
  }

  std::string path_ = "t.nx";
  FlenFile *file_ = nullptr;
};

}  // namespace bttest

#endif
