// Random adds, updates, deletes, seeks and steps over a database with three
// keys (unique text, int16 with duplicates, unique descending int32),
// checked against a model; the database is closed and reopened between
// phases and every index is checked with the B-tree's structural checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_support.h"
#include "support/tempdir.h"

namespace {

using isamtest::kThreeKeys;
using isamtest::kThreeKeysRecord;
using isamtest::Record;

// The model's copy of one record. text, count, number and tail are the user bytes that fill
// writes; serial is the number the database is expected to give the record and is checked
// separately through serial_of.
struct Row {
  std::string text;  // 4 characters
  int16_t count;
  int32_t number;
  uint32_t serial;
  std::string tail;  // variable databases only
};

// The reference the database is compared with. It keeps no index: order sorts the rows afresh on
// each call, so a change to rows needs no other upkeep.
class Model {
 public:
  // Keyed by record address, the value isam_position returns. Addresses are greater than 0, which
  // leaves 0 free to mean no record.
  std::map<int32_t, Row> rows;

  // Addresses in the order of key k.
  std::vector<int32_t> order(int key) const {
    // The entries point into rows, which stays valid because nothing changes the map before the
    // addresses are copied out.
    std::vector<std::pair<int32_t, const Row *>> entries;
    for (const auto &[address, row] : rows) entries.emplace_back(address, &row);
    std::sort(entries.begin(), entries.end(),
              [&](const auto &a, const auto &b) { return before(key, *a.second, *b.second); });
    std::vector<int32_t> out;
    for (const auto &entry : entries) out.push_back(entry.first);
    return out;
  }
  // Strict order of two rows under one key. Text ascends, number descends (99 comes before 77),
  // and equal counts are ordered by serial, so of two rows with count 5 the one added first comes
  // first. Without the serial the place of duplicates would be undefined and the walks could not
  // be compared exactly.
  static bool before(int key, const Row &a, const Row &b) {
    switch (key) {
      case 0:
        return a.text < b.text;
      case 1:
        return a.count != b.count ? a.count < b.count
                                  : static_cast<int32_t>(a.serial) < static_cast<int32_t>(b.serial);
      default:
        return a.number > b.number;
    }
  }
  // Equality of the key value alone. Serial is left out, so two rows with count 5 are the same
  // value here although before still puts one ahead of the other.
  static bool same_value(int key, const Row &a, const Row &b) {
    return key == 0 ? a.text == b.text : key == 1 ? a.count == b.count : a.number == b.number;
  }
  // Would this row clash with another record on a unique key?
  bool clashes(const Row &row, int32_t except) const {
    // Count is not compared because its key allows duplicates. An update passes its own address as
    // except so that keeping its text or number is no clash; an add passes 0, which no record has.
    for (const auto &[address, other] : rows) {
      if (address == except) continue;
      if (other.text == row.text || other.number == row.number) return true;
    }
    return false;
  }
};

// Each operation makes the same change to the database and to model_, then compares result,
// position and contents. The parameter chooses a fixed-length (true) or variable-length (false)
// database.
class IsamModel : public testsupport::InTempDir, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fixed_ = GetParam();
    // The two create calls take the key description and the record length in opposite order.
    ASSERT_EQ(fixed_ ? isam_create_fixed("DB", kThreeKeysRecord, kThreeKeys)
                     : isam_create_var("DB", kThreeKeys, kThreeKeysRecord, 300, 10),
              0);
    open();
  }
  void TearDown() override {
    // Null when an open failed or the test has already closed the database, so a handle is not
    // closed twice.
    if (db_ != nullptr) {
      EXPECT_EQ(isam_close(db_), 0);
    }
  }
  void open() {
    db_ = isam_open("DB", 0x4001);
    ASSERT_NE(db_, nullptr) << isam_error_text();
    // A new handle starts on key 0, whatever key the last walk selected, and the expectations must
    // follow.
    active_ = 0;
  }

  // The ranges are small on purpose of collisions: 300 texts and 500 numbers make clashes on the
  // unique keys frequent, and 40 counts from -20 to 19 give many duplicates. Unique texts also
  // limit the database to 300 records.
  Row random_row() {
    Row row;
    char text[8];
    std::snprintf(text, sizeof text, "T%03d", static_cast<int>(rng_() % 300));
    row.text = text;
    row.count = static_cast<int16_t>(static_cast<int>(rng_() % 40) - 20);
    row.number = static_cast<int32_t>(rng_() % 500);
    row.serial = 0;
    if (!fixed_) row.tail.assign(rng_() % 200, static_cast<char>('a' + rng_() % 26));
    return row;
  }
  // Lays out the key fields first and the tail directly after them. A fixed row has an empty tail,
  // so nothing is copied past its record. The serial is not written here.
  void fill(void *buffer, const Row &row) {
    isamtest::fill_three_keys(buffer, {row.text, row.count, row.number});
    std::memcpy(static_cast<uint8_t *>(buffer) + kThreeKeysRecord, row.tail.data(),
                row.tail.size());
  }
  int16_t length_of(const Row &row) const {
    return static_cast<int16_t>(kThreeKeysRecord + row.tail.size());
  }
  int32_t user_length(const Row &row) const { return fixed_ ? kThreeKeysRecord : length_of(row); }

  // The buffer holds the model's row.
  void expect_row(const void *buffer, int32_t address) {
    // at throws for an unknown address, where operator[] would quietly add an empty row to the
    // model.
    const Row &row = model_.rows.at(address);
    // Supplies only a size for the buffer below; its bytes are never compared.
    std::vector<uint8_t> want(static_cast<size_t>(user_length(row)) + 4);
    Record expected(nullptr, static_cast<uint16_t>(want.size()));
    fill(expected, row);
    ASSERT_EQ(std::memcmp(buffer, expected.get(), static_cast<size_t>(user_length(row))), 0)
        << "record " << address;
    ASSERT_EQ(isamtest::serial_of(buffer), row.serial) << "record " << address;
  }

  // A clash must give 0 and code 356 in both kinds of database and leave the model as it was. A
  // successful add leaves the handle on the new record, which is how its address is learned.
  void add() {
    Row row = random_row();
    row.serial = ++serial_;  // used up even when the add is refused
    Record rec(db_, 0);
    fill(rec, row);
    bool clash = model_.clashes(row, 0);
    int32_t r = fixed_ ? isam_add_fixed(db_, rec) : isam_add_var(db_, rec, length_of(row));
    if (clash) {
      ASSERT_EQ(r, 0);
      ASSERT_EQ(error_status.code, 356);
      return;
    }
    ASSERT_EQ(r, user_length(row)) << isam_error_text();
    read_before_.reset();
    int32_t address = isam_position(db_);
    ASSERT_GT(address, 0);
    // A deleted record's address may come back, since remove has erased it from the model; a live
    // one may not.
    ASSERT_EQ(model_.rows.count(address), 0u);
    model_.rows[address] = row;
  }

  // Needs at least one row, as the remainder by zero is undefined; callers test for an empty model
  // first.
  int32_t random_address() {
    auto it = model_.rows.begin();
    std::advance(it, static_cast<long>(rng_() % model_.rows.size()));
    return it->first;
  }

  // The update applies to the current record, so isam_goto comes first. The old serial is kept,
  // and a refused update leaves the model alone, so later checks would show any key that had
  // moved.
  void update() {
    if (model_.rows.empty()) return;
    int32_t address = random_address();
    Record rec(db_, 0);
    ASSERT_EQ(isam_goto(db_, address, rec), user_length(model_.rows[address]));
    read_before_.reset();
    expect_row(rec, address);
    Row row = random_row();
    if (rng_() % 2) row.text = model_.rows[address].text;  // often only some keys move
    if (rng_() % 2) row.number = model_.rows[address].number;
    row.serial = model_.rows[address].serial;
    fill(rec, row);
    bool clash = model_.clashes(row, address);
    int32_t r = fixed_ ? isam_update_fixed(db_, rec) : isam_update_var(db_, rec, length_of(row));
    if (clash) {
      // A refused update returns 0 for a fixed database but -1 for a variable one.
      ASSERT_EQ(r, fixed_ ? 0 : -1);
      ASSERT_EQ(error_status.code, 356);
      return;
    }
    ASSERT_EQ(r, user_length(row)) << isam_error_text();
    model_.rows[address] = row;
  }

  void remove() {
    if (model_.rows.empty()) return;
    int32_t address = random_address();
    Record rec(db_, 0);
    ASSERT_EQ(isam_goto(db_, address, rec), user_length(model_.rows[address]));
    // Taken before the delete, while the record still has a place in the order. The handle should
    // move to the next record, else to the previous one, else to 0: in the order 5, 9, 2, deleting
    // 9 leads to 2 and deleting 2 leads to 9.
    std::vector<int32_t> order = model_.order(active_);
    auto at = std::find(order.begin(), order.end(), address);
    int32_t expected = 0;
    if (at + 1 != order.end()) {
      expected = *(at + 1);
    } else if (at != order.begin()) {
      expected = *(at - 1);
    }
    ASSERT_EQ(isam_delete(db_), 0) << isam_error_text();
    read_before_ = model_.rows[address];  // the handle is only positioned on its neighbour
    model_.rows.erase(address);
    ASSERT_EQ(isam_position(db_), expected);
  }

  // Half the probes copy an existing row so that hits are common. The expected record is the first
  // in key order that is equal, or for isam_find_ge the first equal or later one.
  void find() {
    Row probe = random_row();
    if (!model_.rows.empty() && rng_() % 2) probe = model_.rows[random_address()];
    bool at_least = rng_() % 4 == 0;  // isam_find_ge now and then
    Record rec(db_, 0);
    fill(rec, probe);
    int32_t r = at_least ? isam_find_ge(db_, rec) : isam_find(db_, rec);
    read_before_.reset();
    std::vector<int32_t> order = model_.order(active_);
    int32_t expected = 0;
    for (int32_t a : order) {
      const Row &row = model_.rows[a];
      bool equal = Model::same_value(active_, row, probe);
      Row search = probe;
      // Real serials start at 1, so serial 0 puts the probe ahead of every row with the same
      // count.
      search.serial = 0;
      if (equal || (at_least && Model::before(active_, search, row))) {
        expected = a;
        break;
      }
    }
    // Past the end, isam_find_ge settles on the last record. With descending numbers 99, 77, 50, a
    // probe of 88 finds 77 and a probe of 10 finds nothing later and stays on 50.
    if (at_least && expected == 0 && !order.empty()) expected = order.back();
    ASSERT_EQ(isam_position(db_), expected);
    if (expected == 0) {
      ASSERT_EQ(r, 0);
    } else {
      ASSERT_EQ(r, user_length(model_.rows[expected]));
      expect_row(rec, expected);
    }
  }

  // A few steps from the current record, checked against the model's order.
  void steps() {
    Record rec(db_, 0);
    const std::vector<int32_t> order = model_.order(active_);
    for (int i = 0; i < 5; ++i) {
      int32_t current = isam_position(db_);
      bool forwards = rng_() % 2;
      int32_t r = forwards ? isam_next(db_, rec) : isam_prev(db_, rec);
      if (order.empty()) {
        ASSERT_EQ(r, 0);
        return;
      }
      int32_t expected;
      int16_t status;
      // Without a current record a step enters from the near end: forwards lands on the first
      // record with -2, backwards on the last with -1.
      if (current == 0) {
        expected = forwards ? order.front() : order.back();
        status = forwards ? -2 : -1;
      } else {
        auto at = std::find(order.begin(), order.end(), current);
        ASSERT_NE(at, order.end());
        bool at_end = forwards ? at + 1 == order.end() : at == order.begin();
        expected = at_end ? current : *(forwards ? at + 1 : at - 1);
        // -3 or -4 compare with the record last read, which after a delete
        // is the deleted one rather than the neighbour the handle is on.
        const Row &left = read_before_ ? *read_before_ : model_.rows[current];
        // A step beyond either end stays put and reports -1 at the last record or -2 at the first.
        // Otherwise -3 means the same key value and -4 a different one: counts 5, 5, 7 give -3 and
        // then -4.
        status = at_end ? (forwards ? -1 : -2)
                        : (Model::same_value(active_, left, model_.rows[expected]) ? -3 : -4);
      }
      read_before_.reset();
      ASSERT_EQ(isam_position(db_), expected);
      ASSERT_EQ(isam_status(db_), status);
      ASSERT_EQ(r, user_length(model_.rows[expected]));
      expect_row(rec, expected);
    }
  }

  // A whole pass in the order of a random key.
  void walk() {
    // The key stays selected after the walk, so later finds, steps and removes use it through
    // active_.
    active_ = static_cast<int16_t>(rng_() % 3);
    ASSERT_EQ(isam_select_key(db_, active_), 0);
    Record rec(db_, 0);
    read_before_.reset();
    std::vector<int32_t> seen;
    // Process a record, step, and stop when the step found no further one.
    for (int32_t r = isam_first(db_, rec); r > 0;) {
      seen.push_back(isam_position(db_));
      r = isam_next(db_, rec);
      // isam_next at the last record returns that record again with a positive length, so the
      // length alone would never end the loop.
      if (isam_status(db_) == -1) break;
    }
    std::vector<int32_t> want = model_.order(active_);
    size_t first_difference = 0;
    while (first_difference < seen.size() && first_difference < want.size() &&
           seen[first_difference] == want[first_difference]) {
      ++first_difference;
    }
    ASSERT_EQ(seen, want) << "key " << active_ << ", first difference at " << first_difference
                          << " of " << want.size() << " (" << seen.size() << " seen)";
  }

  void check_indexes() {
    // The record count, each tree's structure and each index's entry count are checked here; the
    // order of the entries is left to walk.
    ASSERT_EQ(isam_record_count(db_), static_cast<int32_t>(model_.rows.size()));
    for (int k = 0; k < 3; ++k) {
      char message[256] = "";
      ASSERT_EQ(bt_check(db_->index_slots[k], message, sizeof message), 0)
          << "key " << k << ": " << message;
      ASSERT_EQ(flen_record_count(db_->index_slots[k]), model_.rows.size()) << "key " << k;
    }
  }

  bool fixed_ = true;
  IsamDb *db_ = nullptr;
  int16_t active_ = 0;
  // Not reset by a reopen, so the database has to carry on its numbering from the file.
  uint32_t serial_ = 0;
  Model model_;
  // The row current_buffer holds when the handle is positioned on another.
  std::optional<Row> read_before_;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng_{20240611};
};

