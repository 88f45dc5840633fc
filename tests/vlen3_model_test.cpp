// Model-based run: thousands of random new, write, rewrite, delete and read
// operations against a model that knows every record's bytes, where its
// block must lie (exact-size lists, newest first, else appended), which
// number comes next, and what the delete heap holds. The pair is closed and
// reopened along the way and checked with the structural checker.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "vlen3_check.h"
#include "vlen3_support.h"

namespace vlen3_test {
namespace {

// One create call with the block sizes expected from it. The expected max is max_length plus 2,
// rounded up to the unit: 3335 + 2 = 3337 gives 3350 with unit 25. min is listed as well because
// it is not always min_block rounded up: 5 with unit 10 becomes 20.
struct Geometry {
  const char *name;
  uint16_t min_block, max_length, unit;
  uint16_t user_header;
  // What create makes of them.
  uint16_t min, max;
  uint32_t seed;
  friend std::ostream &operator<<(std::ostream &os, const Geometry &g) { return os << g.name; }
};

struct Record {
  // An empty vector is not the same as none: a record written with length 0 owns a block that a
  // delete frees, while one never written owns nothing.
  std::optional<std::vector<uint8_t>> data;  // none: given out, not written
  uint32_t block = 0;
};

// Keeps the expected state without touching the files. Callers must pass valid numbers: write
// creates a record for whatever number it gets, so a freed one has to be filtered out first.
class Model {
 public:
  explicit Model(const Geometry &g) : min_(g.min), unit_(g.unit), store_end_(6u + g.user_header) {}

  // Lengths here include the 2 bytes added to the data. With min 125 and unit 25, 102 and 125 both
  // give 125, and 126 gives 150.
  uint32_t size_of(uint32_t length) const {
    if (length < min_) return min_;
    return (length + unit_ - 1) / unit_ * unit_;
  }

  // Freed numbers come back last in, first out, before the map grows: after freeing 3 and then 7,
  // the next is 7, then 3.
  uint32_t next_number() const { return freed_.empty() ? highest_ + 1 : freed_.back(); }
  void new_record(uint32_t n) {
    if (!freed_.empty()) {
      freed_.pop_back();
      ++recycled_numbers;
    } else {
      highest_ = n;
    }
    records_[n] = Record{};
  }

  // Returns the block the write must use.
  uint32_t write(uint32_t n, const std::vector<uint8_t> &data) {
    // Freed numbers stay on their list in this case, so a later new_record still gets those first.
    if (n == highest_ + 1) {  // written without vlen_new_record
      highest_ = n;
      records_[n] = Record{};
    }
    Record &r = records_[n];
    const uint32_t s = size_of(static_cast<uint32_t>(data.size()) + 2);
    const bool had = r.data.has_value();
    const uint32_t old_s = had ? size_of(static_cast<uint32_t>(r.data->size()) + 2) : 0;
    // A first write and a change of block size both need another block. Equal sizes leave the
    // block and the heap as they are, even if the length differs.
    if (!had || old_s != s) {
      const uint32_t old_block = r.block;
      auto &list = heap_[s];
      if (!list.empty()) {
        r.block = list.back();
        list.pop_back();
        heap_bytes_ -= s;
        ++reused;
      } else {
        r.block = store_end_;
        store_end_ += s;
      }
      if (had) {
        heap_[old_s].push_back(old_block);
        heap_bytes_ += old_s;
        ++moved;
      }
    } else {
      ++in_place;
    }
    r.data = data;
    return r.block;
  }

  // Data length of the deleted record, 0 when there was none.
  int32_t remove(uint32_t n) {
    auto it = records_.find(n);
    // A number given out but not written keeps its record and does not reach freed_. The result 0
    // does not tell this from deleting a record of length 0, which does free its block and number.
    if (it == records_.end() || !it->second.data) return 0;
    const auto length = static_cast<uint32_t>(it->second.data->size());
    const uint32_t s = size_of(length + 2);
    heap_[s].push_back(it->second.block);
    heap_bytes_ += s;
    records_.erase(it);
    freed_.push_back(n);
    return static_cast<int32_t>(length);
  }

  const Record *find(uint32_t n) const {
    auto it = records_.find(n);
    return it == records_.end() ? nullptr : &it->second;
  }

  uint32_t highest() const { return highest_; }
  uint32_t store_end() const { return store_end_; }
  int64_t heap_bytes() const { return heap_bytes_; }
  size_t freed() const { return freed_.size(); }
  const std::map<uint32_t, Record> &records() const { return records_; }

