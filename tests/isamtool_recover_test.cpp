// isamtool recover: a sound database again from the records the data file
// still holds, whatever happened to the indexes; records it cannot read are
// named, records whose keys clash are set aside, and nothing is changed
// when it cannot go ahead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "platform/platform.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace isamtool_test {
namespace {

using Json = nlohmann::json;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

// Runs recover on databases whose contents are known. Most tests make one with make_notes
// (variable records) or make_parts (fixed), damage its files at chosen offsets, run the command,
// then compare the result with the Made records through records_of and expect_same and have
// expect_sound run the checker. Exit status 0 means every record was kept, 1 that some were lost
// or set aside, and 2 that recover gave up.
class IsamtoolRecover : public testsupport::InTempDir {};

// Takes two digits for each byte: 6162 gives 0x61, 0x62. An odd last digit is dropped, an empty
// string gives no bytes, and a pair that starts with a character that is not hex makes std::stoi
// throw.
Bytes from_hex(const std::string &hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The records of a database by address, as `dump --by-address` gives them.
std::map<uint32_t, Stored> records_of(const std::string &name) {
  const Outcome r = tool({"dump", name, "--by-address", "-f", "json"});
  // A failed dump does not stop the parsing; with no output the loops end at once and the map
  // comes back empty.
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint32_t, Stored> out;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the definition
  while (std::getline(in, line)) {
    const Json j = Json::parse(line);
    Stored s{j["address"], j["serial"], from_hex(j["hex"])};
    out[s.address] = s;
  }
  return out;
}

void expect_same(const std::map<uint32_t, Stored> &want, const std::map<uint32_t, Stored> &got) {
  // The loop below walks only the wanted records, so this size check is what catches extra ones in
  // the result.
  EXPECT_EQ(got.size(), want.size());
  for (const auto &[address, s] : want) {
    auto it = got.find(address);
    if (it == got.end()) {
      ADD_FAILURE() << "record " << address << " is missing";
      continue;
    }
    EXPECT_EQ(it->second.serial, s.serial) << "record " << address;
    EXPECT_EQ(it->second.user, s.user) << "record " << address;
  }
}

// Gives the verdict without the checker's output; expect_sound is the one to use where a failure
// should show what the checker found.
bool database_passes(const std::string &name) {
  return tool({"check", name}).status == 0;
}

void expect_sound(const std::string &name) {
  const Outcome check = tool({"check", name});
  EXPECT_EQ(check.status, 0) << check.out;
}

struct IndexDamage {
  const char *what;
  std::function<void(const std::string &nx)> apply;
};

// Index damage of the kinds the checker and the index module know, each
// enough to make records unreachable by key or the database refuse to open.
const std::vector<IndexDamage> &index_damages() {
  // Offsets are in the index file: each index has a header slot of FLEN_SLOT_SIZE bytes, and
  // slot_of(nx, 0).root is where the first index's root node starts. In that node byte 0 is the
  // entry count, the first child is at 1 and the first key at 5. An entry count of 0x80 reads as
  // -128 in a signed byte.
  static const std::vector<IndexDamage> damages = {
      {"root lost", [](const std::string &nx) { poke(nx, FLEN_H_ROOT, 0, 4); }},
      {"key count off by one",
       [](const std::string &nx) {
         poke(nx, FLEN_H_KEY_COUNT, peek(nx, FLEN_H_KEY_COUNT, 4) + 1, 4);
       }},
      {"negative entry count in the root",
       [](const std::string &nx) { poke(nx, slot_of(nx, 0).root, 0x80, 1); }},
      {"root's first child is the root",
       [](const std::string &nx) {
         // A walk that follows the first child comes back to the same node, so it would never
         // reach a leaf unless something bounds it.
         const uint32_t root = slot_of(nx, 0).root;
         poke(nx, root + 1, root, 4);
       }},
      {"first key of the root out of order",
       [](const std::string &nx) { poke(nx, slot_of(nx, 0).root + 5, 0xFF, 1); }},
      {"second index's root lost",
       [](const std::string &nx) { poke(nx, FLEN_SLOT_SIZE + FLEN_H_ROOT, 0, 4); }},
      {"index file cut after its header area",
       [](const std::string &nx) {
         Bytes b = read_file(nx);
         // Ten slots are kept, so the headers remain while the nodes they point to are gone.
         b.resize(10 * FLEN_SLOT_SIZE);
         write_file(nx, b);
       }},
      {"index file missing", [](const std::string &nx) { ::unlink(nx.c_str()); }},
  };
  return damages;
}

TEST_F(IsamtoolRecover, RebuildsDamagedIndexesKeepingNumbersAndSerials) {
  struct Kind {
    const char *name;
    std::function<Made()> make;
    // The index file must be last, because the test damages files.back().
    std::vector<std::string> files;
  };
  const Kind kinds[] = {
      {"notes", [] { return make_notes(90, 7); }, {"NOTES.mp", "NOTES.st", "NOTES.nx"}},
      {"parts", [] { return make_parts(90, 8); }, {"PARTS.dt", "PARTS.nx"}},
  };
  for (const Kind &kind : kinds) {
    for (const IndexDamage &damage : index_damages()) {
      SCOPED_TRACE(std::string(kind.name) + ": " + damage.what);
      // Each round starts from nothing. The backups of the round before must go too, as recover
      // refuses to run without --force while any are there.
      for (const std::string &f : kind.files) ::unlink(f.c_str());
      for (const std::string &f : kind.files) ::unlink((f + ".bak").c_str());
      const Made made = kind.make();
      damage.apply(on_disk(kind.files.back()));
      std::map<std::string, Bytes> damaged;
      for (const std::string &f : kind.files) {
        // One kind of damage removes the index file, so there may be no index to compare with a
        // backup.
        if (file_exists(f)) damaged[f] = read_file(f);
      }

      const Outcome r = tool({"recover", kind.name});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(std::to_string(made.records.size()) + " records kept, 0 lost"),
                std::string::npos)
          << r.out;
      expect_sound(kind.name);
      expect_same(made.records, records_of(kind.name));
      // The originals, byte for byte, beside it.
      for (const auto &[f, bytes] : damaged) EXPECT_EQ(read_file(f + ".bak"), bytes) << f;
    }
  }
}

TEST_F(IsamtoolRecover, ADatabaseLeftUncleanIsWritableAgain) {
  const Made made = make_notes(40, 9);
  // Both the map and the index are marked as changed, the state of a database that was not closed
  // properly; the records themselves are intact.
  poke("NOTES.mp", VLEN_H_STATUS, VLEN_STATUS_CHANGED, 2);
  poke("NOTES.nx", FLEN_H_STATUS, FLEN_STATUS_CHANGED, 2);
  const Outcome r = tool({"recover", "notes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_same(made.records, records_of("notes"));
  IsamDb *db = isam_open("NOTES", 0x4001);
  ASSERT_NE(db, nullptr) << isam_error_text();
  EXPECT_EQ(vlen_mode(db->var_file) & VLEN_MODE_READ_ONLY, 0);
  void *buffer = isam_alloc_record(db, 0);
  std::memset(buffer, 'q', 30);
  EXPECT_EQ(isam_add_var(db, buffer, 30), 30) << isam_error_text();
  isam_free_record(buffer);
  // The close has to come before the dump below, which reads the database through its files.
  EXPECT_EQ(isam_close(db), 0);
  // Serials go on above every serial the old database gave out.
  uint32_t highest = 0;
  for (const auto &[address, s] : made.records) highest = std::max(highest, s.serial);
  const auto now = records_of("notes");
  ASSERT_EQ(now.size(), made.records.size() + 1);
  for (const auto &[address, s] : now) {
    // The new record is the one whose number the old database did not have. With the size check
    // above, exactly one such record exists if all the old ones are still there.
    if (made.records.count(address) == 0) {
      EXPECT_GT(s.serial, highest);
    }
  }
  expect_sound("notes");
}

TEST_F(IsamtoolRecover, RecordsDamagedInTheStoreAreNamedAndTheRestKept) {
  Made made = make_notes(60, 10, false);
  const uint32_t base = peek("NOTES.mp", VLEN_H_MAP_BASE, 4);
  auto entry = [&](uint32_t n) { return base + 6 * (n - 1); };
  // Record 5 names a block past the store's end, record 9's block has a
  // size word no block of this store has, record 12's block is a freed one,
  // record 21 names record 20's block (the unique index gives the block's
  // key to record 20, which keeps it), and record 30's length is 1.
  poke("NOTES.mp", entry(5), 0x7FFFFFF0, 4);
  const uint32_t block9 = peek("NOTES.mp", entry(9), 4);
  poke("NOTES.st", block9, 3, 2);
  const uint32_t block12 = peek("NOTES.mp", entry(12), 4);
  const uint8_t mark[] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
  for (size_t i = 0; i < sizeof mark; ++i) poke("NOTES.st", block12 + 2 + i, mark[i], 1);
  poke("NOTES.mp", entry(21), peek("NOTES.mp", entry(20), 4), 4);
  poke("NOTES.mp", entry(21) + 4, peek("NOTES.mp", entry(20) + 4, 2), 2);
  poke("NOTES.mp", entry(30) + 4, 1, 2);  // a length below the length word itself

  const Outcome r = tool({"recover", "notes", "--into", "saved"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char *said :
       {"record 9: lost: the block at store offset", "record 12: lost: the block at store offset",
        "record 30: lost: map entry gives a length of 1, too short for the serial"}) {
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("not a block size"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is a freed block"), std::string::npos) << r.out;
  // Record 5's block (its entry names no place in the store) and record
  // 21's (its entry names 20's, which the index gives to record 20) are no
  // entry's now: the index gives their keys to 5 and 21, so they come back
  // under their own numbers, kept and not lost.
  EXPECT_NE(r.out.find("57 records kept, 3 lost, 2 of the kept brought back"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("store offsets"), std::string::npos) << r.out;
  expect_sound("saved");
  auto got = records_of("saved");
  for (const auto &[now, was] : {std::pair(5u, 5u), std::pair(21u, 21u)}) {
    EXPECT_NE(r.out.find("record " + std::to_string(now) +
                         ": brought back from a block that no map entry names (store offset "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("its number is its own, which index 0 (NOTES.nx) gives its key"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(got.count(now), 1u) << now;
    EXPECT_EQ(got[now].serial, made.records[was].serial) << now;
    EXPECT_EQ(got[now].user, made.records[was].user) << now;
    got.erase(now);
  }
  for (uint32_t lost : {5u, 9u, 12u, 21u, 30u}) made.records.erase(lost);
  expect_same(made.records, got);
}

TEST_F(IsamtoolRecover, AFixedDataFileCutShortLosesOnlyTheRecordsCut) {
  Made made = make_parts(30, 11, false);
  Bytes dt = read_file("PARTS.dt");
  // A fixed record takes 44 bytes in the file, 4 ahead of its 40 bytes of data. Cutting 54 bytes
  // removes all of record 30 and the last 10 bytes of record 29, so 28 is the last whole one.
  dt.resize(dt.size() - 44 - 10);  // the last record and part of the one before
  write_file("PARTS.dt", dt);
  const Outcome r = tool({"recover", "parts"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("record 29: lost: records 29..30 lie past the data file's end"),
            std::string::npos)
      << r.out;
  made.records.erase(29);
  made.records.erase(30);
  expect_same(made.records, records_of("parts"));
  expect_sound("parts");
}

TEST_F(IsamtoolRecover, KeysClashingInAUniqueIndexGoToTheClashFile) {
  Made made = make_parts(20, 12, false);
  // Record 7 takes record 3's unique key: the first one met is kept.
  const uint32_t at = 250 + 1024;
  // Record n starts at at + (n - 1) * 44, and its data 4 bytes later. With at being 1274, the ten
  // key bytes are copied from 1366 in record 3 to 1542 in record 7.
  for (uint32_t i = 0; i < 10; ++i) {
    poke("PARTS.dt", at + 6 * 44 + 4 + i, peek("PARTS.dt", at + 2 * 44 + 4 + i, 1), 1);
  }
  const Bytes dt = read_file("PARTS.dt");
  // Taken after the key was changed and before recover replaces the file, so these are the 40
  // bytes the clash file has to hold.
  const Bytes record7(dt.begin() + at + 6 * 44 + 4, dt.begin() + at + 7 * 44);
  const Outcome r = tool({"recover", "parts"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("record 7: not kept: a key value is already held"), std::string::npos)
      << r.out;
  // A clashing record is counted apart from the lost ones, since its bytes survive, but it still
  // makes the exit status 1.
  EXPECT_NE(r.out.find("19 records kept, 0 lost, 1 in parts.clash.json"), std::string::npos)
      << r.out;
  made.records.erase(7);
  expect_same(made.records, records_of("parts"));
  expect_sound("parts");
  // The side file loads as any dump does.
  const Outcome load = tool({"load", "clashed", "--from", "parts.clash.json"});
  ASSERT_EQ(load.status, 0) << load.err;
  const auto clashed = records_of("clashed");
  ASSERT_EQ(clashed.size(), 1u);
  // The side file carries the record's number, so the record loads as 7 although it is alone in
  // its database.
  EXPECT_EQ(clashed.begin()->first, 7u);
  EXPECT_EQ(clashed.begin()->second.user, record7);
}

TEST_F(IsamtoolRecover, RefusesAndChangesNothingWhenItCannotGoAhead) {
  make_notes(20, 13);
  write_file("NOTES.st.bak", Bytes{1, 2, 3});
  struct Refusal {
    std::vector<std::string> args;
    const char *said;
  };
  // This database exists only to be in the way of --into parts.
  make_parts(5, 14, false);
  const Refusal refusals[] = {
      {{"recover", "notes"}, "backups exist already"},
      {{"recover", "notes", "--into", "parts"}, "parts exists already"},
      {{"recover", "nothing"}, "no database nothing"},
      {{"recover"}, "name is required"},
  };
  for (const Refusal &f : refusals) {
    const auto before = snapshot();
    const Outcome r = tool(f.args);
    EXPECT_EQ(r.status, 2) << f.said;
    EXPECT_NE(r.err.find(f.said), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(), before) << f.said;
  }
  // A temporary set left by an interrupted run is not taken for ours.
  ::unlink("NOTES.st.bak");
  write_file("NOTES~.nx", Bytes{9});
  const auto before = snapshot();
  const Outcome left = tool({"recover", "notes"});
  EXPECT_EQ(left.status, 2);
  EXPECT_NE(left.err.find("notes~ exists"), std::string::npos) << left.err;
  EXPECT_EQ(snapshot(), before);
  // --force replaces what is in the way.
  write_file("NOTES.st.bak", Bytes{1, 2, 3});
  // Read before the forced run, to prove that the backup afterwards is the real store and not the
  // three bytes planted above.
  const Bytes store = read_file("NOTES.st");
  const Outcome forced = tool({"recover", "notes", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_file("NOTES.st.bak"), store);
  EXPECT_FALSE(file_exists("NOTES~.nx"));
}

// A block the index files cannot rebuild either (there are none).
TEST_F(IsamtoolRecover, ADefinitionBlockThatCannotBeRebuiltStopsItBeforeAnyChange) {
  make_notes(10, 15);
  poke("NOTES.st", 6, 0, 2);  // key count 0
  ASSERT_EQ(std::remove("NOTES.nx"), 0);
  const auto before = snapshot();
  const Outcome r = tool({"recover", "notes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the definition block (the block read: the definition block gives 0 keys"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cannot be rebuilt: notes.nx is missing"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(IsamtoolRecover, AFailedRenameLeavesTheOriginalsInPlace) {
  make_notes(30, 25);
  const std::map<std::string, Bytes> originals = snapshot();
  // Three originals move aside, then three new files take their names.
  for (uint32_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE("rename " + std::to_string(nth) + " fails");
    // Failures 1 to 3 hit the moves of the originals and 4 to 6 the moves of the new files. With
    // the fifth failing, three originals are already aside and one new file is in place, and all
    // of that has to be undone.
    plat_fault_on(PLAT_OP_RENAME, nth, PLAT_FAULT_ERROR);
    // A failed round leaves notes~ behind, which would make the next round refuse without --force.
    const Outcome r = tool({"recover", "notes", "--force"});
    // Cleared at once, so that the fault cannot reach the checks below.
    plat_fault_clear();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the recovered database is left as notes~"), std::string::npos) << r.err;
    // Not const, because now[f] is used for the lookup: a missing original gives empty bytes and
    // shows up as a mismatch.
    auto now = snapshot();
    for (const auto &[f, bytes] : originals) EXPECT_EQ(now[f], bytes) << f;
    EXPECT_FALSE(file_exists("NOTES.mp.bak"));
    EXPECT_TRUE(database_passes("notes~"));
  }
}

TEST_F(IsamtoolRecover, AKeyAddedLaterComesBackInTheMainIndexFile) {
  const Made made = make_notes(40, 26);
  IsamDb *db = isam_open("NOTES", 0x4001);
  ASSERT_NE(db, nullptr);
  static const int16_t kAdded[] = {12, 4, 0x85, -1};
  ASSERT_EQ(isam_add_key(db, kAdded, 0, nullptr), 0) << isam_error_text();
  ASSERT_EQ(isam_close(db), 0);
  // Makes sure the added key really has an index file of its own; without one the checks below
  // would prove nothing.
  ASSERT_TRUE(file_exists("NOTES.nx$"));
  const Outcome r = tool({"recover", "notes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(file_exists("NOTES.nx$"));
  EXPECT_TRUE(file_exists("NOTES.nx$.bak"));
  expect_sound("notes");
  expect_same(made.records, records_of("notes"));
  const Outcome info = tool({"info", "notes"});
  // The three keys the database was made with and the added one.
  EXPECT_NE(info.out.find("4 of 10 defined"), std::string::npos) << info.out;
}

// Files damaged at random spots: recover never crashes, changes nothing but
// the names it writes, and what it writes passes the check.
void damage_sweep(const std::string &name, const std::vector<std::string> &files, unsigned seed) {
  std::map<std::string, Bytes> pristine;
  for (const std::string &f : files) pristine[f] = read_file(f);
  // A fixed seed repeats the same damage on each run, so a round number in a failure is enough to
  // find it again.
  std::mt19937 rng(seed);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All files are restored first, so damage does not build up from round to round.
    for (const auto &[f, bytes] : pristine) write_file(f, bytes);
    const std::string &victim = files[rng() % files.size()];
    Bytes b = pristine[victim];
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The value XORed in is 1 to 255, never 0, so each hit changes its byte, though two hits on
    // one spot can cancel out.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // About one round in eight also cuts the file short, possibly to nothing.
    if (rng() % 8 == 0) b.resize(rng() % b.size());
    write_file(victim, b);
    // Taken after the damage, so the damaged files themselves must come through unchanged.
    const auto before = snapshot();
    const Outcome r = tool({"recover", name, "--into", "out"});
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status;
    auto after = snapshot();
    std::set<std::string> written;
    for (const auto &[f, bytes] : after) {
      if (before.count(f) == 0) written.insert(f);
    }
    for (const auto &[f, bytes] : before) EXPECT_EQ(after[f], bytes) << f << " changed";
    for (const std::string &f : written) {
      // Names must start with out and a dot, so a leftover temporary out~ file fails here as well.
      EXPECT_TRUE(f.rfind("out.", 0) == 0) << f << " written\n" << r.out << r.err;
    }
    if (r.status == 2) {
      EXPECT_TRUE(written.empty()) << r.err;
    } else {
      expect_sound("out");
    }
    // Without this the next round would find out already there and be refused instead of doing any
    // work.
    for (const std::string &f : written) ::unlink(f.c_str());
    // HasFailure also sees EXPECT failures, so the sweep ends at the first bad round and its
    // report is not buried under later ones.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(IsamtoolRecover, FilesDamagedAtRandomGiveASoundDatabaseOrNone) {
  make_notes(120, 16);
  damage_sweep("notes", {"NOTES.mp", "NOTES.st", "NOTES.nx"}, 17);
  make_parts(120, 18);
  damage_sweep("parts", {"PARTS.dt", "PARTS.nx"}, 19);
}

}  // namespace
}  // namespace isamtool_test
