// Recover when the definition block is gone: rebuilt from the index files
// (slots and entries matched against records), named and refused when the
// evidence does not decide, or taken from another database of the same
// layout and checked against the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace {

using isamtool_test::Made;
using isamtool_test::program;
using testsupport::read_file;
using testsupport::write_file;

constexpr size_t kFixedUserHeader = 250;  // the .dt user header follows slot 0
constexpr size_t kStoreUserHeader = 6;    // the .st user header follows the sizes copy

struct Recovered {
  int16_t got = -2;
  RepairRecoverResult result{};
  std::map<uint32_t, std::pair<int16_t, std::string>> records;
  std::vector<std::string> rebuilt;
  std::string message;

  bool said(const std::string &part) const {
    return std::any_of(rebuilt.begin(), rebuilt.end(),
                       [&](const std::string &r) { return r.find(part) != std::string::npos; });
  }
  std::string all() const {
    std::string out;
    for (const std::string &r : rebuilt) out += r + "\n";
    return out + message;
  }
};

Recovered recover(const std::string &name, const char *into,
                  const char *definition_from = nullptr) {
  Recovered run;
  char message[2048] = "";
  RepairRecoverOptions o{};
  o.size = sizeof o;
  o.into = into;
  o.definition_from = definition_from;
  o.context = &run;
  o.on_record = [](void *c, const RepairRecord *r) {
    static_cast<Recovered *>(c)->records[r->number] = {r->outcome, r->reason};
  };
  o.on_rebuilt = [](void *c, const char *text) {
    static_cast<Recovered *>(c)->rebuilt.emplace_back(text);
  };
  o.message = message;
  o.message_size = sizeof message;
  run.result.size = sizeof run.result;
  run.got = repair_recover(name.c_str(), &o, &run.result);
  run.message = message;
  return run;
}

int16_t verdict(const std::string &name) {
  RepairSummary s{};
  s.size = sizeof s;
  return repair_check(name.c_str(), nullptr, &s);
}

std::vector<std::string> definition_findings(const std::string &name) {
  std::vector<std::string> found;
  RepairCheckOptions o{};
  o.size = sizeof o;
  o.context = &found;
  o.on_finding = [](void *c, const RepairFinding *f) {
    if (f->module == REPAIR_MODULE_REPAIR && f->code == REPAIR_FINDING_DEFINITION) {
      static_cast<std::vector<std::string> *>(c)->emplace_back(f->text);
    }
  };
  RepairSummary s{};
  s.size = sizeof s;
  repair_check(name.c_str(), &o, &s);
  return found;
}

// Every live record by number, through the database layer.
std::map<uint32_t, std::vector<uint8_t>> records_of(const std::string &name) {
  std::map<uint32_t, std::vector<uint8_t>> out;
  IsamDb *db = isam_open(name.c_str(), ISAM_MODE_STANDARD);
  EXPECT_NE(db, nullptr) << isam_error_text();
  if (db == nullptr) return out;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0x7FFF));
  for (int32_t got = isam_first(db, buffer); got > 0 && out.size() < 100000;
       got = isam_next(db, buffer)) {
    if (!out.empty() && isam_status(db) == ISAM_AT_END) break;
    out[static_cast<uint32_t>(isam_position(db))].assign(buffer, buffer + got);
  }
  isam_free_record(buffer);
  EXPECT_EQ(isam_close(db), 0);
  return out;
}

std::vector<uint8_t> slice(const std::string &path, size_t at, size_t size) {
  const std::vector<uint8_t> b = read_file(path);
  return std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(at),
                              b.begin() + static_cast<ptrdiff_t>(at + size));
}

void zero(const std::string &path, size_t at, size_t size) {
  std::vector<uint8_t> b = read_file(path);
  std::fill(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + size),
            0);
  write_file(path, b);
}

class RepairDefinition : public testsupport::InTempDir {};

