// isamtool check: silent on sound databases of several workloads, and
// precise about each of a table of faults injected into their files. No
// command ever changes a file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;

class IsamtoolCheck : public testsupport::InTempDir {};

// Runs a command and requires every file to be byte-identical afterwards.
Outcome unchanged(const std::vector<std::string> &args) {
  const auto before = snapshot();
  Outcome r = tool(args);
  EXPECT_EQ(snapshot(), before) << "isamtool " << args.at(0) << " changed a file";
  return r;
}

struct Workload {
  const char *label;
  const char *name;
  std::function<void()> make;
};

void PrintTo(const Workload &w, std::ostream *os) {
  *os << w.label;
}

class IsamtoolSound : public IsamtoolCheck, public ::testing::WithParamInterface<Workload> {};

TEST_P(IsamtoolSound, ReportsNothingAndChangesNothing) {
  GetParam().make();
  const std::string name = GetParam().name;
  const Outcome check = unchanged({"check", name});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("no problems found"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "");
  for (const char *command : {"info", "dump"}) {
    const Outcome r = unchanged({command, name});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
}

void with_pending_key() {
  make_parts(120, 5);
  IsamDb *db = isam_open("PARTS", 0x4001);
  ASSERT_NE(db, nullptr) << isam_error_text();
  static const int16_t kAdded[] = {26, 8, 0x85, -1};
  const int16_t added = isam_add_key(db, kAdded, 0, nullptr);
  ASSERT_EQ(isam_close(db), 0);
  if (added < 0) GTEST_SKIP() << "isam_add_key failed: " << isam_error_text();
  ASSERT_TRUE(testsupport::file_exists("PARTS.nx$"));
}

void emptied() {
  Made made = make_notes(40, 9, false);
  IsamDb *db = isam_open("NOTES", 0x4001);
  ASSERT_NE(db, nullptr);
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  while (isam_first(db, buffer) > 0) ASSERT_EQ(isam_delete(db), 0) << isam_error_text();
  isam_free_record(buffer);
  ASSERT_EQ(isam_close(db), 0);
}

// An add-key that failed as the engine runs it: the slot is defined, the
// header slot 0 kept, the build inserts until a clash, and the kept bytes go
// back over the header; the slot stays defined behind the keys' own, with
// its nodes, and the database opens as before.
void leave_a_failed_slot(const char *index_path) {
  FlenFile *file = flen_open(index_path, 0x4001);
  ASSERT_NE(file, nullptr);
  const int16_t n = flen_add_index(file, 2, 3);
  ASSERT_GT(n, 0);
  uint8_t kept[FLEN_SLOT_SIZE];
  std::memcpy(kept, file->header, sizeof kept);
  uint8_t key[2];
  for (int32_t record : {1, 2, 3}) {
    isam::put_i16(key, static_cast<int16_t>(record < 2 ? 1 : 2));
    const int32_t put = bt_insert(&file[n], key, record);
    if (record < 3) {
      ASSERT_EQ(put, record);
    } else {
      ASSERT_NE(put, record) << "the clash that ends the build";
    }
  }
  std::memcpy(file->header, kept, sizeof kept);
  ASSERT_EQ(flen_close(file), 0);
}

void with_left_slot() {
  make_parts(80, 6);
  leave_a_failed_slot("PARTS.nx");
  IsamDb *db = isam_open("PARTS", 0x0002);
  ASSERT_NE(db, nullptr) << isam_error_text();
  ASSERT_EQ(isam_close(db), 0);
}

void with_left_pending_slot() {
  with_pending_key();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  leave_a_failed_slot("PARTS.nx$");
  IsamDb *db = isam_open("PARTS", 0x0002);
  ASSERT_NE(db, nullptr) << isam_error_text();
  ASSERT_EQ(isam_close(db), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, IsamtoolSound,
    ::testing::Values(Workload{"FixedThreeKeysAfterChanges", "parts", [] { make_parts(300, 1); }},
                      Workload{"FixedAddsOnly", "PARTS.dt", [] { make_parts(60, 2, false); }},
                      Workload{"VariableThreeKeysAfterChanges", "notes",
                               [] { make_notes(300, 3); }},
                      Workload{"VariableAddsOnly", "Notes", [] { make_notes(25, 4, false); }},
                      Workload{"VariableEmptiedByDeletes", "notes", emptied},
                      Workload{"VariableEmpty", "notes", [] { make_notes(0, 4, false); }},
                      Workload{"FixedWithPendingKey", "parts", with_pending_key},
                      Workload{"SlotLeftByAFailedAddKey", "parts", with_left_slot},
                      Workload{"PendingSlotLeftByAFailedAddKey", "parts", with_left_pending_slot},
                      Workload{"EveryByteValue", "bytes", [] { make_all_bytes("BYTES"); }}),
    [](const ::testing::TestParamInfo<Workload> &p) { return std::string(p.param.label); });

// ---- injected faults ----

// What a fault must be reported as: this file, this offset, these words.
struct Expect {
  std::string file;
  uint32_t offset = 0;
  std::string words;
};

uint32_t map_entry(uint32_t record) {
  return peek("NOTES.mp", VLEN_H_MAP_BASE, 4) + 6 * (record - 1);
}
uint32_t map_link(uint32_t record) {
  return peek("NOTES.mp", map_entry(record), 4);
}

// A node below the root of index `slot`: the root's leftmost child.
Node first_child(const std::string &index, int slot) {
  const Slot s = slot_of(index, slot);
  const Node root = node_at(index, slot, s.root);
  EXPECT_NE(root.left, 0u) << "the tree has a single level";
  return node_at(index, slot, root.left);
}

Expect node_count_changed() {
  make_notes(300, 11);
  const Node leaf = first_child("NOTES.nx", 0);
  poke("NOTES.nx", leaf.address, 2 * slot_of("NOTES.nx", 0).order + 1, 1);
  return {"NOTES.nx", leaf.address, "entries, more than"};
}

Expect keys_swapped() {
  make_notes(300, 12);
  const Node leaf = first_child("NOTES.nx", 0);
  const uint16_t k = slot_of("NOTES.nx", 0).key_length;
  Bytes b = read_file("NOTES.nx");
  const size_t first = leaf.address + 5, second = first + k + 8;
  std::swap_ranges(b.begin() + static_cast<long>(first), b.begin() + static_cast<long>(first + k),
                   b.begin() + static_cast<long>(second));
  write_file("NOTES.nx", b);
  return {"NOTES.nx", leaf.address, "is not after"};
}

Expect map_entry_into_another_block() {
  Made made = make_notes(50, 13, false);
  // Record 3's entry now names a place one unit into record 5's block.
  poke("NOTES.mp", map_entry(3), map_link(5) + 20, 4);
  return {"NOTES.mp", map_entry(3), "record 3 names store offset"};
}

// The first non-empty delete heap list of NOTES after deletes: where its
// head lies, its first block, its size.
struct HeapList {
  uint32_t head_at = 0, block = 0, size = 0;
};
HeapList first_heap_list() {
  make_notes(300, 14);
  const uint32_t min = peek("NOTES.mp", VLEN_H_MIN_BLOCK, 2);
  const uint32_t max = peek("NOTES.mp", VLEN_H_MAX_BLOCK, 2);
  const uint32_t unit = peek("NOTES.mp", VLEN_H_UNIT, 2);
  HeapList l;
  for (uint32_t s = min; s <= max && l.block == 0; s += unit) {
    l = {234 + 4 * (s - min) / unit, peek("NOTES.mp", 234 + 4 * (s - min) / unit, 4), s};
  }
  EXPECT_NE(l.block, 0u) << "the deletes left nothing on the delete heap";
  return l;
}

Expect freed_block_on_two_heap_lists() {
  const HeapList l = first_heap_list();
  const uint32_t min = peek("NOTES.mp", VLEN_H_MIN_BLOCK, 2);
  const uint32_t max = peek("NOTES.mp", VLEN_H_MAX_BLOCK, 2);
  const uint32_t unit = peek("NOTES.mp", VLEN_H_UNIT, 2);
  // The head of the first non-empty list becomes the head of the list of
  // the largest size as well.
  EXPECT_LT(l.size, max);
  poke("NOTES.mp", 234 + 4 * (max - min) / unit, l.block, 4);
  return {"NOTES.st", l.block, "delete heap lists of sizes"};
}

// A link out of the store is reported where it lies: the head in the map,
// a freed block's link in the store.
Expect heap_head_outside_store() {
  const HeapList l = first_heap_list();
  poke("NOTES.mp", l.head_at, 3, 4);
  return {"NOTES.mp", l.head_at, "names store offset 3, outside the blocks"};
}

Expect heap_link_outside_store() {
  const HeapList l = first_heap_list();
  const uint32_t past = peek("NOTES.mp", VLEN_H_STORE_END, 4) + 1000;
  poke("NOTES.st", l.block + 7, past, 4);
  return {"NOTES.st", l.block + 7,
          "names store offset " + std::to_string(past) + ", outside the blocks"};
}

Expect freed_page_on_two_free_chains() {
  make_parts(400, 15);
  // Index 0 has freed pages after the deletes; the tail of its chain is
  // made the whole chain of index 1 as well.
  const Slot zero = slot_of("PARTS.nx", 0);
  EXPECT_GT(zero.free_count, 0u) << "the deletes freed no page of index 0";
  uint32_t tail = zero.free_head;
  while (peek("PARTS.nx", tail + 5, 4) != 0) tail = peek("PARTS.nx", tail + 5, 4);
  const Slot one = slot_of("PARTS.nx", 1);
  poke("PARTS.nx", 250 + 32, tail, 4);
  poke("PARTS.nx", 250 + 28, one.free_count + 1, 4);
  if (one.free_count != 0) {
    // Keep the chain's own pages: the tail becomes its new head.
    poke("PARTS.nx", tail + 5, one.free_head, 4);
  }
  return {"PARTS.nx", tail, "free chains of index 0 and index 1"};
}

// Removes the first entry of index `slot` with the engine itself, so the
// tree stays sound and only the record's entry is gone.
uint32_t drop_first_entry(const char *index, int slot) {
  FlenFile *f = flen_open(index, 0x4001);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return 0;
  uint8_t key[BT_MAX_KEY];
  const int32_t record = bt_first(f + slot, key);
  EXPECT_GT(record, 0);
  EXPECT_EQ(bt_delete(f + slot, key), record);
  EXPECT_EQ(flen_close(f), 0);
  return static_cast<uint32_t>(record);
}

Expect record_missing_from_one_index_var() {
  make_notes(120, 16);
  const uint32_t record = drop_first_entry("NOTES.nx", 1);
  return {"NOTES.mp", map_entry(record), "has no entry in index 1"};
}

Expect record_missing_from_one_index_fixed() {
  make_parts(120, 17);
  const uint32_t record = drop_first_entry("PARTS.nx", 2);
  const uint32_t offset = 250 + 1024 + (record - 1) * 44;
  return {"PARTS.dt", offset, "has no entry in index 2"};
}

Expect wrong_key_count_var() {
  make_notes(80, 18);
  poke("NOTES.nx", 250 + 36, slot_of("NOTES.nx", 1).key_count + 1, 4);
  return {"NOTES.nx", 250 + 36, "key_count"};
}

Expect wrong_key_count_fixed() {
  make_parts(80, 19);
  poke("PARTS.nx", 36, slot_of("PARTS.nx", 0).key_count - 1, 4);
  return {"PARTS.nx", 36, "key_count"};
}

Expect free_chain_loop_fixed() {
  make_parts(90, 20);
  // The head of the data file's free chain links back to itself.
  const uint32_t head = peek("PARTS.dt", 32, 4);
  EXPECT_NE(head, 0u);
  const uint32_t offset = 250 + 1024 + (head - 1) * 44;
  poke("PARTS.dt", offset + 5, head, 4);
  return {"PARTS.dt", offset + 5, "loops back to record"};
}

Expect deleted_record_still_indexed_fixed() {
  make_parts(60, 21, false);
  // Record 7 carries a freed image but no free chain knows it.
  const uint32_t offset = 250 + 1024 + 6 * 44;
  Bytes b = read_file("PARTS.dt");
  const uint8_t freed[9] = {0x1B, 0x64, 0x65, 0x6C, 0x1B, 0, 0, 0, 0};
  std::copy(freed, freed + 9, b.begin() + offset);
  write_file("PARTS.dt", b);
  return {"PARTS.dt", offset, "not on the free chain"};
}

// Header fields and file lengths no file of the engine has; each is a
// problem the engine itself would not notice.
uint32_t append_garbage(const std::string &path) {
  Bytes b = read_file(path);
  const auto end = static_cast<uint32_t>(b.size());
  uint32_t x = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1103515245u + 12345u;
    b.push_back(static_cast<uint8_t>(x >> 16));
  }
  write_file(path, b);
  return end;
}

Expect header_area_all_ones_index() {
  make_notes(30, 22, false);
  poke("NOTES.nx", FLEN_H_HEADER_AREA, 0xFFFFFFFF, 4);
  return {"NOTES.nx", FLEN_H_HEADER_AREA, "header_area is 4294967295, but 10 slots take 2500"};
}

Expect header_area_all_ones_data() {
  make_parts(30, 23, false);
  poke("PARTS.dt", FLEN_H_HEADER_AREA, 0xFFFFFFFF, 4);
  return {"PARTS.dt", FLEN_H_HEADER_AREA, "header_area is 4294967295, not 250"};
}

Expect lock_count_index() {
  make_parts(30, 24, false);
  poke("PARTS.nx", FLEN_H_LOCK_COUNT, 65535, 2);
  return {"PARTS.nx", FLEN_H_LOCK_COUNT, "lock_count is 65535, more than the 30 entries"};
}

Expect lock_count_data() {
  make_parts(30, 25, false);
  poke("PARTS.dt", FLEN_H_LOCK_COUNT, 65535, 2);
  return {"PARTS.dt", FLEN_H_LOCK_COUNT, "lock_count is 65535, more than the 30 entries"};
}

Expect lock_count_map() {
  make_notes(30, 26, false);
  poke("NOTES.mp", VLEN_H_LOCK_COUNT, 65535, 2);
  return {"NOTES.mp", VLEN_H_LOCK_COUNT, "lock_count is 65535, more than the 30 entries"};
}

Expect garbage_after_data_file() {
  make_parts(40, 27);
  return {"PARTS.dt", append_garbage("PARTS.dt"), "(1048576 bytes) lie past end_offset"};
}

Expect garbage_after_index_file() {
  make_parts(40, 28);
  return {"PARTS.nx", append_garbage("PARTS.nx"), "(1048576 bytes) lie past end_offset"};
}

Expect garbage_after_store() {
  make_notes(40, 29);
  return {"NOTES.st", append_garbage("NOTES.st"), "(1048576 bytes) lie past store_end"};
}

Expect garbage_after_map() {
  make_notes(40, 35);
  return {"NOTES.mp", append_garbage("NOTES.mp"), "lie after the map entry of the highest record"};
}

struct Fault {
  const char *label;
  const char *name;
  Expect (*inject)();
};

void PrintTo(const Fault &f, std::ostream *os) {
  *os << f.label;
}

class IsamtoolFault : public IsamtoolCheck, public ::testing::WithParamInterface<Fault> {};

TEST_P(IsamtoolFault, IsReportedWithItsFileAndOffset) {
  const Expect expect = GetParam().inject();
  if (HasFailure()) return;
  const Outcome r = unchanged({"check", GetParam().name});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // One line names the file and the offset, and says what is wrong there.
  const std::string place = expect.file + " @" + std::to_string(expect.offset) + ": ";
  bool found = false;
  size_t at = 0;
  while ((at = r.out.find(place, at)) != std::string::npos) {
    const size_t end = r.out.find('\n', at);
    if (r.out.substr(at, end - at).find(expect.words) != std::string::npos) found = true;
    at = end;
  }
  EXPECT_TRUE(found) << "no line \"" << place << "... " << expect.words << " ...\" in:\n" << r.out;
  EXPECT_NE(r.out.find("found"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IsamtoolFault,
    ::testing::Values(
        Fault{"NodeCountChanged", "notes", node_count_changed},
        Fault{"TwoKeysSwappedInANode", "notes", keys_swapped},
        Fault{"MapEntryIntoAnotherBlock", "notes", map_entry_into_another_block},
        Fault{"FreedBlockOnTwoHeapLists", "notes", freed_block_on_two_heap_lists},
        Fault{"HeapHeadOutsideTheStore", "notes", heap_head_outside_store},
        Fault{"HeapLinkOutsideTheStore", "notes", heap_link_outside_store},
        Fault{"FreedPageOnTwoFreeChains", "parts", freed_page_on_two_free_chains},
        Fault{"RecordMissingFromOneIndexVar", "notes", record_missing_from_one_index_var},
        Fault{"RecordMissingFromOneIndexFixed", "parts", record_missing_from_one_index_fixed},
        Fault{"WrongKeyCountVar", "notes", wrong_key_count_var},
        Fault{"WrongKeyCountFixed", "parts", wrong_key_count_fixed},
        Fault{"FreeChainLoopFixed", "parts", free_chain_loop_fixed},
        Fault{"DeletedRecordStillIndexedFixed", "parts", deleted_record_still_indexed_fixed},
        Fault{"HeaderAreaAllOnesIndex", "notes", header_area_all_ones_index},
        Fault{"HeaderAreaAllOnesData", "parts", header_area_all_ones_data},
        Fault{"LockCountPastTheTableIndex", "parts", lock_count_index},
        Fault{"LockCountPastTheTableData", "parts", lock_count_data},
        Fault{"LockCountPastTheTableMap", "notes", lock_count_map},
        Fault{"GarbageAfterTheLastRecord", "parts", garbage_after_data_file},
        Fault{"GarbageAfterTheLastPage", "parts", garbage_after_index_file},
        Fault{"GarbageAfterTheLastBlock", "notes", garbage_after_store},
        Fault{"GarbageAfterTheLastMapEntry", "notes", garbage_after_map}),
    [](const ::testing::TestParamInfo<Fault> &p) { return std::string(p.param.label); });

// ---- databases not closed cleanly, and ones that cannot be opened ----

TEST_F(IsamtoolCheck, FixedDatabaseNotClosedCleanlyIsStillInspected) {
  const Made made = make_parts(50, 30);
  poke("PARTS.dt", FLEN_H_STATUS, FLEN_STATUS_CHANGED, 2);
  // The database layer refuses it; the tool reads it all the same.
  ASSERT_EQ(isam_open("PARTS", 0x0002), nullptr);
  const Outcome check = unchanged({"check", "parts"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("PARTS.dt @18: status is 38"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("1 problem found"), std::string::npos) << check.out;
  const Outcome info = unchanged({"info", "parts"});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("38 changed"), std::string::npos) << info.out;
  const Outcome dump = unchanged({"dump", "parts", "--format", "json"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The definition line, then one line per record.
  EXPECT_EQ(static_cast<size_t>(std::count(dump.out.begin(), dump.out.end(), '\n')),
            made.records.size() + 1);
}

TEST_F(IsamtoolCheck, VariableDatabaseNotClosedCleanlyIsStillInspected) {
  const Made made = make_notes(50, 31);
  poke("NOTES.mp", VLEN_H_STATUS, VLEN_STATUS_CHANGED, 2);
  poke("NOTES.nx", FLEN_H_STATUS, FLEN_STATUS_CHANGED, 2);
  const Outcome check = unchanged({"check", "notes"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("NOTES.mp @24: status is 38"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("NOTES.nx @18: status is 38"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("2 problems found"), std::string::npos) << check.out;
  const Outcome dump = unchanged({"dump", "notes", "--format", "json"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The definition line, then one line per record.
  EXPECT_EQ(static_cast<size_t>(std::count(dump.out.begin(), dump.out.end(), '\n')),
            made.records.size() + 1);
}

TEST_F(IsamtoolCheck, ADatabaseThatCannotBeOpenedOrIsMissingIsAUsageError) {
  make_notes(10, 32, false);
  poke("NOTES.mp", VLEN_H_UNIT, 0, 2);  // no geometry can have it
  const Outcome refused = unchanged({"check", "notes"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  // Which files, what the code means, then the code and routine.
  EXPECT_EQ(refused.err.rfind("isamtool: NOTES.mp and NOTES.st cannot be opened: ", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find("(engine error 441 in routine "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("d:\\isam"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("describes no valid map and store pair"), std::string::npos)
      << refused.err;

  const Outcome missing = unchanged({"check", "nosuch"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no database nosuch"), std::string::npos) << missing.err;
}

TEST_F(IsamtoolCheck, AnIndexFileThatCannotBeOpenedIsOneProblemNamedOnce) {
  make_notes(10, 34, false);
  Bytes nx = read_file("NOTES.nx");
  nx.resize(300);  // the first slot whole, the other nine cut off
  write_file("NOTES.nx", nx);
  const Outcome r = unchanged({"check", "notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("NOTES.nx: cannot be opened: the header area cannot be read", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(" (engine error 139 in routine "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("d:\\isam"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 problem found\n"), std::string::npos) << r.out;
}

TEST_F(IsamtoolCheck, DefinitionBlockAgainstTheIndexSlots) {
  make_parts(30, 33, false);
  // Key 1 loses its duplicates bit in the definition block: the slot no
  // longer matches it. Words: K, kind0, 0, 10, FFFF, kind1 at word 5.
  const uint32_t kind1_at = 250 + 2 * 5;
  ASSERT_EQ(peek("PARTS.dt", kind1_at, 2), 0x84u);
  poke("PARTS.dt", kind1_at, 0x04, 2);
  const Outcome r = unchanged({"check", "parts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("PARTS.nx @" + std::to_string(250 + FLEN_H_KEY_LENGTH) +
                       ": index 1 (slot 1): key_length is 8, but key 1"),
            std::string::npos)
      << r.out;
  // A count of keys no database has.
  poke("PARTS.dt", 250, 11, 2);
  const Outcome bad = unchanged({"check", "parts"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("PARTS.dt @250: the definition block gives 11 keys"), std::string::npos)
      << bad.out;
}

}  // namespace
}  // namespace isamtool_test
