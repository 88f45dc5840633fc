// isamtool recover on the damage that happens most: files cut at every entry
// and inside entries, each header field damaged in turn, map lengths made
// shorter or longer, two entries on one stretch of the store, a store cut
// inside a record's padding. Whatever is intact comes back; whatever is not
// is named, and the exit status is 0 only when nothing was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "isam/flen3.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;
using Records = std::map<uint32_t, Stored>;

constexpr uint32_t kPartsFirst = 250 + 1024;  // unit 1 of PARTS.dt
constexpr uint32_t kPartsUnit = 44;

class IsamtoolSalvage : public testsupport::InTempDir {
 protected:
  // Recovers `name` into "saved" and checks what came back: every record of
  // `kept` as it was, every one of `back` (records whose map entries are
  // gone, their blocks whole) under a new number above the map's, named as
  // brought back, with its serial and bytes, nothing else, the new database
  // sound; exit 0 exactly when `kept` is all of `all`.
  Outcome recover_expecting(const std::string &name, const Records &all, const Records &kept,
                            Records back = {}) {
    const Outcome r = tool({"recover", name, "--into", "saved"});
    EXPECT_EQ(r.status, kept.size() == all.size() && back.empty() ? 0 : 1) << r.out << r.err;
    if (r.status != 0 && r.status != 1) return r;
    const Records got = dumped_records("saved");
    EXPECT_EQ(got.size(), kept.size() + back.size()) << r.out;
    for (const auto &[address, s] : kept) {
      auto it = got.find(address);
      if (it == got.end()) {
        ADD_FAILURE() << "record " << address << " is intact and did not come back\n" << r.out;
        continue;
      }
      EXPECT_EQ(it->second.serial, s.serial) << "record " << address;
      EXPECT_EQ(it->second.user, s.user) << "record " << address;
    }
    const uint32_t highest = kept.empty() ? 0 : kept.rbegin()->first;
    for (const auto &[address, s] : got) {
      if (kept.count(address) != 0) continue;
      const std::string named = "record " + std::to_string(address) + ": brought back from ";
      EXPECT_TRUE(r.out.find(named + "a block that no map entry names (store offset ") !=
                      std::string::npos ||
                  r.out.find(named + "the block at store offset ") != std::string::npos)
          << "record " << address << " is not named as brought back\n"
          << r.out;
      auto it = std::find_if(back.begin(), back.end(), [&s = s](const auto &b) {
        return b.second.serial == s.serial && b.second.user == s.user;
      });
      if (it == back.end()) {
        ADD_FAILURE() << "record " << address << " is none of the records brought back\n" << r.out;
        continue;
      }
      // Under its own number when an index gives its key that number, else
      // under a new one above every number kept.
      const size_t line = r.out.find("record " + std::to_string(address) + ": brought back");
      const std::string said =
          line == std::string::npos ? "" : r.out.substr(line, r.out.find('\n', line) - line);
      if (said.find("its number is its own, which index 0") != std::string::npos ||
          said.find("its number is that entry's") != std::string::npos) {
        EXPECT_EQ(address, it->first) << "an index or its entry gives the record its own number";
      } else {
        EXPECT_GT(address, highest) << "a new number lies above every number kept";
      }
      back.erase(it);
    }
    EXPECT_TRUE(back.empty()) << back.size()
                              << " records whose blocks are whole did not come back\n"
                              << r.out;
    const Outcome check = tool({"check", "saved"});
    EXPECT_EQ(check.status, 0) << check.out;
    remove_saved();
    return r;
  }
  static void remove_saved() {
    for (const char *f : {"saved.mp", "saved.st", "saved.nx", "saved.dt"}) std::remove(f);
  }
};

uint32_t map_base() {
  return peek("NOTES.mp", VLEN_H_MAP_BASE, 4);
}
uint32_t entry_at(uint32_t n) {
  return map_base() + 6 * (n - 1);
}

// ---- files cut short ----

