// Browse pages: forwards and backwards over unique and duplicate indexes,
// continuing after the last entry of the previous page, the key block
// remade for a new key size, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_addkey_checks.h"
#include "isam_support.h"
#include "support/tempdir.h"

namespace {

using addkeytest::database_sound;
using isamtest::fill_three_keys;
using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;
using isamtest::recorded;
using isamtest::ThreeKeyRecord;

// One page's worth of what a fetch gave.
struct Entry {
  int32_t address;
  std::string value;
};

// The three-key database over fixed and variable records.
class IsamPages : public testsupport::InTempDir, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fixed_ = GetParam();
    ASSERT_EQ(fixed_ ? isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys)
                     : isam_create_var("DB", kThreeKeys, kThreeKeysRecord, 200, 10),
              0);
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (page_ != nullptr) isam_free_page(page_);
    if (db_ != nullptr) {
      EXPECT_TRUE(database_sound(db_));
      EXPECT_EQ(isam_close(db_), 0);
    }
  }
  int32_t add(const ThreeKeyRecord &r) {
    Record rec(db_, 0);
    fill_three_keys(rec, r);
    int32_t result = fixed_ ? isam_add_fixed(db_, rec) : isam_add_var(db_, rec, kThreeKeysRecord);
    return result > 0 ? isam_position(db_) : result;
  }
  // n records "R00".. in a scrambled order, so that addresses and key order
  // differ; count(i) gives the duplicate key's value.
  void add_records(int n, int (*count)(int)) {
    for (int step = 0; step < n; ++step) {
      int i = (step * 7) % n;  // n is never a multiple of 7 here
      char text[16];
      std::snprintf(text, sizeof text, "R%02d", i);
      int32_t address = add({text, static_cast<int16_t>(count(i)), 1000 + i});
      ASSERT_GT(address, 0);
      text_at_[address] = text;
    }
  }
  void new_page(int16_t capacity, int16_t direction) {
    page_ = isam_alloc_page(capacity);
    ASSERT_NE(page_, nullptr);
    page_->scan_direction = direction;
  }
  // One fetch; the entries it gave, checked against the page's own fields.
  std::vector<Entry> fetch() {
    int16_t got = isam_fetch_page(db_, page_);
    EXPECT_GE(got, 0);
    EXPECT_EQ(got, page_->filled);
    std::vector<Entry> out;
    for (int16_t i = 0; i < got; ++i) {
      const auto *key = reinterpret_cast<const char *>(page_->keys[i]);
      out.push_back({page_->addresses[i],
                     std::string(key, strnlen(key, static_cast<size_t>(page_->key_size)))});
    }
    return out;
  }
  // Addresses in the active key's order, walked with first/next (the step
  // past the end reads the last record again and says so).
  std::vector<int32_t> walk() {
    std::vector<int32_t> order;
    for (int32_t r = isam_first(db_, nullptr); r > 0; r = isam_next(db_, nullptr)) {
      if (isam_status(db_) == ISAM_AT_END && !order.empty()) break;
      order.push_back(isam_position(db_));
    }
    return order;
  }

  bool fixed_ = true;
  IsamDb *db_ = nullptr;
  IsamPage *page_ = nullptr;
  std::map<int32_t, std::string> text_at_;
};

int count_by_three(int i) {
  return i % 3;
}
int count_always_five(int) {
  return 5;
}

TEST_P(IsamPages, ForwardsGivesEveryRecordOnceInKeyOrder) {
  add_records(25, count_by_three);
  new_page(10, 1);
  std::vector<size_t> sizes;
  std::vector<Entry> all;
  for (int fetches = 0; fetches < 4; ++fetches) {
    std::vector<Entry> page = fetch();
    sizes.push_back(page.size());
    if (!page.empty()) {
      EXPECT_EQ(page_->resume_address, page.back().address);
    }
    all.insert(all.end(), page.begin(), page.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5, 0}));
  ASSERT_EQ(all.size(), 25u);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string expected = (i < 10 ? "R0" : "R") + std::to_string(i);
    EXPECT_EQ(all[i].value, expected) << "entry " << i;
    EXPECT_EQ(text_at_[all[i].address], expected) << "entry " << i;
  }
}