TEST_P(IsamModel, RandomOperationsAgreeWithTheModel) {
  for (int phase = 0; phase < 4; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    for (int op = 0; op < 1000; ++op) {
      // Mostly adds at first, more changes and reads later.
      const unsigned first_phase[] = {50, 10, 8, 15, 2, 15};
      const unsigned later[] = {30, 15, 15, 18, 2, 20};
      const unsigned *weights = phase == 0 ? first_phase : later;
      // Each weight row adds up to 100, which keeps the loop below inside the array. In phase 0 a
      // pick of 63 loses 50, then 10, and the remaining 3 is below 8, so kind 2, a remove, is run.
      auto pick = static_cast<unsigned>(rng_() % 100);
      int kind = 0;
      while (pick >= weights[kind]) pick -= weights[kind++];
      switch (kind) {
        case 0:
          // A failed ASSERT leaves only the helper it is in; this wrapper ends the test too,
          // before the model and the database drift further apart.
          ASSERT_NO_FATAL_FAILURE(add());
          break;
        case 1:
          ASSERT_NO_FATAL_FAILURE(update());
          break;
        case 2:
          ASSERT_NO_FATAL_FAILURE(remove());
          break;
        case 3:
          ASSERT_NO_FATAL_FAILURE(find());
          break;
        case 4:
          ASSERT_NO_FATAL_FAILURE(walk());
          break;
        default:
          ASSERT_NO_FATAL_FAILURE(steps());
          break;
      }
      if (op % 100 == 99) {
        ASSERT_NO_FATAL_FAILURE(check_indexes());
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_indexes());
    // Reopening runs the open's check of every index against the data.
    ASSERT_EQ(isam_close(db_), 0);
    // Cleared before the reopen so that TearDown does not close the old handle if the open fails.
    db_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(check_indexes());
  }
  // Guards against a run whose deletes and refusals left too little data to test anything.
  EXPECT_GT(model_.rows.size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Databases, IsamModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "Fixed" : "Variable");
                         });

}  // namespace