// The news database with the first 4 KiB of its store zeroed: the store's
// copy of the block sizes, the whole definition block and the first
// records are gone, the map and the index are whole.
TEST_F(RepairDefinition, ANewsStoreWhoseStartIsZeroedComesBackWithItsDefinitionRebuilt) {
  ASSERT_EQ(program({MKNEWS_BIN, "-n", "2000", "-s", "1", "."}).status, 0);
  const auto before = records_of("NEWSTEXT");
  ASSERT_EQ(before.size(), 2000u);
  const std::vector<uint8_t> definition = slice("NEWSTEXT.st", kStoreUserHeader, 1024);
  const std::vector<uint8_t> map = read_file("NEWSTEXT.mp");
  const uint32_t map_base = isam::get_u32(map.data() + VLEN_H_MAP_BASE);
  constexpr uint32_t kZeroed = 4096;
  zero("NEWSTEXT.st", 0, kZeroed);

  const Recovered run = recover("NEWSTEXT", "OUT");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_EQ(run.result.definition_rebuilt, 1u);
  EXPECT_TRUE(run.said("NEWSTEXT.nx: 1 key")) << run.all();
  EXPECT_TRUE(run.said("text without case (type 1), unique, ascending; 9 bytes at offset 0"))
      << run.all();
  EXPECT_TRUE(run.said("its copy of min_block, max_block, unit")) << run.all();
  // The block the new database got is the one that was wiped.
  EXPECT_EQ(slice("OUT.st", kStoreUserHeader, 1024), definition);
  EXPECT_EQ(verdict("OUT"), REPAIR_SOUND);

  // Every record whose block lies past the zeroed bytes is back as it was;
  // each of the others is named lost.
  const auto after = records_of("OUT");
  uint32_t inside = 0;
  for (const auto &[number, user] : before) {
    const uint32_t link = isam::get_u32(map.data() + map_base + 6 * (number - 1));
    if (link < kZeroed) {
      ++inside;
      ASSERT_EQ(run.records.count(number), 1u) << number;
      EXPECT_EQ(run.records.at(number).first, REPAIR_LOST) << number;
      EXPECT_EQ(after.count(number), 0u) << number;
      continue;
    }
    ASSERT_EQ(after.count(number), 1u) << number;
    EXPECT_EQ(after.at(number), user) << number;
  }
  EXPECT_GT(inside, 0u);
  EXPECT_EQ(run.result.lost, inside);
  EXPECT_EQ(run.result.kept, before.size() - inside);
}

// Both makes with several keys: a two-segment descending key without case,
// int32 keys with duplicates, a three-byte folded key with duplicates.
TEST_F(RepairDefinition, AWipedBlockOfSeveralKeysIsRebuiltAsItWas) {
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string name = fixed ? "PARTS" : "NOTES";
    const Made made = fixed ? isamtool_test::make_parts(300, 5) : isamtool_test::make_notes(300, 5);
    const std::string file = name + (fixed ? ".dt" : ".st");
    const size_t at = fixed ? kFixedUserHeader : kStoreUserHeader;
    const std::vector<uint8_t> definition = slice(file, at, 1024);
    zero(file, at, 1024);
    const std::vector<std::string> findings = definition_findings(name);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("holds only zeros"), std::string::npos) << findings[0];

    const std::string out = name + "_OUT";
    const Recovered run = recover(name, out.c_str());
    ASSERT_EQ(run.got, 1) << run.all();
    EXPECT_EQ(run.result.lost, 0u);
    EXPECT_EQ(run.result.kept, made.records.size());
    EXPECT_EQ(slice(out + (fixed ? ".dt" : ".st"), at, 1024), definition) << run.all();
    EXPECT_EQ(verdict(out), REPAIR_SOUND);
    const auto back = records_of(out);
    ASSERT_EQ(back.size(), made.records.size());
    for (const auto &[number, r] : made.records) EXPECT_EQ(back.at(number), r.user) << number;
  }
}

// A fixed data file whose first 4 KiB are zeroed: its header (the record
// length), its definition block and its first records are gone.
TEST_F(RepairDefinition, AFixedFileWhoseStartIsZeroedGetsItsLengthAndKeysFromTheIndex) {
  const Made made = isamtool_test::make_parts(300, 17);
  const std::vector<uint8_t> definition = slice("PARTS.dt", kFixedUserHeader, 1024);
  constexpr size_t kZeroed = 4096, kFirst = kFixedUserHeader + 1024, kStored = 44;
  zero("PARTS.dt", 0, kZeroed);
  const Recovered run = recover("PARTS", "OUT");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_TRUE(run.said("record_length rebuilt from the records index 0 names")) << run.all();
  EXPECT_EQ(slice("OUT.dt", kFixedUserHeader, 1024), definition) << run.all();
  EXPECT_EQ(verdict("OUT"), REPAIR_SOUND);
  // Each record wholly in the zeroed bytes is named lost; each one wholly
  // past them is back as it was.
  const auto after = records_of("OUT");
  uint32_t wiped = 0;
  for (const auto &[number, r] : made.records) {
    const size_t at = kFirst + (number - 1) * kStored;
    if (at + kStored <= kZeroed) {
      ++wiped;
      ASSERT_EQ(run.records.count(number), 1u) << number;
      EXPECT_EQ(run.records.at(number).first, REPAIR_LOST) << number;
    } else if (at >= kZeroed) {
      ASSERT_EQ(after.count(number), 1u) << number;
      EXPECT_EQ(after.at(number), r.user) << number;
    }
  }
  EXPECT_GT(wiped, 0u);
  EXPECT_GE(run.result.lost, wiped);
}