TEST_P(IsamPages, BackwardsGivesTheLastPageFirstInAscendingOrder) {
  add_records(25, count_by_three);
  new_page(10, -1);
  std::vector<std::vector<Entry>> pages;
  for (int fetches = 0; fetches < 4; ++fetches) pages.push_back(fetch());
  ASSERT_EQ(pages[0].size(), 10u);
  ASSERT_EQ(pages[1].size(), 10u);
  ASSERT_EQ(pages[2].size(), 5u);
  EXPECT_EQ(pages[3].size(), 0u);
  // Pages read 15..24, 5..14, 0..4, each ascending.
  const size_t first_of_page[] = {15, 5, 0};
  for (size_t p = 0; p < 3; ++p) {
    for (size_t i = 0; i < pages[p].size(); ++i) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "R%02zu", first_of_page[p] + i);
      EXPECT_EQ(pages[p][i].value, expected) << "page " << p << " entry " << i;
      EXPECT_EQ(text_at_[pages[p][i].address], expected);
    }
  }
  // Each fetch leaves the entry it stored last, the lowest of the page.
  EXPECT_EQ(text_at_[page_->resume_address], "R00");
}

TEST_P(IsamPages, EmptyDatabaseGivesNoEntries) {
  for (const int16_t direction : std::initializer_list<int16_t>{1, -1}) {
    new_page(10, direction);
    EXPECT_EQ(isam_fetch_page(db_, page_), 0);
    EXPECT_EQ(page_->filled, 0);
    EXPECT_EQ(page_->resume_address, 0);
    isam_free_page(page_);
    page_ = nullptr;
  }
}

TEST_P(IsamPages, OneRecordFillsOneEntryEachWay) {
  add_records(1, count_by_three);
  for (const int16_t direction : std::initializer_list<int16_t>{1, -1}) {
    new_page(4, direction);
    std::vector<Entry> page = fetch();
    ASSERT_EQ(page.size(), 1u) << "direction " << direction;
    EXPECT_EQ(page[0].value, "R00");
    EXPECT_EQ(fetch().size(), 0u);
    isam_free_page(page_);
    page_ = nullptr;
  }
}

// Pages over the int16 key with duplicates, whose page boundaries fall inside
// runs of equal values, give the walk's order exactly: nothing repeated, left
// out or reordered within a run.
TEST_P(IsamPages, EqualKeyValuesArePagedExactlyOnce) {
  struct Case {
    int (*count)(int);
    int16_t capacity;
  };
  const Case cases[] = {
      {count_by_three, 4}, {count_by_three, 1}, {count_always_five, 3}, {count_always_five, 30}};
  add_records(23, count_by_three);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    if (c.count == count_always_five) {
      // Rebuild with every record holding the same value.
      ASSERT_EQ(isam_close(db_), 0);
      isam_remove("DB");
      SetUp();
      text_at_.clear();
      add_records(23, count_always_five);
    }
    ASSERT_EQ(isam_select_key(db_, 1), 0);
    std::vector<int32_t> expected = walk();
    ASSERT_EQ(expected.size(), 23u);
    for (const int16_t direction : std::initializer_list<int16_t>{1, -1}) {
      new_page(c.capacity, direction);
      std::vector<int32_t> paged;
      for (int fetches = 0; fetches < 30; ++fetches) {
        std::vector<Entry> page = fetch();
        if (page.empty()) break;
        std::vector<int32_t> addresses;
        for (const Entry &e : page) addresses.push_back(e.address);
        // Backwards pages come last first; each reads ascending.
        paged.insert(direction == 1 ? paged.end() : paged.begin(), addresses.begin(),
                     addresses.end());
      }
      EXPECT_EQ(paged, expected) << "direction " << direction;
      isam_free_page(page_);
      page_ = nullptr;
    }
  }
}

TEST_P(IsamPages, NewKeySizeRemakesTheKeyBlock) {
  add_records(12, count_by_three);
  new_page(5, 1);
  ASSERT_EQ(fetch().size(), 5u);
  EXPECT_EQ(page_->key_size, 8);  // the text key
  ASSERT_EQ(isam_select_key(db_, 2), 0);
  page_->resume_address = 0;
  std::vector<Entry> page = fetch();
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page_->key_size, 4);  // the int32 key
  // Descending int32: 1011, 1010, ... with each value in its 4-byte slot.
  for (int16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(page_->keys[i], page_->key_block + 4 * i);
    EXPECT_EQ(isam::get_i32(page_->keys[i]), 1011 - i);
  }
  // And back to the 8-byte values, continuing in the text order.
  ASSERT_EQ(isam_select_key(db_, 0), 0);
  page_->resume_address = 0;
  page = fetch();
  EXPECT_EQ(page_->key_size, 8);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[4].value, "R04");
}

