// Databases in every layout the engine's own operations leave behind open,
// read, step and take changes: an index slot left defined by an add-key
// whose build failed, integer keys longer than their integer (the index
// keeps the integer's width), a text key of comparison type 2 with
// duplicates, and fixed records too short to be freed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam_addkey_checks.h"
#include "isam_support.h"
#include "support/tempdir.h"

namespace {

using addkeytest::database_sound;
using isamtest::Record;
using isamtest::recorded;

constexpr uint16_t kMode = 0x4001;

// Records of 16 bytes: an 8-byte text at 0 (key 0, unique), an int16 at 8
// and an int32 at 10.
const int16_t kTextKey[] = {0, 8, 1, -1};
constexpr int16_t kRecord = 16;

void fill(void *buffer, const std::string &text, int16_t count, int32_t number) {
  auto *p = static_cast<uint8_t *>(buffer);
  std::memset(p, 0, kRecord);
  std::memcpy(p, text.data(), text.size() < 8 ? text.size() : 8);
  isam::put_i16(p + 8, count);
  isam::put_u32(p + 10, static_cast<uint32_t>(number));
}

int32_t add(IsamDb *db, bool fixed, const std::string &text, int16_t count, int32_t number) {
  Record rec(db, 0);
  fill(rec, text, count, number);
  return fixed ? isam_add_fixed(db, rec) : isam_add_var(db, rec, kRecord);
}

std::string text_of(const Record &rec) {
  return std::string(reinterpret_cast<const char *>(rec.get()),
                     strnlen(reinterpret_cast<const char *>(rec.get()), 8));
}

// The texts of every record in the active order, by first/next.
std::vector<std::string> walk(IsamDb *db) {
  std::vector<std::string> seen;
  Record rec(db, 0);
  for (int32_t r = isam_first(db, rec); r > 0; r = isam_next(db, rec)) {
    seen.push_back(text_of(rec));
    if (isam_status(db) == ISAM_AT_END) {
      seen.pop_back();  // the last record read again
      break;
    }
    if (seen.size() > 100) break;
  }
  return seen;
}

// Reads the record whose text is given and makes it current, read in full.
bool find_text(IsamDb *db, const std::string &text, Record &rec) {
  fill(rec, text, 0, 0);
  return isam_find(db, rec) > 0;
}

// ---- a slot left defined by a failed add-key ----

struct Leftover {
  const char *name;
  bool fixed;
  bool in_pending;  // the failed key went to N".nx$" (else N".nx")
};
void PrintTo(const Leftover &c, std::ostream *os) {
  *os << c.name;
}

class IsamLeftoverSlot : public testsupport::InTempDir,
                         public ::testing::WithParamInterface<Leftover> {
 protected:
  // An add-key of a unique int16 key over counts that clash, as the engine
  // runs it: the slot is defined, the first 250 header bytes are kept, the
  // build inserts until the clash, and the kept bytes are copied back over
  // the header block, which leaves the slot defined; the definition block
  // keeps its keys, and the close writes the header and the built nodes.
  static void fail_an_add_key(const char *path) {
    FlenFile *file = flen_open(path, kMode);
    ASSERT_NE(file, nullptr);
    int16_t n = flen_add_index(file, 2, 3);
    ASSERT_GT(n, 0);
    uint8_t kept[FLEN_SLOT_SIZE];
    std::memcpy(kept, file->header, sizeof kept);
    uint8_t key[2];
    isam::put_i16(key, 1);
    ASSERT_EQ(bt_insert(&file[n], key, 1), 1);
    isam::put_i16(key, 2);
    ASSERT_EQ(bt_insert(&file[n], key, 2), 2);
    ASSERT_NE(bt_insert(&file[n], key, 3), 3) << "the clash that ends the build";
    std::memcpy(file->header, kept, sizeof kept);
    ASSERT_EQ(flen_close(file), 0);
  }
};

TEST_P(IsamLeftoverSlot, DatabaseOpensReadsStepsAndChanges) {
  const Leftover &c = GetParam();
  ASSERT_EQ(c.fixed ? isam_create_fixed("DB", kRecord, kTextKey)
                    : isam_create_var("DB", kTextKey, kRecord, 100, 10),
            0);
  IsamDb *db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr);
  const char *texts[] = {"DELTA", "ALPHA", "CHARLIE", "BRAVO"};
  for (int i = 0; i < 4; ++i)
    ASSERT_GT(add(db, c.fixed, texts[i], static_cast<int16_t>(i < 2 ? 1 + i : 2), 10 + i), 0);
  if (c.in_pending) {
    const int16_t number_key[] = {10, 4, 4, -1};
    ASSERT_EQ(isam_add_key(db, number_key, 0, nullptr), 0);
  }
  const int16_t keys = db->key_total;
  ASSERT_EQ(isam_close(db), 0);
  ASSERT_NO_FATAL_FAILURE(fail_an_add_key(c.in_pending ? "DB.nx$" : "DB.nx"));

  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(db->key_total, keys);
  EXPECT_EQ(walk(db), (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE", "DELTA"}));
  Record rec(db, 0);
  ASSERT_TRUE(find_text(db, "BRAVO", rec));
  fill(rec, "BRAVO", 9, 99);
  ASSERT_GT(c.fixed ? isam_update_fixed(db, rec) : isam_update_var(db, rec, kRecord), 0);
  ASSERT_TRUE(find_text(db, "ALPHA", rec));
  ASSERT_EQ(isam_delete(db), 0);
  ASSERT_GT(add(db, c.fixed, "ECHO", 5, 50), 0);
  EXPECT_TRUE(database_sound(db));
  ASSERT_EQ(isam_close(db), 0);

  // Keys added into the same file afterwards come right after the keys'
  // own slots, so that the next open pairs each with its own index.
  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  // One whose build fails (every record has zeros there) leaves the
  // database as it was, and one that succeeds takes the left slot's place.
  const int16_t clashing_key[] = {12, 2, 5, -1};
  EXPECT_EQ(isam_add_key(db, clashing_key, c.in_pending ? 0 : 1, nullptr), -1);
  EXPECT_EQ(error_status.code, 356);
  EXPECT_EQ(db->key_total, keys);
  ASSERT_EQ(isam_close(db), 0);
  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  const int16_t count_key[] = {8, 2, 0x83, -1};
  ASSERT_EQ(isam_add_key(db, count_key, c.in_pending ? 0 : 1, nullptr), 0) << isam_error_text();
  ASSERT_EQ(isam_close(db), 0);
  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(db->key_total, keys + 1);
  EXPECT_TRUE(database_sound(db));
  ASSERT_EQ(isam_select_key(db, static_cast<int16_t>(keys)), 0);
  EXPECT_EQ(walk(db), (std::vector<std::string>{"DELTA", "CHARLIE", "ECHO", "BRAVO"}));
  EXPECT_EQ(isam_close(db), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, IsamLeftoverSlot,
                         ::testing::Values(Leftover{"FixedMain", true, false},
                                           Leftover{"VariableMain", false, false},
                                           Leftover{"FixedPending", true, true},
                                           Leftover{"VariablePending", false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- the other layouts ----

using IsamLayouts = testsupport::InTempDir;

// An int16 key over 4 bytes and an int32 key over 6: each index keeps the
// integer's width, so values that differ only behind it clash.
TEST_F(IsamLayouts, IntegerKeysLongerThanTheirInteger) {
  const int16_t keys[] = {8, 4, 3, 10, 6, 0x44, -1};
  ASSERT_EQ(isam_create_fixed("DB", kRecord, keys), 0);
  IsamDb *db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(isam::get_u16(db->index_slots[0]->header + FLEN_H_KEY_LENGTH), 2u);
  EXPECT_EQ(isam::get_u16(db->index_slots[1]->header + FLEN_H_KEY_LENGTH), 4u);
  ASSERT_GT(add(db, true, "C", 30, 3), 0);
  ASSERT_GT(add(db, true, "A", 10, 1), 0);
  ASSERT_GT(add(db, true, "B", 20, 2), 0);
  // Same int16 at 8, other bytes at 10..11 (the second segment's start).
  EXPECT_EQ(add(db, true, "D", 10, 0x7FFF), 0);
  EXPECT_EQ(walk(db), (std::vector<std::string>{"A", "B", "C"}));
  Record rec(db, 0);
  fill(rec, "", 20, 0);
  ASSERT_GT(isam_find(db, rec), 0);
  EXPECT_EQ(text_of(rec), "B");
  fill(rec, "B", -5, 2);
  ASSERT_GT(isam_update_fixed(db, rec), 0);
  EXPECT_EQ(walk(db), (std::vector<std::string>{"B", "A", "C"}));
  ASSERT_EQ(isam_select_key(db, 1), 0);
  EXPECT_EQ(walk(db), (std::vector<std::string>{"C", "B", "A"}));  // descending
  ASSERT_GT(isam_first(db, rec), 0);
  ASSERT_EQ(isam_delete(db), 0);
  EXPECT_TRUE(database_sound(db));
  ASSERT_EQ(isam_close(db), 0);
  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(walk(db), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(isam_close(db), 0);
}

// Comparison type 2 with duplicates: the index file takes kind 0x12; the
// values are ordered by the caller's routine (here none: as bytes).
TEST_F(IsamLayouts, TypeTwoKeyWithDuplicates) {
  const int16_t keys[] = {0, 8, 0x82, -1};
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    isam_remove("DB");
    ASSERT_EQ(fixed ? isam_create_fixed("DB", kRecord, keys)
                    : isam_create_var("DB", keys, kRecord, 100, 10),
              0);
    IsamDb *db = isam_open("DB", kMode);
    ASSERT_NE(db, nullptr) << isam_error_text();
    for (const char *text : {"b", "a", "a"}) ASSERT_GT(add(db, fixed, text, 0, 0), 0);
    Record rec(db, 0);
    std::vector<int16_t> statuses;
    std::vector<std::string> seen;
    ASSERT_GT(isam_first(db, rec), 0);
    for (int i = 0; i < 3; ++i) {
      seen.push_back(text_of(rec));
      statuses.push_back(isam_status(db));
      ASSERT_GT(isam_next(db, rec), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(statuses, (std::vector<int16_t>{ISAM_AT_START, ISAM_POSITIONED, ISAM_KEY_CHANGED}));
    EXPECT_TRUE(database_sound(db));
    ASSERT_EQ(isam_close(db), 0);
    db = isam_open("DB", kMode);
    ASSERT_NE(db, nullptr) << isam_error_text();
    EXPECT_EQ(isam_close(db), 0);
  }
}

// Two user bytes make 6-byte stored records, too short for the freed image:
// adding (a refused duplicate included), reading and rewriting work; a
// delete is refused with the data file's code and changes nothing.
TEST_F(IsamLayouts, RecordsTooShortToFree) {
  const int16_t key[] = {0, 2, 1, -1};
  ASSERT_EQ(isam_create_fixed("DB", 2, key), 0);
  IsamDb *db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  Record rec(db, 0);
  for (const char *text : {"c", "a", "b"}) {
    std::memcpy(rec.get(), text, 2);
    ASSERT_EQ(isam_add_fixed(db, rec), 2);
  }
  std::memcpy(rec.get(), "a", 2);
  EXPECT_EQ(isam_add_fixed(db, rec), 0) << "a duplicate";
  EXPECT_EQ(isam_record_count(db), 3);
  ASSERT_EQ(isam_close(db), 0);

  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text() << ": the refused add left no record behind";
  ASSERT_GT(isam_find(db, rec), 0);
  std::memcpy(rec.get(), "d", 2);
  ASSERT_EQ(isam_update_fixed(db, rec), 2);
  ASSERT_GT(isam_first(db, rec), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(rec.get()), "b");
  ASSERT_EQ(isam_flush(db), 0);
  const std::vector<uint8_t> before = testsupport::read_file("DB.dt");
  isamtest::clear_error();
  EXPECT_EQ(isam_delete(db), -1);
  EXPECT_EQ(error_status.code, 148);
  EXPECT_STREQ(error_status.source_file, ERR_PATH_FLEN3);
  EXPECT_EQ(testsupport::read_file("DB.dt"), before);
  EXPECT_EQ(isam_record_count(db), 3);
  EXPECT_TRUE(database_sound(db));
  ASSERT_EQ(isam_close(db), 0);
  db = isam_open("DB", kMode);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(isam_close(db), 0);
}

}  // namespace