TEST_F(IsamtoolSalvage, AMapCutAtEveryEntryAndInsideEntriesLosesOnlyTheEntriesGone) {
  const Made made = make_notes(30, 40);
  const Bytes map = read_file("NOTES.mp");
  const uint32_t base = map_base();
  for (size_t size = base; size <= map.size(); ++size) {
    SCOPED_TRACE("map cut to " + std::to_string(size) + " bytes");
    Bytes cut(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(size));
    write_file("NOTES.mp", cut);
    const auto whole = static_cast<uint32_t>((size - base) / 6);
    // The records whose entries are gone come back from their blocks,
    // which the store still holds; a piece of an entry is named.
    Records kept, back;
    for (const auto &[address, s] : made.records) (address <= whole ? kept : back)[address] = s;
    const Outcome r = recover_expecting("notes", made.records, kept, back);
    EXPECT_EQ(r.out.find(": lost: "), std::string::npos) << r.out;
    if ((size - base) % 6 != 0) {
      EXPECT_NE(r.out.find("record " + std::to_string(whole + 1) +
                           ": its map entry is cut short by the map file's end"),
                std::string::npos)
          << r.out;
    }
    if (HasFailure()) return;
  }
}

TEST_F(IsamtoolSalvage, AStoreCutAnywhereKeepsEveryRecordWhoseBytesAreWhole) {
  const Made made = make_notes(30, 41);
  const Bytes store = read_file("NOTES.st");
  for (size_t size = 1030; size <= store.size(); size += 7) {
    SCOPED_TRACE("store cut to " + std::to_string(size) + " bytes");
    write_file("NOTES.st", Bytes(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(size)));
    Records kept;
    for (const auto &[address, s] : made.records) {
      const uint32_t at = peek("NOTES.mp", entry_at(address), 4);
      const uint32_t length = peek("NOTES.mp", entry_at(address) + 4, 2);
      if (at + length <= size) kept[address] = s;
    }
    recover_expecting("notes", made.records, kept);
    if (HasFailure()) return;
  }
}

TEST_F(IsamtoolSalvage, AStoreCutInsideTheLastRecordsPaddingKeepsIt) {
  const Made made = make_notes(20, 42, false);
  // The record whose block is last, and the store cut right after its bytes.
  uint32_t last = 0, last_at = 0;
  for (const auto &[address, s] : made.records) {
    const uint32_t at = peek("NOTES.mp", entry_at(address), 4);
    if (at > last_at) last = address, last_at = at;
  }
  const uint32_t length = peek("NOTES.mp", entry_at(last) + 4, 2);
  const uint32_t block = peek("NOTES.st", last_at, 2);
  ASSERT_LT(length, block) << "the record fills its block";
  Bytes store = read_file("NOTES.st");
  store.resize(last_at + length);
  write_file("NOTES.st", store);
  const Outcome r = recover_expecting("notes", made.records, made.records);
  EXPECT_NE(r.out.find("store_end rebuilt from the store file's size"), std::string::npos) << r.out;
}

TEST_F(IsamtoolSalvage, AFixedFileCutAtEveryUnitLosesOnlyTheUnitsGone) {
  const Made made = make_parts(16, 43, false);
  const Bytes dt = read_file("PARTS.dt");
  for (size_t size = kPartsFirst; size <= dt.size(); size += 11) {
    SCOPED_TRACE("data file cut to " + std::to_string(size) + " bytes");
    write_file("PARTS.dt", Bytes(dt.begin(), dt.begin() + static_cast<std::ptrdiff_t>(size)));
    Records kept;
    for (const auto &[address, s] : made.records) {
      if (kPartsFirst + address * kPartsUnit <= size) kept[address] = s;
    }
    recover_expecting("parts", made.records, kept);
    if (HasFailure()) return;
  }
}

// ---- header fields ----

struct Field {
  const char *name;
  size_t offset;
  int width;
  int64_t delta;     // added to the field (a value with bit 62 set: the value itself)
  const char *said;  // in the report, or "" when nothing is rebuilt
  friend std::ostream &operator<<(std::ostream &os, const Field &f) { return os << f.name; }
};
constexpr int64_t kSet = int64_t{1} << 62;

void damage(const std::string &path, const Field &f) {
  const uint32_t was = peek(path, f.offset, f.width);
  const int64_t now = (f.delta & kSet) != 0 ? f.delta & ~kSet : int64_t{was} + f.delta;
  poke(path, f.offset, static_cast<uint32_t>(now), f.width);
}