  // How often each path was taken, so the run shows it covered them.
  int reused = 0, moved = 0, in_place = 0, recycled_numbers = 0;

 private:
  uint32_t min_, unit_;
  // Offset where the next appended block goes; with a 1024-byte user header it starts at 1030. It
  // does not shrink when blocks are freed.
  uint32_t store_end_;
  uint32_t highest_ = 0;
  int64_t heap_bytes_ = 0;
  std::vector<uint32_t> freed_;  // newest last
  std::map<uint32_t, std::vector<uint32_t>> heap_;
  std::map<uint32_t, Record> records_;
};

class VlenModel : public VlenTest, public testing::WithParamInterface<Geometry> {
 protected:
  // Reads the entry from the file itself, so a write must have reached the file while the pair is
  // still open. Entries are 6 bytes and numbers start at 1: record 3 with base 754 is at 766. The
  // length check is an EXPECT because ASSERT needs a function returning void.
  uint32_t entry_block_on_disk(uint32_t n, uint32_t map_base) {
    const int fd = ::open("news.mp", O_RDONLY);
    uint8_t b[6] = {};
    const ssize_t got = ::pread(fd, b, sizeof b, static_cast<off_t>(map_base + 6 * (n - 1)));
    ::close(fd);
    EXPECT_EQ(got, 6);
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) |
           (static_cast<uint32_t>(b[3]) << 24);
  }

