// What the engine's shortcuts must not change, proven by counting the
// platform layer's calls: the page pool keeps replacing the page used
// longest ago across a flush; positioning on the first key not less than a
// given one reads each node of its descent once and lands where it did
// before; and a record's map entry is asked of the file once per read while
// every change is still read back from the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "isam/flen3.h"
#include "isam/vlen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

constexpr uint16_t kPage = 244;  // 9-byte key, order 7

class PerfPool : public testsupport::InTempDir {
 protected:
  // An index file whose index 0 holds `count` pages, page i filled with the
  // byte i + 1; opened again with the converter's mode.
  FlenFile *make_index(int count) {
    EXPECT_EQ(flen_create("i.nx", 9, 1, 0, 10), 0);
    FlenFile *f = flen_open("i.nx", 0x4001);
    for (int i = 0; i < count; ++i) {
      const int32_t p = flen_allocate(f);
      std::vector<uint8_t> image(kPage, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(flen_write(f, p, image.data()), kPage);
      pages_.push_back(p);
    }
    EXPECT_EQ(flen_close(f), 0);
    f = flen_open("i.nx", 0x4001);
    EXPECT_NE(f, nullptr);
    return f;
  }
  // Platform reads that a request for page i took.
  uint32_t reads_for(FlenFile *f, int i) {
    const uint32_t before = plat_calls(PLAT_OP_READ);
    const uint8_t *b = flen_page_for_read(f, pages_[static_cast<size_t>(i)]);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
      EXPECT_EQ(b[kPage - 1], i + 1) << "page " << i;
    }
    return plat_calls(PLAT_OP_READ) - before;
  }
  // A change in memory, as the B-tree makes it, so that the flush writes.
  static void mark_changed(FlenFile *f) {
    f->header[FLEN_H_STATUS] = static_cast<uint8_t>(FLEN_STATUS_CHANGED);
    f->header[FLEN_H_STATUS + 1] = 0;
  }

  std::vector<int32_t> pages_;
};

// A flush sets the clock back to 0. Entries used before it must keep their
// relative age: otherwise a page used just after the flush looks older than
// every other and is the one the next miss replaces, and a descent whose
// nodes do not all fit the pool reads each of them again at every step.
TEST_F(PerfPool, APageUsedAfterAFlushIsNotTheNextOneReplaced) {
  FlenFile *f = make_index(8);
  ASSERT_EQ(*f->pool_count, 5);
  // Five entries: pages 1..5 (the first miss at clock 0 replaced page 0),
  // page 1 used last, page 2 longest ago.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(reads_for(f, i), 1u) << i;
  ASSERT_EQ(reads_for(f, 1), 0u);
  mark_changed(f);
  ASSERT_EQ(flen_flush(f), 0);

  ASSERT_EQ(reads_for(f, 3), 0u) << "page 3 is used after the flush";
  EXPECT_EQ(reads_for(f, 6), 1u);
  EXPECT_EQ(reads_for(f, 3), 0u) << "the miss replaced the oldest page, not page 3";
  EXPECT_EQ(reads_for(f, 1), 0u) << "nor the page used last before the flush";
  EXPECT_EQ(reads_for(f, 2), 1u) << "page 2, used longest ago, went";
  EXPECT_EQ(flen_close(f), 0);
}

// After many flushes with a few pages in steady use (the root and the leaf
// a run of inserts goes to), those pages stay in the pool.
TEST_F(PerfPool, PagesInSteadyUseStayAcrossFlushes) {
  FlenFile *f = make_index(8);
  for (int i = 0; i < 5; ++i) reads_for(f, i);
  plat_calls_reset();
  for (int round = 0; round < 50; ++round) {
    reads_for(f, 0);
    reads_for(f, 4);
    reads_for(f, 5 + round % 3);
    mark_changed(f);
    ASSERT_EQ(flen_flush(f), 0);
  }
  // Pages 0 and 4 are read at most once each; the other three share the
  // rest of the pool.
  EXPECT_LE(plat_calls(PLAT_OP_READ), 2u + 50u);
  EXPECT_EQ(flen_close(f), 0);
}