class IsamtoolSalvageMapField : public IsamtoolSalvage,
                                public testing::WithParamInterface<Field> {};

TEST_P(IsamtoolSalvageMapField, EveryRecordComesBackAndTheFieldIsNamed) {
  const Made made = make_notes(30, 44);
  damage("NOTES.mp", GetParam());
  const Outcome r = recover_expecting("notes", made.records, made.records);
  if (*GetParam().said != '\0') {
    EXPECT_NE(r.out.find(GetParam().said), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("rebuilt"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Header, IsamtoolSalvageMapField,
    testing::Values(Field{"Magic", VLEN_H_MAGIC, 4, 1, "magic is 311, not 310"},
                    Field{"HighestPlusOne", VLEN_H_HIGHEST, 4, 1, "highest rebuilt from"},
                    Field{"HighestOne", VLEN_H_HIGHEST, 4, kSet | 1, "highest rebuilt from"},
                    Field{"FreeNumberHead", VLEN_H_FREE_NUMBER_HEAD, 4, kSet | 9999, ""},
                    Field{"FreeNumbers", VLEN_H_FREE_NUMBERS, 4, 1000, ""},
                    Field{"StoreEnd", VLEN_H_STORE_END, 4, kSet | 10, "store_end rebuilt from"},
                    Field{"HeapBytes", VLEN_H_HEAP_BYTES, 4, 77, ""},
                    Field{"Status", VLEN_H_STATUS, 2, kSet | 38, ""},
                    Field{"MinBlock", VLEN_H_MIN_BLOCK, 2, 1, "min_block, max_block, unit rebuilt"},
                    Field{"MaxBlock", VLEN_H_MAX_BLOCK, 2, 0x100, "min_block, max_block, unit"},
                    Field{"Unit", VLEN_H_UNIT, 2, 2, "min_block, max_block, unit rebuilt"},
                    Field{"MapBase", VLEN_H_MAP_BASE, 4, 6, "map_base rebuilt from"},
                    Field{"UserHeaderSize", VLEN_H_USER_HEADER_SIZE, 2, 0x100,
                          "user_header_size rebuilt"},
                    Field{"Serial", VLEN_H_SERIAL, 4, kSet | 0, ""}),
    [](const testing::TestParamInfo<Field> &p) { return std::string(p.param.name); });

class IsamtoolSalvageDataField : public IsamtoolSalvage,
                                 public testing::WithParamInterface<Field> {};

TEST_P(IsamtoolSalvageDataField, EveryRecordComesBackAndTheFieldIsNamed) {
  const Made made = make_parts(24, 45);
  damage("PARTS.dt", GetParam());
  const Outcome r = recover_expecting("parts", made.records, made.records);
  if (*GetParam().said != '\0') {
    EXPECT_NE(r.out.find(GetParam().said), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("rebuilt"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Header, IsamtoolSalvageDataField,
    testing::Values(
        Field{"Magic", FLEN_H_MAGIC, 4, 1, "magic is 311, not 310"},
        Field{"HeaderArea", FLEN_H_HEADER_AREA, 4, 250, "header_area, slots_used, slot_count"},
        // One flipped byte at offset 8, which an open refuses with code 144.
        Field{"SlotsUsed", FLEN_H_SLOTS_USED, 4, 0x40, "header_area, slots_used, slot_count"},
        Field{"EndOffset", FLEN_H_END_OFFSET, 4, 44, "end_offset rebuilt from the file's size"},
        Field{"UserHeaderSize", FLEN_H_USER_HEADER_SIZE, 2, 1, "user_header_size rebuilt"},
        Field{"Status", FLEN_H_STATUS, 2, kSet | 38, ""},
        Field{"SlotCount", FLEN_H_SLOT_COUNT, 2, 1, "header_area, slots_used, slot_count"},
        Field{"InUse", FLEN_H_IN_USE, 4, 3, ""}, Field{"FreeCount", FLEN_H_FREE_COUNT, 4, 5, ""},
        Field{"FreeHead", FLEN_H_FREE_HEAD, 4, kSet | 9999, ""},
        Field{"Kind", FLEN_H_KIND, 2, 1, "kind rebuilt: 6"},
        Field{"RecordLength", FLEN_H_RECORD_LENGTH, 2, 1, "record_length rebuilt from end_offset"},
        Field{"RecordLengthHalf", FLEN_H_RECORD_LENGTH, 2, -22, "record_length rebuilt"}),
    [](const testing::TestParamInfo<Field> &p) { return std::string(p.param.name); });

// ---- map lengths and blocks ----

// A record's block: where it lies, its map entry's length, its size word.
struct Block {
  uint32_t number, at, length, size;
};
Block block_of(uint32_t n) {
  const uint32_t at = peek("NOTES.mp", entry_at(n), 4);
  return {n, at, peek("NOTES.mp", entry_at(n) + 4, 2), peek("NOTES.st", at, 2)};
}

struct Length {
  const char *name;
  void (*apply)(const Block &b);  // the damage to the record's entry (and block)
  const char *said;
  bool back;  // its block is whole: it comes back, read by the block's own bytes
};

// A length that its block does not bear out is named; when the block itself
// is whole the record comes back under its own number, read by the block's
// bytes, and the line gives the rule its entry failed.
TEST_F(IsamtoolSalvage, MapLengthsMadeShorterOrLongerAreNamed) {
  const Length cases[] = {
      // Into another block size: the size word tells.
      {"ShorterByABlock",
       [](const Block &b) { poke("NOTES.mp", entry_at(b.number) + 4, b.length - 20, 2); },
       "the length is wrong", true},
      // Within its block: the record's tail lies where zeros should be.
      {"ShorterByOne",
       [](const Block &b) { poke("NOTES.mp", entry_at(b.number) + 4, b.length - 1, 2); },
       "where its padding should be zeros", true},
      {"LongerThanItsBlock",
       [](const Block &b) { poke("NOTES.mp", entry_at(b.number) + 4, b.size + 1, 2); },
       "more than its block of", true},
      // A smallest block of 10 user bytes behind zeros: only the keys (15
      // bytes) tell.
      {"ShorterThanItsKeys",
       [](const Block &b) {
         const uint32_t smallest = 40;
         for (uint32_t i = 16; i < smallest; ++i) poke("NOTES.st", b.at + i, 0, 1);
         poke("NOTES.st", b.at, smallest, 2);
         poke("NOTES.mp", entry_at(b.number) + 4, 16, 2);
       },
       "shorter than its keys need (15 bytes)", false},
  };
  for (const Length &c : cases) {
    SCOPED_TRACE(c.name);
    const Made made = make_notes(12, 46, false);
    // A record whose length can lose one byte and 20 and keep a block.
    Block target{};
    for (uint32_t n = 1; n <= 12 && target.number == 0; ++n) {
      const Block b = block_of(n);
      if (b.length > 80 && b.length % 20 != 1) target = b;
    }
    ASSERT_NE(target.number, 0u);
    c.apply(target);
    Records kept = made.records;
    kept.erase(target.number);
    Records back;
    if (c.back) back[target.number] = made.records.at(target.number);
    const Outcome r = recover_expecting("notes", made.records, kept, back);
    const std::string line = "record " + std::to_string(target.number) + ": ";
    if (c.back) {
      EXPECT_NE(r.out.find(line + "brought back from the block at store offset " +
                           std::to_string(target.at) +
                           ", which its map entry names though the entry failed a rule ("),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("its number is its own"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("12 records kept, 0 lost"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(line + "lost: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("11 records kept, 1 lost"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    for (const char *f : {"NOTES.mp", "NOTES.st", "NOTES.nx"}) std::remove(f);
  }
}

// Without an index to give its key a number, a whole block whose entry
// failed a rule takes that entry's number.
TEST_F(IsamtoolSalvage, AWholeBlockTakesTheNumberOfTheEntryThatNamesIt) {
  const Made made = make_notes(12, 46, false);
  const Block target = block_of(5);
  poke("NOTES.mp", entry_at(target.number) + 4, target.size + 1, 2);
  ASSERT_EQ(std::remove("NOTES.nx"), 0);
  Records kept = made.records;
  kept.erase(target.number);
  const Outcome r =
      recover_expecting("notes", made.records, kept, {{target.number, made.records.at(5)}});
  EXPECT_NE(r.out.find("record 5: brought back from the block at store offset " +
                       std::to_string(target.at) +
                       ", which its map entry names though the entry failed a rule (map entry "
                       "gives "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("its number is that entry's"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("12 records kept, 0 lost"), std::string::npos) << r.out;
}

TEST_F(IsamtoolSalvage, BlocksThatOverlapAreBothLostWhicheverLiesHigher) {
  const Made made = make_notes(30, 47, false);
  // A record's block is copied into the data of a record of a higher number,
  // and its entry made to name the copy: two sound blocks, one inside the
  // other, the one met first (the lower number) lying higher in the store.
  Block low{}, host{};
  for (uint32_t a = 1; a <= 30 && low.number == 0; ++a) {
    for (uint32_t h = a + 1; h <= 30; ++h) {
      const Block ba = block_of(a), bh = block_of(h);
      if (bh.length >= ba.size + 10) {
        low = ba;
        host = bh;
        break;
      }
    }
  }
  ASSERT_NE(low.number, 0u) << "no pair of records fits";
  const uint32_t copy = host.at + 8;
  const Bytes store = read_file("NOTES.st");
  Bytes changed = store;
  std::copy(store.begin() + low.at, store.begin() + low.at + low.size, changed.begin() + copy);
  write_file("NOTES.st", changed);
  poke("NOTES.mp", entry_at(low.number), copy, 4);
  Records kept = made.records;
  kept.erase(host.number);
  // The low record's own block, which no entry names now, comes back under
  // its own number, which the index gives its key.
  const Outcome r = recover_expecting("notes", made.records, kept);
  const std::string l = std::to_string(low.number), h = std::to_string(host.number);
  EXPECT_NE(r.out.find("record " + l +
                       ": brought back from a block that no map entry names (store "
                       "offset " +
                       std::to_string(low.at) + "); its number is its own"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("record " + h + ": lost: its block at store offset " +
                       std::to_string(host.at) + " overlaps record " + l + "'s"),
            std::string::npos)
      << r.out;
}

TEST_F(IsamtoolSalvage, TwoEntriesOnOneBlockGoToTheRecordAnIndexGivesItTo) {
  for (const bool index : {true, false}) {
    SCOPED_TRACE(index ? "with its index" : "without an index");
    const Made made = make_notes(12, 49, false);
    // Record 3's entry made a copy of record 7's: one block, one length.
    poke("NOTES.mp", entry_at(3), peek("NOTES.mp", entry_at(7), 4), 4);
    poke("NOTES.mp", entry_at(3) + 4, peek("NOTES.mp", entry_at(7) + 4, 2), 2);
    if (!index) std::remove("NOTES.nx");
    Records kept = made.records;
    kept.erase(3);
    if (!index) kept.erase(7);
    // Record 3's own block, which no entry names now, comes back: under its
    // own number when the index gives it its key.
    const Outcome r = recover_expecting("notes", made.records, kept, {{3, made.records.at(3)}});
    if (index) {
      EXPECT_NE(r.out.find("record 3: brought back from a block that no map entry names"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("12 records kept, 0 lost, 1 of the kept brought back"),
                std::string::npos)
          << r.out;
    } else {
      // Nothing tells whose the bytes are: neither is given the other's.
      EXPECT_NE(r.out.find("record 3: lost: its map entry names the block at store offset"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(", as record 7's does"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("record 7: lost: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(", as record 3's does"), std::string::npos) << r.out;
    }
    for (const char *f : {"NOTES.mp", "NOTES.st", "NOTES.nx"}) std::remove(f);
  }
}

// Map entries wiped, and the entry after them damaged so that it names a
// place inside one of their blocks (no block starts there): every block of
// the wiped entries is still found and brought back, the damaged entry's
// own one too. With the index each comes back under its own number, which
// the index gives its key; without it under new numbers, and the damaged
// entry's number is named lost, but counted once: its block is the one
// brought back whose bytes show its entry's length.
TEST_F(IsamtoolSalvage, AnEntryNamingAPlaceInsideABlockDoesNotHideTheBlocksAfterIt) {
  for (const bool index : {true, false}) {
    SCOPED_TRACE(index ? "with its index" : "without an index");
    const Made made = make_notes(60, 43, false);
    ASSERT_EQ(made.records.size(), 60u);
    const uint32_t inside = peek("NOTES.mp", entry_at(30), 4) + 4;
    for (uint32_t n = 20; n <= 40; ++n) {
      poke("NOTES.mp", entry_at(n), 0, 4);
      poke("NOTES.mp", entry_at(n) + 4, 0, 2);
    }
    poke("NOTES.mp", entry_at(41), inside, 4);
    if (!index) std::remove("NOTES.nx");
    Records kept, back;
    for (const auto &[address, s] : made.records) {
      (address >= 20 && address <= 41 ? back : kept)[address] = s;
    }
    const Outcome r = recover_expecting("notes", made.records, kept, back);
    EXPECT_NE(r.out.find("60 records kept, 0 lost, 22 of the kept brought back"), std::string::npos)
        << r.out;
    if (index) {
      EXPECT_EQ(r.out.find("lost: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("record 41: brought back from a block"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("record 41: lost: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("; its record is most likely the one brought back as record "),
                std::string::npos)
          << r.out;
    }
    for (const char *f : {"NOTES.mp", "NOTES.st", "NOTES.nx"}) std::remove(f);
  }
}

// Map entries 10..30 wiped, so their blocks are no entry's, and one of
// those blocks (X) damaged: the walk over them goes on past X and brings
// back all the others, and names the bytes it passes over. Record data that
// imitates a block header (a size word ending where the next block starts,
// a serial, a key) is not taken for a record when its serial is none, above
// every serial the database shows, or a kept record's; an image inside a
// whole block that follows the damage makes neither of the two a record.
TEST_F(IsamtoolSalvage, TheWalkOverBlocksNoEntryNamesGoesOnPastDamage) {
  struct Case {
    const char *name;
    int imitation;  // 0 none; else the serial rule it breaks (1 none, 2 too high, 3 taken)
    bool before;    // the damage is in the block before X, X whole with an image inside
  };
  const Case cases[] = {
      {"ZeroedSizeWord", 0, false},          {"ImageWithoutASerial", 1, false},
      {"ImageWithASerialTooHigh", 2, false}, {"ImageWithAKeptRecordsSerial", 3, false},
      {"ImageInsideAWholeBlock", 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Made made = make_notes(40, 50, false);
    std::remove("NOTES.nx");  // new numbers: the walk alone is judged
    // X: a block of at least 100 bytes among the wiped ones, not the first
    // or last of them.
    Block x{};
    for (uint32_t n = 12; n <= 28 && x.number == 0; ++n) {
      if (block_of(n).size >= 100) x = block_of(n);
    }
    ASSERT_NE(x.number, 0u);
    const Block w = block_of(x.number - 1);
    ASSERT_EQ(w.at + w.size, x.at);
    for (uint32_t n = 10; n <= 30; ++n) {
      poke("NOTES.mp", entry_at(n), 0, 4);
      poke("NOTES.mp", entry_at(n) + 4, 0, 2);
    }
    const Block damaged = c.before ? w : x;
    poke("NOTES.st", damaged.at, 0, 2);
    if (c.imitation != 0) {
      // 40 bytes (the smallest block) ending where X ends.
      const uint32_t at = x.at + x.size - 40;
      const uint32_t serial = c.imitation == 1   ? 0
                              : c.imitation == 2 ? 0x7FFFFFF0u
                              : c.imitation == 3 ? made.records.at(5).serial
                                                 : made.records.at(x.number).serial;
      poke("NOTES.st", at, 40, 2);
      poke("NOTES.st", at + 2, serial, 4);
      const std::string key = "N9999999";
      for (size_t i = 0; i < key.size(); ++i) poke("NOTES.st", at + 6 + i, key[i], 1);
      for (uint32_t i = 6 + 8; i < 40; ++i) poke("NOTES.st", at + i, 'q', 1);
    }
    Records kept, back;
    for (const auto &[address, s] : made.records) {
      if (address == damaged.number || (c.before && address == x.number)) continue;
      (address >= 10 && address <= 30 ? back : kept)[address] = s;
    }
    const Outcome r = recover_expecting("notes", made.records, kept, back);
    const uint32_t to = x.at + (c.before ? x.size : 0);
    const uint32_t from = damaged.at;
    EXPECT_NE(r.out.find("lost: store offsets " + std::to_string(from) + ".." +
                         std::to_string((c.before ? to : x.at + x.size) - 1) + " (" +
                         std::to_string((c.before ? to : x.at + x.size) - from) +
                         " bytes) hold no block that can be read: at least one record is lost "
                         "there"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::to_string(kept.size() + back.size()) + " records kept, 1 lost, " +
                         std::to_string(back.size()) + " of the kept brought back"),
              std::string::npos)
        << r.out;
    for (const char *f : {"NOTES.mp", "NOTES.st", "NOTES.nx"}) std::remove(f);
    if (HasFailure()) return;
  }
}

// A block no map entry names whose key the index gives to a number no map
// of this size and no count of such blocks could hold (its record pointer
// damaged) comes back under a new number.
TEST_F(IsamtoolSalvage, ANumberFromTheIndexPastWhatTheFilesCouldHoldIsNotTaken) {
  const Made made = make_notes(30, 51, false);
  poke("NOTES.mp", entry_at(5), 0, 4);
  poke("NOTES.mp", entry_at(5) + 4, 0, 2);
  // Record 5's entry in its leaf: the 8-byte key, the child, the pointer.
  const Bytes nx = read_file("NOTES.nx");
  const Bytes &user = made.records.at(5).user;
  const auto at = std::search(nx.begin(), nx.end(), user.begin(), user.begin() + 8);
  ASSERT_NE(at, nx.end());
  const auto key_at = static_cast<uint32_t>(at - nx.begin());
  ASSERT_EQ(peek("NOTES.nx", key_at + 12, 4), 5u);
  poke("NOTES.nx", key_at + 12, 0x7FFFFFF0, 4);
  Records kept = made.records;
  kept.erase(5);
  const Outcome r = recover_expecting("notes", made.records, kept, {{5, made.records.at(5)}});
  EXPECT_NE(r.out.find("record 31: brought back from a block that no map entry names (store "
                       "offset "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("its number is new"), std::string::npos) << r.out;
}

// As above without the index, but a second block brought back shows the
// damaged entry's length too: nothing tells which one is its record, so
// its number stays counted lost.
TEST_F(IsamtoolSalvage, ADamagedEntryIsCountedLostWhenTwoBlocksShowItsLength) {
  const Made made = make_notes(60, 43, false);
  const uint32_t inside = peek("NOTES.mp", entry_at(30), 4) + 4;
  const uint32_t length = peek("NOTES.mp", entry_at(41) + 4, 2);
  // A wiped record whose block can be cut to that length.
  uint32_t twin = 0;
  for (uint32_t n = 20; n <= 40 && twin == 0; ++n) {
    if (n != 30 && block_of(n).size >= length && block_of(n).length != length) twin = n;
  }
  ASSERT_NE(twin, 0u);
  const Block t = block_of(twin);
  for (uint32_t i = length; i < t.size; ++i) poke("NOTES.st", t.at + i, 0, 1);
  poke("NOTES.st", t.at + length - 1, 'x', 1);
  for (uint32_t n = 20; n <= 40; ++n) {
    poke("NOTES.mp", entry_at(n), 0, 4);
    poke("NOTES.mp", entry_at(n) + 4, 0, 2);
  }
  poke("NOTES.mp", entry_at(41), inside, 4);
  std::remove("NOTES.nx");
  const Outcome r = tool({"recover", "notes", "--into", "saved"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("60 records kept, 1 lost, 22 of the kept brought back"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("record 41: lost: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("most likely"), std::string::npos) << r.out;
  EXPECT_EQ(tool({"check", "saved"}).status, 0);
}

// A copy of a record's block that no map entry names, left over at the
// store's end: when the record is kept from its entry, the index gives the
// copy's key to it, so the copy comes back under a new number (and its key
// clashes); when the record's entry is wiped too, its own block (the first
// in the store) takes its number and the copy again gets a new one.
TEST_F(IsamtoolSalvage, ABlockWhoseKeyTheIndexGivesToANumberTakenGetsANewNumber) {
  for (const bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "its entry wiped" : "its entry whole");
    const Made made = make_notes(30, 52, false);
    const Block b = block_of(7);
    Bytes store = read_file("NOTES.st");
    const Bytes copy(store.begin() + b.at, store.begin() + b.at + b.size);
    store.insert(store.end(), copy.begin(), copy.end());
    write_file("NOTES.st", store);
    if (wiped) {
      poke("NOTES.mp", entry_at(7), 0, 4);
      poke("NOTES.mp", entry_at(7) + 4, 0, 2);
    }
    const Outcome r = tool({"recover", "notes", "--into", "saved"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("record 31: not kept: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("record 7: brought back") != std::string::npos, wiped) << r.out;
    const Records got = dumped_records("saved");
    EXPECT_EQ(got.size(), 30u);
    ASSERT_EQ(got.count(7), 1u);
    EXPECT_EQ(got.at(7).user, made.records.at(7).user);
    EXPECT_EQ(got.at(7).serial, made.records.at(7).serial);
    EXPECT_EQ(tool({"check", "saved"}).status, 0);
    remove_saved();
    std::remove("saved.clash.json");
    for (const char *f : {"NOTES.mp", "NOTES.st", "NOTES.nx"}) std::remove(f);
  }
}

// A block no map entry names that is too short for the keys once its
// length is read from its bytes (its bytes from the 11th on made zeros)
// stays lost, named under the new number it would have had.
TEST_F(IsamtoolSalvage, ABlockNoEntryNamesThatBreaksARuleStaysLostAndNamed) {
  const Made made = make_notes(30, 44, false);
  const uint32_t at = peek("NOTES.mp", entry_at(5), 4);
  const uint32_t size = peek("NOTES.st", at, 2);
  poke("NOTES.mp", entry_at(5), 0, 4);
  poke("NOTES.mp", entry_at(5) + 4, 0, 2);
  for (uint32_t i = 2 + 4 + 10; i < size; ++i) poke("NOTES.st", at + i, 0, 1);
  Records kept = made.records;
  kept.erase(5);
  const Outcome r = recover_expecting("notes", made.records, kept);
  EXPECT_NE(r.out.find("record 31: lost: the block at store offset " + std::to_string(at) +
                       ", which no map entry names, holds a record of "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("shorter than its keys need (15 bytes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("29 records kept, 1 lost"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("brought back"), std::string::npos) << r.out;
}

TEST_F(IsamtoolSalvage, AUnitOfZerosIsNoRecord) {
  const Made made = make_parts(10, 48, false);
  for (uint32_t i = 0; i < kPartsUnit; ++i)
    poke("PARTS.dt", kPartsFirst + 3 * kPartsUnit + i, 0, 1);
  Records kept = made.records;
  kept.erase(4);
  const Outcome r = tool({"recover", "parts", "--into", "saved"});
  // The header counts ten records in use and the file bears it out: the
  // record that stood there is lost, and said to be.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("9 records kept, 1 lost"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record 4: lost: the unit holds only zeros"), std::string::npos) << r.out;
  EXPECT_EQ(dumped_records("saved").count(4), 0u);
  EXPECT_EQ(dumped_records("saved").size(), 9u);
}

TEST_F(IsamtoolSalvage, AnExistingClashFileIsReplacedOnlyWithForce) {
  make_parts(20, 12, false);
  // Record 7 takes record 3's unique key.
  for (uint32_t i = 0; i < 10; ++i) {
    poke("PARTS.dt", kPartsFirst + 6 * kPartsUnit + 4 + i,
         peek("PARTS.dt", kPartsFirst + 2 * kPartsUnit + 4 + i, 1), 1);
  }
  write_file("saved.clash.json", Bytes{'k', 'e', 'e', 'p'});
  const auto before = snapshot();
  const Outcome r = tool({"recover", "parts", "--into", "saved"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("saved.clash.json exists already"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(), before);
  const Outcome forced = tool({"recover", "parts", "--into", "saved", "--force"});
  EXPECT_EQ(forced.status, 1) << forced.out << forced.err;
  EXPECT_NE(read_file("saved.clash.json"), (Bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace
}  // namespace isamtool_test