  // Compares the model with two sources: the checker's walk over the pair and the counters of the
  // open handle. ASSERT leaves just this function, so a caller that wants to stop must test
  // HasFatalFailure.
  void expect_consistent(const Model &m, const char *when) {
    const PairCheck r = check_pair(file_);
    ASSERT_TRUE(r.ok) << when << ": " << r.problem;
    size_t live = 0;
    for (const auto &[n, rec] : m.records()) live += rec.data ? 1 : 0;
    EXPECT_EQ(r.counts.live_records, live) << when;
    EXPECT_EQ(r.counts.unfilled_records, m.records().size() - live) << when;
    EXPECT_EQ(r.counts.freed_numbers, m.freed()) << when;
    EXPECT_EQ(r.counts.heap_bytes_walked, static_cast<uint64_t>(m.heap_bytes())) << when;
    const VlenInfo i = info_of(file_);
    EXPECT_EQ(i.heap_bytes, m.heap_bytes()) << when;
    EXPECT_EQ(i.store_end, m.store_end()) << when;
    EXPECT_EQ(i.highest, m.highest()) << when;
    EXPECT_EQ(vlen_record_count(file_), static_cast<int32_t>(m.records().size())) << when;
  }
};

TEST_P(VlenModel, RandomOperationsMatchTheModel) {
  const Geometry g = GetParam();
  ASSERT_EQ(vlen_create("news", g.min_block, g.max_length, g.unit, g.user_header), 0);
  reopen();
  ASSERT_NE(file_, nullptr);
  const VlenInfo geometry = info_of(file_);
  ASSERT_EQ(geometry.min_block, g.min);
  ASSERT_EQ(geometry.max_block, g.max);
  // The entries begin after a part that grows with the number of block sizes. For the first
  // geometry (3350 - 125 + 1) / 25 + 1 = 130, so the base is 234 + 520 = 754.
  const uint32_t map_base = 234 + 4 * ((uint32_t{g.max} - g.min + 1) / g.unit + 1);
  const uint16_t largest_data = static_cast<uint16_t>(g.max - 2);

  Model model(g);
  std::mt19937 rng(g.seed);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // For a record with data, draws 0 and 1 repeat its length, and 2 and 3 shift it by up to 10
  // either way. Without data those four draws fall through to the small lengths.
  auto random_length = [&](const Record *r) -> uint16_t {
    const uint32_t how = pick(0, 9);
    if (r != nullptr && r->data && how < 2) return static_cast<uint16_t>(r->data->size());
    if (r != nullptr && r->data && how < 4) {  // near the old length
      // Signed, so a length of 3 less 10 is clamped to 0 instead of wrapping to a huge value.
      const int32_t l =
          static_cast<int32_t>(r->data->size()) + static_cast<int32_t>(pick(0, 20)) - 10;
      return static_cast<uint16_t>(std::clamp<int32_t>(l, 0, largest_data));
    }
    if (how == 4) return largest_data;
    // Mostly small records, so lists get reused.
    return static_cast<uint16_t>(
        pick(0, std::min<uint32_t>(largest_data, how < 8 ? 300 : largest_data)));
  };
  std::vector<uint8_t> buf(g.max);

  constexpr int kOps = 6000;
  int reopens = 0;
  for (int step = 0; step < kOps; ++step) {
    const uint32_t what = pick(0, 99);
    if (what < 18) {
      const uint32_t want = model.next_number();
      const int32_t n = vlen_new_record(file_);
      ASSERT_EQ(n, static_cast<int32_t>(want)) << "step " << step;
      model.new_record(want);
    } else if (what < 55) {
      // Any number given out, or the next one.
      const uint32_t n = pick(1, model.highest() + 1);
      const Record *r = model.find(n);
      if (r == nullptr && n <= model.highest()) continue;  // a freed number
      const uint16_t length = random_length(r);
      // With length 0 the vector's pointer may be null, and the write is still expected to return
      // 0.
      std::vector<uint8_t> data(length);
      for (auto &b : data) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(vlen_write(file_, static_cast<int32_t>(n), data.data(), length), length)
          << "step " << step << " " << err_text();
      const uint32_t block = model.write(n, data);
      ASSERT_EQ(entry_block_on_disk(n, map_base), block) << "step " << step << " record " << n;
    } else if (what < 70) {
      const uint32_t n = pick(0, model.highest() + 1);
      const int32_t want = model.remove(n);
      ASSERT_EQ(vlen_delete(file_, static_cast<int32_t>(n)), want) << "step " << step;
    } else if (what < 99) {
      const uint32_t n = pick(0, model.highest() + 1);
      const Record *r = model.find(n);
      const bool limited = pick(0, 3) == 0;
      const uint16_t max = limited ? static_cast<uint16_t>(pick(1, 400)) : 0;
      const int32_t got = vlen_read(file_, static_cast<int32_t>(n), buf.data(), max);
      if (r == nullptr || !r->data) {
        ASSERT_EQ(got, 0) << "step " << step;
        // A null buffer asks for the stored length, which is 0 here and at least 2 for a written
        // record.
        ASSERT_EQ(vlen_read(file_, static_cast<int32_t>(n), nullptr, 0), 0);
        continue;
      }
      const size_t want = max != 0 ? std::min<size_t>(max, r->data->size()) : r->data->size();
      ASSERT_EQ(got, static_cast<int32_t>(want)) << "step " << step;
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(want), r->data->begin()))
          << "step " << step << " record " << n;
      ASSERT_EQ(vlen_read(file_, static_cast<int32_t>(n), nullptr, 0),
                static_cast<int32_t>(r->data->size() + 2));
    } else {
      // The model is not reset, so free lists, freed numbers and data must all survive the close.
      close();
      reopen();
      ASSERT_NE(file_, nullptr);
      ++reopens;
    }
    if (step % 1000 == 999) {
      expect_consistent(model, "midway");
      if (HasFatalFailure()) return;
    }
  }

  // Without these floors, a change to the mix of operations could leave a path untested and the
  // run would still pass.
  EXPECT_GT(model.reused, 50);
  EXPECT_GT(model.moved, 50);
  EXPECT_GT(model.in_place, 50);
  EXPECT_GT(model.recycled_numbers, 50);
  EXPECT_GT(reopens, 10);
  close();
  reopen();
  ASSERT_NE(file_, nullptr);
  expect_consistent(model, "at the end");
  for (const auto &[n, rec] : model.records()) {
    if (!rec.data) continue;
    ASSERT_EQ(read(static_cast<int32_t>(n)), *rec.data) << "record " << n;
  }
}

// unit_one gives each length from 11 up its own block size, so rewrites often move; big_unit has
// just five sizes, 1024 to 5120, so many stay in place. The names become part of the test names
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Vlen3, VlenModel,
                         testing::Values(Geometry{"news", 102, 3335, 25, 1024, 125, 3350, 1},
                                         Geometry{"unit_one", 11, 600, 1, 16, 11, 602, 2},
                                         Geometry{"unit_ten", 5, 1000, 10, 64, 20, 1010, 3},
                                         Geometry{"big_unit", 11, 5000, 1024, 100, 1024, 5120, 4}),
                         [](const testing::TestParamInfo<Geometry> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace vlen3_test