// An int32 index of order 1 holding 10, 20, ... 310 (five levels), read
// through a pool of one entry, so that every request for a page other than
// the last one is a read.
class PerfLocate : public bttest::BtreeTest {
 protected:
  void SetUp() override {
    make(4, bttest::kInt32, 1);
    for (int32_t k = 10; k <= 310; k += 10) ASSERT_EQ(insert(k, k), k);
    reopen();
    ASSERT_EQ(flen_set_buffers(ix(), 1, 1), 0);
    bttest::NodeCopy n;
    for (int32_t a = bttest::root_of(ix()); a != 0; a = n.left_child) {
      ASSERT_TRUE(bttest::read_copy(ix(), a, n));
      ++height_;
    }
    ASSERT_GE(height_, 3);
  }
  // Locates key (user parts only); the record found, and the reads it took.
  int32_t locate(int32_t key, uint32_t &reads) {
    uint8_t out[4];
    const uint32_t before = plat_calls(PLAT_OP_READ);
    const int32_t r = bt_locate(ix(), bttest::k32(key).data(), out, 0);
    reads = plat_calls(PLAT_OP_READ) - before;
    EXPECT_EQ(bttest::i32(out), r) << "the key given back is the one found";
    return r;
  }
  int32_t next() {
    uint8_t out[4];
    return bt_next(ix(), out);
  }
  int32_t prev() {
    uint8_t out[4];
    return bt_prev(ix(), out);
  }

  int height_ = 0;
};

TEST_F(PerfLocate, EachNodeOfTheDescentIsReadOnce) {
  struct Case {
    int32_t key, found;
  };
  // In a leaf; past the end of a leaf (the answer lies in an ancestor);
  // on an inner entry; before everything; past everything.
  for (const Case c : {Case{11, 20}, Case{41, 50}, Case{40, 40}, Case{-5, 10}, Case{999, 310}}) {
    uint32_t reads = 0;
    EXPECT_EQ(locate(c.key, reads), c.found) << c.key;
    EXPECT_LE(reads, static_cast<uint32_t>(height_)) << c.key;
    // The position is on the entry found: the steps go on from it.
    if (c.found < 310) {
      EXPECT_EQ(next(), c.found + 10) << c.key;
    } else {
      EXPECT_EQ(next(), 310) << "the last entry again";
    }
    EXPECT_EQ(prev(), c.found < 310 ? c.found : 300) << c.key;
  }
}

// The converter's pattern on one unique index: look a key up that sorts
// after every stored one, then insert it, flushing now and then.
class PerfAppend : public bttest::BtreeTest {
 protected:
  // Appends keys first..last (ascending) to index i of the open file; with
  // locate, each insert follows a bt_locate of its key (the right edge is
  // then known), else a bt_find (it is not).
  void append(int32_t first, int32_t last, bool locate) {
    uint8_t out[4];
    for (int32_t k = first; k <= last; ++k) {
      const auto key = bttest::k32(k);
      if (locate) {
        ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), k == 1 ? 0 : (k - 1) * 10) << k;
      } else if (k > 1) {
        ASSERT_EQ(bt_find(ix(), key.data()), 0) << k;
      }
      ASSERT_EQ(bt_insert(ix(), key.data(), k * 10), k * 10) << k;
      if (k % 10 == 0) {
        ASSERT_EQ(flen_flush(file_), 0);
      }
    }
  }
};