// A slot behind the keys' own, defined and left empty (an add-key whose
// build failed, in the original's way), is no key.
TEST_F(RepairDefinition, AnEmptySlotLeftByAFailedAddKeyIsNoKey) {
  const Made made = isamtool_test::make_notes(100, 9);
  FlenFile *nx = flen_open("NOTES.nx", 0x4001);
  ASSERT_NE(nx, nullptr) << isam_error_text();
  ASSERT_GE(flen_add_index(nx, 6, 1), 0) << isam_error_text();
  ASSERT_EQ(flen_close(nx), 0);
  const std::vector<uint8_t> definition = slice("NOTES.st", kStoreUserHeader, 1024);
  zero("NOTES.st", kStoreUserHeader, 1024);
  const Recovered run = recover("NOTES", "OUT");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_TRUE(run.said("NOTES.nx: slot 3 holds no entry while index 0 holds ")) << run.all();
  EXPECT_EQ(slice("OUT.st", kStoreUserHeader, 1024), definition) << run.all();
  EXPECT_EQ(run.result.kept, made.records.size());
}

// A key added later into the pending index file follows the main file's
// keys, as the definition block lists them.
TEST_F(RepairDefinition, AKeyOfThePendingIndexFileIsRebuiltInItsPlace) {
  const Made made = isamtool_test::make_notes(60, 13);
  IsamDb *db = isam_open("NOTES", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  static const int16_t kAdded[] = {15, 4, 0x81, -1};
  ASSERT_EQ(isam_add_key(db, kAdded, 0, nullptr), 0) << isam_error_text();
  ASSERT_EQ(isam_close(db), 0);
  ASSERT_TRUE(testsupport::file_exists("NOTES.nx$"));
  const std::vector<uint8_t> definition = slice("NOTES.st", kStoreUserHeader, 1024);
  zero("NOTES.st", kStoreUserHeader, 1024);
  const Recovered run = recover("NOTES", "OUT");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_TRUE(
      run.said("key 3 rebuilt: text without case (type 1), duplicates, ascending; 4 "
               "bytes at offset 15 (its length and kind from NOTES.nx$ slot 0"))
      << run.all();
  EXPECT_EQ(slice("OUT.st", kStoreUserHeader, 1024), definition) << run.all();
  EXPECT_EQ(run.result.kept, made.records.size());
  EXPECT_EQ(verdict("OUT"), REPAIR_SOUND);
}

// A rewrite that changes only the letter case of a key leaves the index
// entry as it was (the keys compare equal): the offsets are read under the
// key's comparison, not byte for byte.
TEST_F(RepairDefinition, KeysAreMatchedUnderTheirComparison) {
  static const int16_t kKeys[] = {0, 8, 1, -1};
  ASSERT_EQ(isam_create_fixed("CASE", 16, kKeys), 0) << isam_error_text();
  IsamDb *db = isam_open("CASE", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr);
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  std::map<uint32_t, std::vector<uint8_t>> records;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> r(16, 0);
    const std::string key = "KEY" + std::to_string(10000 + i);
    std::copy(key.begin(), key.end(), r.begin());
    for (size_t b = 8; b < 16; ++b) r[b] = static_cast<uint8_t>('A' + (i * 7 + b) % 26);
    std::copy(r.begin(), r.end(), buffer);
    ASSERT_GT(isam_add_fixed(db, buffer), 0) << isam_error_text();
    const auto number = static_cast<uint32_t>(isam_position(db));
    std::transform(r.begin(), r.begin() + 3, r.begin(), [](uint8_t c) { return c | 0x20; });
    std::copy(r.begin(), r.end(), buffer);
    ASSERT_GT(isam_update_fixed(db, buffer), 0) << isam_error_text();
    records[number] = r;
  }
  isam_free_record(buffer);
  ASSERT_EQ(isam_close(db), 0);
  zero("CASE.dt", kFixedUserHeader, 1024);
  const Recovered run = recover("CASE", "OUT");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_TRUE(run.said("8 bytes at offset 0")) << run.all();
  EXPECT_EQ(records_of("OUT"), records);
}