// A page continues after its record even when the handle was moved, or
// records were added on both sides of it, between two fetches.
TEST_P(IsamPages, ContinuesAfterItsRecordWhateverHappenedBetween) {
  add_records(10, count_by_three);
  new_page(4, 1);
  ASSERT_EQ(fetch().size(), 4u);  // R00..R03
  ASSERT_GT(isam_last(db_, nullptr), 0);
  ASSERT_GT(add({"R015", 1, 5000}), 0);  // after R01, so before the resume point
  ASSERT_GT(add({"R035", 1, 5001}), 0);  // after R03, so on the next page
  std::vector<Entry> page = fetch();
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].value, "R035");
  EXPECT_EQ(page[1].value, "R04");
}

// Deleting the last record a page showed, or moving it to another place in
// the order, does not stop the paging: the next page starts right after
// where the last one ended, over unique and duplicate values, both ways.
TEST_P(IsamPages, ContinuesAfterItsLastEntryWhenThatRecordIsDeletedOrMoved) {
  add_records(12, count_by_three);
  for (const int16_t key : std::initializer_list<int16_t>{0, 1}) {
    for (const int16_t direction : std::initializer_list<int16_t>{1, -1}) {
      for (bool deleted : {true, false}) {
        SCOPED_TRACE(testing::Message() << "key " << key << " direction " << direction
                                        << (deleted ? " deleted" : " moved"));
        ASSERT_EQ(isam_select_key(db_, key), 0);
        std::vector<int32_t> order = walk();
        new_page(3, direction);
        std::vector<Entry> first = fetch();
        ASSERT_EQ(first.size(), 3u);
        int32_t last = page_->resume_address;
        auto at = std::find(order.begin(), order.end(), last);
        ASSERT_NE(at, order.end());
        // The three entries beyond the last one shown, in ascending order.
        std::vector<int32_t> expected = direction == 1 ? std::vector<int32_t>(at + 1, at + 4)
                                                       : std::vector<int32_t>(at - 3, at);
        Record rec(db_, 0);
        ASSERT_GT(isam_goto(db_, last, rec), 0);
        if (deleted) {
          ASSERT_EQ(isam_delete(db_), 0);
        } else {
          // To the far end of the order the page runs away from, keeping
          // every unique value unique.
          const bool low = direction == 1;
          const int round = 2 * key + (low ? 1 : 0);
          fill_three_keys(rec, {(low ? "A" : "Z") + std::to_string(round),
                                static_cast<int16_t>(low ? -100 : 100), 7000 + round});
          ASSERT_GT(
              fixed_ ? isam_update_fixed(db_, rec) : isam_update_var(db_, rec, kThreeKeysRecord),
              0);
        }
        std::vector<Entry> second = fetch();
        std::vector<int32_t> addresses;
        for (const Entry &e : second) addresses.push_back(e.address);
        EXPECT_EQ(addresses, expected);
        isam_free_page(page_);
        page_ = nullptr;
        // The next round starts from a full set again.
        if (deleted) {
          const int round = 2 * key + (direction == 1 ? 1 : 0);
          ASSERT_GT(add({"R" + std::to_string(100 + round), 1, 9000 + round}), 0);
        }
      }
    }
  }
}

// Any direction other than 1 starts as backwards does and steps as forwards
// does: from the ends nothing follows the last record; after a record the
// page begins with the one before it.
TEST_P(IsamPages, DirectionZeroStartsBackwardsAndStepsForwards) {
  add_records(6, count_by_three);
  std::vector<int32_t> order = walk();
  new_page(3, 0);
  EXPECT_EQ(fetch().size(), 0u);
  page_->resume_address = order[2];  // named by the caller
  std::vector<Entry> page = fetch();
  std::vector<int32_t> addresses;
  for (const Entry &e : page) addresses.push_back(e.address);
  EXPECT_EQ(addresses, std::vector<int32_t>(order.begin() + 1, order.begin() + 4));
  EXPECT_EQ(page_->resume_address, order[3]);
}

TEST_P(IsamPages, RefusedArguments) {
  isamtest::clear_error();
  EXPECT_EQ(isam_alloc_page(0), nullptr);
  EXPECT_TRUE(recorded(340, 20));
  new_page(3, 1);
  EXPECT_EQ(page_->capacity, 3);
  EXPECT_EQ(page_->key_size, 0);
  EXPECT_EQ(page_->key_block, nullptr);
  EXPECT_EQ(page_->filled, 0);
  EXPECT_EQ(page_->resume_address, 0);
  EXPECT_EQ(isam_fetch_page(nullptr, page_), -1);
  EXPECT_TRUE(recorded(342, 20));
}

INSTANTIATE_TEST_SUITE_P(FixedAndVariable, IsamPages, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "Fixed" : "Variable"; });

}  // namespace