// Inserting at the end of the last leaf without the descent from the root
// leaves the file byte for byte as the descent does.
TEST_F(PerfAppend, TheFileIsTheSameAsAfterTheDescent) {
  std::vector<uint8_t> files[2];
  for (int pass = 0; pass < 2; ++pass) {
    make(4, bttest::kInt32, 2);
    // A pool that holds every page: pages reach the file only at flushes,
    // so both runs write the same units in the same order.
    ASSERT_EQ(flen_set_buffers(ix(), 1, 2048), 0);
    append(1, 3000, pass == 0);
    EXPECT_EQ(check(), "");
    close();
    files[pass] = bytes();
    std::remove(path_.c_str());
  }
  ASSERT_EQ(files[0].size(), files[1].size());
  size_t first_difference = 0;
  while (first_difference < files[0].size() &&
         files[0][first_difference] == files[1][first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, files[0].size()) << "the two index files differ there";
}

// With a pool of five pages and a tree taller than that, the look-up and the
// insert read only the last leaf, and a split only the nodes it changes,
// which the pool mostly still holds: far fewer reads than when each goes
// down from the root (then every page of the path pushes out another).
TEST_F(PerfAppend, ReadsOnlyTheNodesItChanges) {
  make(4, bttest::kInt32, 4);
  append(1, 15000, false);
  bttest::NodeCopy n;
  int height = 0;
  for (int32_t a = bttest::root_of(ix()); a != 0; a = n.left_child) {
    ASSERT_TRUE(bttest::read_copy(ix(), a, n));
    ++height;
  }
  ASSERT_GT(height, 5);
  plat_calls_reset();
  append(15001, 15400, false);
  const uint32_t from_the_root = plat_calls(PLAT_OP_READ);
  plat_calls_reset();
  append(15401, 15800, true);
  const uint32_t at_the_edge = plat_calls(PLAT_OP_READ);
  EXPECT_LT(at_the_edge * 20, from_the_root);
  EXPECT_LT(at_the_edge, 400u / 8) << "less than one read per split of the last leaf";
  EXPECT_EQ(check(), "");
}

// After an insertion at the edge, splits and new roots included, the
// position is on the new entry: a step back gives the key before it, a step
// on the same entry again (the end), and the next look-up at the edge still
// reads no more than the last leaf.
TEST_F(PerfAppend, TheStepsGoOnFromTheNewEntry) {
  make(4, bttest::kInt32, 1);
  uint8_t out[4];
  for (int32_t k = 1; k <= 600; ++k) {
    const auto key = bttest::k32(k);
    if (k > 1) {
      ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), (k - 1) * 10) << k;
    }
    ASSERT_EQ(bt_insert(ix(), key.data(), k * 10), k * 10) << k;
    if (k % 3 == 0) {
      ASSERT_EQ(bt_next(ix(), out), k * 10) << k;
      ASSERT_EQ(bt_prev(ix(), out), k > 1 ? (k - 1) * 10 : 10) << k;
      ASSERT_EQ(bttest::i32(out), k - 1) << k;
    } else if (k % 3 == 1) {
      ASSERT_EQ(bt_prev(ix(), out), k > 1 ? (k - 1) * 10 : 10) << k;
    }
  }
  EXPECT_EQ(check(), "");
  ASSERT_EQ(flen_set_buffers(ix(), 1, 5), 0);
  const auto key = bttest::k32(601);
  ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), 6000);
  plat_calls_reset();
  ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), 6000);
  EXPECT_LE(plat_calls(PLAT_OP_READ), 1u);
}

// A failed read of the last leaf fails the look-up and the insert as a
// failed node read does, and changes nothing.
TEST_F(PerfAppend, AFailedLeafReadChangesNothing) {
  make(4, bttest::kInt32, 2);
  ASSERT_EQ(flen_set_buffers(ix(), 1, 1), 0);
  append(1, 50, true);
  ASSERT_EQ(flen_flush(file_), 0);
  const std::vector<uint8_t> before = bytes();
  uint8_t out[4];
  const auto key = bttest::k32(51);
  for (int op = 0; op < 2; ++op) {
    // A step (which makes the position valid again after a split), a look-up
    // that leaves it on the right edge, then the one pool entry goes to the
    // root, so the leaf must come from the file.
    ASSERT_EQ(bt_next(ix(), out), 500);
    ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), 500);
    bttest::NodeCopy n;
    ASSERT_TRUE(bttest::read_copy(ix(), bttest::root_of(ix()), n));
    bttest::clear_error();
    plat_fault_on(PLAT_OP_READ, 1, PLAT_FAULT_ERROR);
    if (op == 0) {
      EXPECT_EQ(bt_locate(ix(), key.data(), out, 0), -1);
      EXPECT_TRUE(bttest::recorded(204, 23));
    } else {
      EXPECT_EQ(bt_insert(ix(), key.data(), 510), -1);
      EXPECT_EQ(error_status.code, 2) << "the file layer's record stands";
    }
    EXPECT_TRUE(plat_fault_fired());
    plat_fault_clear();
    EXPECT_EQ(check(), "");
    EXPECT_EQ(bytes(), before);
  }
  append(51, 60, true);
  EXPECT_EQ(check(), "");
}