// Records that hold their key twice: the key fits two offsets of every
// record, so nothing tells which one the index was built from.
class RepairDefinitionTwins : public testsupport::InTempDir {
 protected:
  static constexpr int16_t kRecord = 24;
  void SetUp() override {
    testsupport::InTempDir::SetUp();
    static const int16_t kKeys[] = {0, 8, 1, -1};
    ASSERT_EQ(isam_create_fixed("TWIN", kRecord, kKeys), 0) << isam_error_text();
    IsamDb *db = isam_open("TWIN", ISAM_MODE_STANDARD);
    ASSERT_NE(db, nullptr);
    auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> r(kRecord, 0);
      const std::string key = "T" + std::to_string(1000000 + i * 7);
      std::copy(key.begin(), key.end(), r.begin());
      std::copy(key.begin(), key.end(), r.begin() + 12);
      r[8] = static_cast<uint8_t>(i);
      std::copy(r.begin(), r.end(), buffer);
      ASSERT_GT(isam_add_fixed(db, buffer), 0) << isam_error_text();
      records[static_cast<uint32_t>(i + 1)] = r;
    }
    isam_free_record(buffer);
    ASSERT_EQ(isam_close(db), 0);
    zero("TWIN.dt", kFixedUserHeader, 1024);
  }
  // An empty database of the same make, with these keys.
  static void sibling(const std::string &name, const std::vector<int16_t> &keys) {
    ASSERT_EQ(isam_create_fixed(name.c_str(), kRecord, keys.data()), 0) << isam_error_text();
  }
  std::map<uint32_t, std::vector<uint8_t>> records;
};

TEST_F(RepairDefinitionTwins, AKeyThatFitsTwoOffsetsIsNamedNotGuessed) {
  const auto before = isamtool_test::snapshot();
  const Recovered run = recover("TWIN", "OUT");
  ASSERT_EQ(run.got, -1);
  EXPECT_EQ(run.result.definition_rebuilt, 2u);
  EXPECT_NE(run.message.find("key 0"), std::string::npos) << run.message;
  EXPECT_NE(run.message.find("offset 0, 12"), std::string::npos) << run.message;
  EXPECT_NE(run.message.find("--definition-from"), std::string::npos) << run.message;
  EXPECT_EQ(isamtool_test::snapshot(), before);
}

TEST_F(RepairDefinitionTwins, ADefinitionFromASiblingIsCheckedAgainstTheIndex) {
  sibling("WRONG", {2, 8, 1, -1});
  sibling("DUPS", {0, 8, 0x81, -1});
  sibling("SIB", {0, 8, 1, -1});
  const auto before = isamtool_test::snapshot();
  // A key whose bytes are not where the index's keys are, and a key of
  // another kind than the slot: refused, nothing made.
  for (const char *other : {"WRONG", "DUPS"}) {
    SCOPED_TRACE(other);
    const Recovered refused = recover("TWIN", "OUT", other);
    ASSERT_EQ(refused.got, -1);
    EXPECT_EQ(refused.result.definition_rebuilt, 2u);
    EXPECT_NE(refused.message.find("does not"), std::string::npos) << refused.message;
    EXPECT_EQ(isamtool_test::snapshot(), before);
  }

  const Recovered run = recover("TWIN", "OUT", "SIB");
  ASSERT_EQ(run.got, 1) << run.all();
  EXPECT_EQ(run.result.definition_rebuilt, 1u);
  EXPECT_TRUE(run.said("taken from SIB.dt (--definition-from): 1 key; each key fits")) << run.all();
  EXPECT_EQ(verdict("OUT"), REPAIR_SOUND);
  EXPECT_EQ(records_of("OUT"), records);

  // Without an index there is nothing to rebuild from; the sibling's is
  // taken, said unchecked. The tool passes the option through.
  ASSERT_EQ(std::remove("TWIN.nx"), 0);
  const Recovered none = recover("TWIN", "OUT2");
  ASSERT_EQ(none.got, -1);
  EXPECT_NE(none.message.find("TWIN.nx is missing"), std::string::npos) << none.message;
  const isamtool_test::Outcome tool =
      program({ISAMTOOL_BIN, "recover", "TWIN", "--into", "OUT3", "--definition-from", "SIB"});
  EXPECT_EQ(tool.status, 1) << tool.out << tool.err;
  EXPECT_NE(tool.out.find("not checked against an index: TWIN.nx is missing"), std::string::npos)
      << tool.out;
  EXPECT_EQ(verdict("OUT3"), REPAIR_SOUND);
}

}  // namespace