// The look-up and the insert at the right edge, and a step, take a leaf from
// its page image without converting it, and must still refuse a leaf that a
// node read refuses: here one whose first entry names a child (a leaf's
// entries have none), so the page is neither a leaf nor an inner node.
TEST_F(PerfAppend, ADamagedLastLeafFailsAsANodeReadDoes) {
  const char *const ops[] = {"look-up", "insert", "step"};
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(ops[op]);
    make(4, bttest::kInt32, 2);
    ASSERT_EQ(flen_set_buffers(ix(), 1, 64), 0);
    append(1, 50, true);
    uint8_t out[4];
    const auto key = bttest::k32(51);
    ASSERT_EQ(bt_locate(ix(), key.data(), out, 0), 500);
    const int32_t leaf = ix()->path[ix()->depth - 1];
    uint8_t *image = flen_page_for_read(ix(), leaf);
    ASSERT_NE(image, nullptr);
    if (op == 2) {
      // The step starts from the leaf's first entry, so that its answer
      // would lie in the same leaf.
      const int32_t first = bttest::i32(image + 5);
      ASSERT_EQ(bt_locate(ix(), bttest::k32(first).data(), out, 0), first * 10);
      ASSERT_EQ(ix()->path[ix()->depth - 1], leaf);
    }
    const int32_t child = bttest::root_of(ix());
    std::memcpy(image + 5 + 4, &child, 4);  // entry 0: key, then its child
    const uint32_t keys = bttest::header32(ix(), FLEN_H_KEY_COUNT);
    bttest::clear_error();
    if (op == 0) {
      EXPECT_EQ(bt_locate(ix(), key.data(), out, 0), -1);
      EXPECT_TRUE(bttest::recorded(204, 23));
    } else if (op == 1) {
      EXPECT_EQ(bt_insert(ix(), key.data(), 510), -1);
      EXPECT_EQ(bttest::header32(ix(), FLEN_H_KEY_COUNT), keys) << "nothing was inserted";
    } else {
      EXPECT_EQ(bt_next(ix(), out), -1);
      EXPECT_TRUE(bttest::recorded(218, 239)) << "the node read's record stands";
    }
    close();
    std::remove(path_.c_str());
  }
}

// Appends mixed with everything that changes the tree or the position,
// against a model: the right edge is only used while it still holds.
TEST_F(PerfAppend, MixedWithOtherChangesMatchesAModel) {
  make(4, bttest::kInt32, 2);
  std::map<int32_t, int32_t> model;
  std::mt19937 rng(11);
  int32_t top = 0;
  uint8_t out[4];
  for (int step = 0; step < 4000; ++step) {
    const auto what = static_cast<uint32_t>(rng() % 10);
    if (what < 5) {  // the converter's pattern at the end
      const int32_t k = top += 1 + static_cast<int32_t>(rng() % 3);
      const int32_t expect = model.empty() ? 0 : model.rbegin()->second;
      ASSERT_EQ(bt_locate(ix(), bttest::k32(k).data(), out, 0), expect) << step;
      ASSERT_EQ(bt_insert(ix(), bttest::k32(k).data(), k), k) << step;
      model[k] = k;
    } else if (what < 7 && top > 0) {  // a key inside, or one already there
      const int32_t k = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(top));
      const int32_t r = bt_insert(ix(), bttest::k32(k).data(), k);
      ASSERT_EQ(r, model.count(k) ? model[k] : k) << step;
      model.emplace(k, k);
    } else if (what < 8 && !model.empty()) {  // delete, often the last key
      auto it = rng() % 2 ? std::prev(model.end()) : model.begin();
      ASSERT_EQ(bt_delete(ix(), bttest::k32(it->first).data()), it->second) << step;
      model.erase(it);
    } else if (!model.empty()) {  // locate anywhere, then step
      const int32_t k = static_cast<int32_t>(rng() % static_cast<uint32_t>(top + 2));
      auto it = model.lower_bound(k);
      const int32_t expect = it == model.end() ? model.rbegin()->second : it->second;
      ASSERT_EQ(bt_locate(ix(), bttest::k32(k).data(), out, 0), expect) << step;
      ASSERT_EQ(bttest::i32(out), expect) << step;
      auto next = model.find(expect);
      ++next;
      ASSERT_EQ(bt_next(ix(), out), next == model.end() ? expect : next->second) << step;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(flen_flush(file_), 0);
      ASSERT_EQ(check(), "") << step;
    }
  }
  ASSERT_EQ(check(), "");
  std::vector<int32_t> walked;
  int32_t r = bt_first(ix(), out);
  while (r > 0) {
    walked.push_back(r);
    const int32_t n = bt_next(ix(), out);
    if (n == r) break;
    r = n;
  }
  std::vector<int32_t> expected;
  for (const auto &[k, v] : model) expected.push_back(v);
  EXPECT_EQ(walked, expected);
}

class PerfEntries : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    testsupport::InTempDir::SetUp();
    ASSERT_EQ(vlen_create("news", 102, 3335, 25, 1024), 0);
    file_ = vlen_open("news", 0x4001);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_ != nullptr) {
      EXPECT_EQ(vlen_close(file_), 0);
    }
    testsupport::InTempDir::TearDown();
  }
  int32_t add(const std::vector<uint8_t> &data) {
    const int32_t n = vlen_new_record(file_);
    EXPECT_GT(n, 0);
    EXPECT_EQ(vlen_write(file_, n, data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int32_t>(data.size()));
    return n;
  }
  std::vector<uint8_t> read(int32_t n) {
    std::vector<uint8_t> buf(4000);
    const int32_t got = vlen_read(file_, n, buf.data(), 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0u);
    return buf;
  }
  static std::vector<uint8_t> bytes(size_t n, uint8_t fill) {
    return std::vector<uint8_t>(n, fill);
  }

  VlenFile *file_ = nullptr;
};

// The ISAM layer asks for the stored length, then the data, then the length
// again (the converter's record length query).
TEST_F(PerfEntries, AReadAsksTheFileForItsEntryOnce) {
  const int32_t n = add(bytes(100, 1));
  add(bytes(10, 2));
  ASSERT_EQ(vlen_close(file_), 0);
  file_ = vlen_open("news", 0x4001);
  ASSERT_NE(file_, nullptr);
  plat_calls_reset();
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 102);
  EXPECT_EQ(read(n), bytes(100, 1));
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 102);
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 2u) << "one entry read, one block read";
}

// Records whose numbers lie near one another have their entries read in one
// transfer: after a reopen, reading 300 records in any order reads the map
// file once; a record on another page of entries reads that page.
TEST_F(PerfEntries, NeighboursShareOneReadOfTheMap) {
  for (int i = 0; i < 700; ++i)
    add(bytes(static_cast<size_t>(10 + i % 50), static_cast<uint8_t>(i)));
  ASSERT_EQ(vlen_close(file_), 0);
  file_ = vlen_open("news", 0x4001);
  ASSERT_NE(file_, nullptr);
  std::vector<int32_t> order;
  for (int32_t n = 1; n <= 300; ++n) order.push_back(n);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  plat_calls_reset();
  for (int32_t n : order) {
    ASSERT_EQ(read(n), bytes(static_cast<size_t>(10 + (n - 1) % 50), static_cast<uint8_t>(n - 1)))
        << n;
  }
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 300u + 1u) << "a block each, the map once";
  plat_calls_reset();
  ASSERT_EQ(read(690), bytes(10 + 689 % 50, static_cast<uint8_t>(689)));
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 2u) << "entry 690 lies on the second page";
}

// Writing a new record reads nothing back: the entry vlen_new_record wrote
// is known, and so is the one the write leaves, for the next read.
TEST_F(PerfEntries, AWrittenEntryIsNotReadBack) {
  add(bytes(10, 1));
  plat_calls_reset();
  const int32_t n = add(bytes(100, 2));
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 0u);
  EXPECT_EQ(read(n), bytes(100, 2));
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 1u) << "the block alone";
}

// Every change of an entry is seen by the next read: a new block, the same
// block with another length, a deletion, and the number given out again.
TEST_F(PerfEntries, ChangesAreReadBackAfterTheEntryWasKept) {
  const int32_t n = add(bytes(100, 1));
  EXPECT_EQ(read(n), bytes(100, 1));
  ASSERT_EQ(vlen_write(file_, n, bytes(300, 2).data(), 300), 300);  // another block
  EXPECT_EQ(read(n), bytes(300, 2));
  ASSERT_EQ(vlen_write(file_, n, bytes(290, 3).data(), 290), 290);  // same block
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 292);
  EXPECT_EQ(read(n), bytes(290, 3));
  ASSERT_EQ(vlen_delete(file_, n), 290);
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 0);
  ASSERT_EQ(vlen_new_record(file_), n) << "the freed number comes back";
  EXPECT_EQ(vlen_read(file_, n, nullptr, 0), 0) << "given out, not yet written";
  ASSERT_EQ(vlen_write(file_, n, bytes(50, 4).data(), 50), 50);
  EXPECT_EQ(read(n), bytes(50, 4));
}

// A write of an entry that fails leaves nothing kept for it: the next read
// goes to the file and finds what the file holds.
TEST_F(PerfEntries, AFailedEntryWriteIsNotTrusted) {
  const int32_t n = add(bytes(100, 1));
  EXPECT_EQ(read(n), bytes(100, 1));
  ASSERT_EQ(vlen_flush(file_), 0);
  // The header write (38), then the block write, then the entry write fails.
  plat_fault_on(PLAT_OP_WRITE, 3, PLAT_FAULT_ERROR);
  EXPECT_EQ(vlen_write(file_, n, bytes(300, 2).data(), 300), -1);
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  plat_calls_reset();
  EXPECT_EQ(read(n), bytes(100, 1));
  EXPECT_EQ(plat_calls(PLAT_OP_READ), 2u) << "the entry was read from the file";
}

}  // namespace
