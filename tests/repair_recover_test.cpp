// Recover and the building of a database through the C interface: what
// each record became, progress, backups and notes by their callbacks; the
// refusals that leave everything as it was; the builder record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using isamtool_test::Made;
using isamtool_test::make_notes;
using isamtool_test::make_parts;
using isamtool_test::peek;
using isamtool_test::poke;
using isamtool_test::snapshot;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::read_text;
using testsupport::write_file;

struct Told {
  int16_t outcome;
  uint32_t number, serial;
  std::string reason;
};

struct Recovered {
  int16_t got = -2;
  RepairRecoverResult result{};
  std::vector<Told> records;
  std::vector<std::string> notes, backups;
  std::map<int16_t, std::pair<uint64_t, uint64_t>> progress;  // phase: last done, total
  bool progress_backwards = false;
  std::string message;

  size_t count(int16_t outcome) const {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                             [&](const Told &t) { return t.outcome == outcome; }));
  }
};

void on_record(void *c, const RepairRecord *r) {
  static_cast<Recovered *>(c)->records.push_back({r->outcome, r->number, r->serial, r->reason});
}
void on_progress(void *c, int16_t phase, uint64_t done, uint64_t total) {
  auto &run = *static_cast<Recovered *>(c);
  auto &last = run.progress[phase];
  if (done < last.first) run.progress_backwards = true;
  last = {done, total};
}
void on_note(void *c, const char *text) {
  static_cast<Recovered *>(c)->notes.emplace_back(text);
}
void on_note_vector(void *c, const char *text) {
  static_cast<std::vector<std::string> *>(c)->emplace_back(text);
}
void on_backup(void *c, const char *name) {
  static_cast<Recovered *>(c)->backups.emplace_back(name);
}

Recovered recover(const std::string &name, const char *into = nullptr, bool force = false,
                  bool write_through = false) {
  Recovered run;
  char message[1024] = "";
  RepairRecoverOptions o{};
  o.size = sizeof o;
  o.force = force ? 1 : 0;
  o.write_through = write_through ? 1 : 0;
  o.into = into;
  o.on_record = on_record;
  o.on_progress = on_progress;
  o.on_note = on_note;
  o.on_backup = on_backup;
  o.context = &run;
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

// The records of a database by number: serial and user bytes, read through
// the database layer.
std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> records_of(const std::string &name) {
  std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> out;
  IsamDb *db = isam_open(name.c_str(), ISAM_MODE_STANDARD);
  EXPECT_NE(db, nullptr) << isam_error_text();
  if (db == nullptr) return out;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0x7FFF));
  int32_t got = isam_first(db, buffer);
  for (int n = 0; got > 0 && n < 100000; ++n) {
    if (!out.empty() && isam_status(db) == ISAM_AT_END) break;
    const auto address = static_cast<uint32_t>(isam_position(db));
    out[address] = {isam::get_u32(buffer - ISAM_SERIAL_SIZE),
                    std::vector<uint8_t>(buffer, buffer + got)};
    got = isam_next(db, buffer);
  }
  isam_free_record(buffer);
  EXPECT_EQ(isam_close(db), 0);
  return out;
}

class RepairRecover : public testsupport::InTempDir {};

TEST_F(RepairRecover, IntoANewNameEveryRecordIsToldAndTheOriginalStaysAsItWas) {
  const Made made = make_notes(150, 21);
  // An index zeroed past its header: the data file alone still holds all.
  std::vector<uint8_t> nx = read_file("NOTES.nx");
  std::fill(nx.begin() + 3000, nx.end(), 0);
  write_file("NOTES.nx", nx);
  ASSERT_EQ(verdict("NOTES"), REPAIR_DAMAGED);
  const auto before = snapshot();

  const Recovered run = recover("NOTES", "SAVED");
  ASSERT_EQ(run.got, 0) << run.message;
  EXPECT_EQ(snapshot().size(), before.size() + 3);
  for (const auto &[file, bytes] : before) EXPECT_EQ(read_file(file), bytes) << file;
  EXPECT_EQ(run.result.kept, made.records.size());
  EXPECT_EQ(run.result.lost, 0u);
  EXPECT_EQ(run.result.clashes, 0u);
  EXPECT_STREQ(run.result.name, "NOTES");
  EXPECT_STREQ(run.result.target, "SAVED");
  EXPECT_STREQ(run.result.clash_file, "SAVED.clash.json");
  EXPECT_TRUE(run.backups.empty());
  // Every record told once, as kept, under its number and serial.
  ASSERT_EQ(run.count(REPAIR_KEPT), made.records.size());
  for (const Told &t : run.records) {
    const auto it = made.records.find(t.number);
    ASSERT_NE(it, made.records.end()) << t.number;
    EXPECT_EQ(t.serial, it->second.serial) << t.number;
    EXPECT_EQ(t.reason, "");
  }
  // Progress: reading the numbers, then writing the records, each to its end.
  ASSERT_EQ(run.progress.count(REPAIR_PHASE_READING), 1u);
  ASSERT_EQ(run.progress.count(REPAIR_PHASE_WRITING), 1u);
  EXPECT_FALSE(run.progress_backwards);
  const auto [read, slots] = run.progress.at(REPAIR_PHASE_READING);
  EXPECT_EQ(read, slots);
  EXPECT_GE(slots, made.records.size());
  EXPECT_EQ(run.progress.at(REPAIR_PHASE_WRITING),
            std::make_pair(uint64_t{made.records.size()}, uint64_t{made.records.size()}));

  EXPECT_EQ(verdict("SAVED"), REPAIR_SOUND);
  const auto back = records_of("SAVED");
  ASSERT_EQ(back.size(), made.records.size());
  for (const auto &[number, r] : made.records) {
    ASSERT_EQ(back.count(number), 1u) << number;
    EXPECT_EQ(back.at(number).first, r.serial) << number;
    EXPECT_EQ(back.at(number).second, r.user) << number;
  }
}

// The bulk build changes only when the bytes go down: the same damaged
// database recovered with it and without it gives the same files, with
// numbers passed over (the deleted records') and a clash on the way, and
// enough records for splits in every index.
TEST_F(RepairRecover, TheBulkBuildMakesTheFilesTheWriteThroughBuildMakes) {
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string name = fixed ? "PARTS" : "NOTES";
    const Made made = fixed ? make_parts(3000, 31) : make_notes(3000, 32);
    // The second record's unique key made the first's: a clash.
    const std::string data = fixed ? "PARTS.dt" : "NOTES.st";
    std::vector<uint8_t> bytes = read_file(data);
    const std::vector<uint8_t> &one = made.records.begin()->second.user;
    const std::vector<uint8_t> &two = std::next(made.records.begin())->second.user;
    const auto at = std::search(bytes.begin(), bytes.end(), two.begin(), two.end());
    ASSERT_NE(at, bytes.end());
    std::copy(one.begin(), one.begin() + 10, at);
    write_file(data, bytes);
    std::vector<uint8_t> nx = read_file(name + ".nx");
    std::fill(nx.begin() + 3000, nx.end(), 0);
    write_file(name + ".nx", nx);

    const std::string into_bulk = name + "B", into_plain = name + "W";
    const Recovered bulk = recover(name, into_bulk.c_str());
    const Recovered plain = recover(name, into_plain.c_str(), false, true);
    ASSERT_EQ(bulk.got, 1) << bulk.message;
    ASSERT_EQ(plain.got, 1) << plain.message;
    EXPECT_EQ(bulk.result.clashes, 1u);
    EXPECT_EQ(bulk.result.kept, plain.result.kept);
    EXPECT_EQ(bulk.result.lost, plain.result.lost);
    EXPECT_EQ(verdict(into_bulk), REPAIR_SOUND);
    for (const char *ext : {".dt", ".mp", ".st", ".nx", ".nx$", ".clash.json"}) {
      const std::string b = into_bulk + ext, w = into_plain + ext;
      ASSERT_EQ(file_exists(b), file_exists(w)) << ext;
      if (file_exists(b)) {
        EXPECT_TRUE(read_file(b) == read_file(w)) << ext;
      }
    }
  }
}

TEST_F(RepairRecover, InPlaceTheOriginalsBecomeBackupsAndAreNamed) {
  const Made made = make_parts(90, 22);
  poke("PARTS.nx", FLEN_H_KEY_COUNT, 3, 4);
  const std::vector<uint8_t> dt = read_file("PARTS.dt");
  const Recovered run = recover("PARTS");
  ASSERT_EQ(run.got, 0) << run.message;
  EXPECT_EQ(run.result.kept, made.records.size());
  EXPECT_STREQ(run.result.target, "PARTS");
  EXPECT_EQ(run.backups, (std::vector<std::string>{"PARTS.dt.bak", "PARTS.nx.bak"}));
  EXPECT_EQ(read_file("PARTS.dt.bak"), dt);
  EXPECT_EQ(verdict("PARTS"), REPAIR_SOUND);

  // A second run finds the backups and changes nothing, unless forced.
  const auto before = snapshot();
  const Recovered again = recover("PARTS");
  EXPECT_EQ(again.got, -1);
  EXPECT_EQ(again.message,
            "backups exist already (from an earlier recover?): PARTS.dt.bak, PARTS.nx.bak; move "
            "them away, or give --force to replace them");
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(recover("PARTS", nullptr, true).got, 0);
}

TEST_F(RepairRecover, ARecordThatCannotBeReadIsToldLostWithItsReason) {
  const Made made = make_notes(80, 23, false);
  // The size word of record 5's block made one no block has.
  VlenFile *v = vlen_open("NOTES", VLEN_MODE_OPEN | VLEN_MODE_READ_ONLY);
  ASSERT_NE(v, nullptr) << isam_error_text();
  VlenMapEntry e{};
  ASSERT_EQ(vlen_inspect_entry(v, 5, &e), 1);
  ASSERT_EQ(vlen_close(v), 0);
  poke("NOTES.st", e.link, 3, 2);

  const Recovered run = recover("NOTES", "SAVED");
  ASSERT_EQ(run.got, 1) << run.message;
  EXPECT_EQ(run.result.lost, 1u);
  EXPECT_EQ(run.result.kept, made.records.size() - 1);
  ASSERT_EQ(run.count(REPAIR_LOST), 1u);
  EXPECT_EQ(run.records.front().outcome, REPAIR_LOST);  // the lost come first
  EXPECT_EQ(run.records.front().number, 5u);
  EXPECT_EQ(run.records.front().reason, "the block at store offset " + std::to_string(e.link) +
                                            " has size word 3, not a block size of this store");
  EXPECT_EQ(run.count(REPAIR_KEPT), made.records.size() - 1);
  EXPECT_EQ(verdict("SAVED"), REPAIR_SOUND);
}

TEST_F(RepairRecover, AClashingKeyGoesToTheClashFileThatALoadReads) {
  const Made made = make_parts(20, 24, false);
  // Record 2's unique key made record 1's.
  std::vector<uint8_t> dt = read_file("PARTS.dt");
  const std::vector<uint8_t> &first = made.records.at(1).user;
  const std::vector<uint8_t> &second = made.records.at(2).user;
  auto at = std::search(dt.begin(), dt.end(), second.begin(), second.end());
  ASSERT_NE(at, dt.end());
  std::copy(first.begin(), first.begin() + 10, at);
  write_file("PARTS.dt", dt);

  const Recovered run = recover("PARTS", "SAVED");
  ASSERT_EQ(run.got, 1) << run.message;
  EXPECT_EQ(run.result.clashes, 1u);
  EXPECT_EQ(run.result.lost, 0u);
  ASSERT_EQ(run.count(REPAIR_CLASH), 1u);
  const Told &clash = *std::find_if(run.records.begin(), run.records.end(),
                                    [](const Told &t) { return t.outcome == REPAIR_CLASH; });
  EXPECT_EQ(clash.number, 2u);
  EXPECT_EQ(clash.reason,
            "a key value is already held by a record kept before it in an index without "
            "duplicates");
  ASSERT_TRUE(file_exists("SAVED.clash.json"));
  const std::string text = read_text("SAVED.clash.json");
  EXPECT_EQ(text.substr(0, 15), "{\"definition\":{");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // A clash file that cannot be made stops the recover before anything is
  // put in place. Its create is the last create of a run.
  plat_calls_reset();
  ASSERT_EQ(recover("PARTS", "FIRST").got, 1);
  const uint32_t creates = plat_calls(PLAT_OP_CREATE);
  const auto before = snapshot();
  plat_fault_on(PLAT_OP_CREATE, creates, PLAT_FAULT_ERROR);
  const Recovered failed = recover("PARTS", "OTHER");
  EXPECT_TRUE(plat_fault_fired());
  plat_fault_clear();
  EXPECT_EQ(failed.got, -1);
  EXPECT_EQ(failed.message,
            "OTHER.clash.json cannot be made (a link or another file in its place?); PARTS is "
            "unchanged");
  EXPECT_TRUE(failed.records.empty());
  EXPECT_EQ(snapshot(), before);

  // An existing clash file is kept unless forced.
  write_file("OTHER.clash.json", {'x'});
  const Recovered blocked = recover("PARTS", "OTHER");
  EXPECT_EQ(blocked.got, -1);
  EXPECT_EQ(blocked.message, "OTHER.clash.json exists already; move it away, or give --force");
  EXPECT_EQ(read_file("OTHER.clash.json"), std::vector<uint8_t>{'x'});
  EXPECT_EQ(repair_files_exist("OTHER"), 0);
  EXPECT_EQ(repair_files_exist("OTHER~"), 0);

  // The clash file is what a load takes: the record comes back whole.
  const auto loaded = isamtool_test::tool({"load", "BACK", "--from", "SAVED.clash.json"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const auto back = records_of("BACK");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.begin()->first, 2u);
  EXPECT_EQ(back.begin()->second.first, made.records.at(2).serial);
}

TEST_F(RepairRecover, RefusalsChangeNothing) {
  make_notes(30, 25, false);
  make_parts(10, 25, false);
  const auto before = snapshot();
  struct Case {
    const char *name;
    const char *into;
    std::string message;
  } cases[] = {
      {"NOTES", "PARTS", "PARTS exists already; recover into a new name"},
      {"MISSING", "X", "no database MISSING: neither MISSING.dt nor MISSING.st exists"},
      {"NOTES", "A123456789012345678901234567890123456789012345678901234567890",
       "A123456789012345678901234567890123456789012345678901234567890~ would be longer than a "
       "database name may be"},
  };
  for (const Case &c : cases) {
    const Recovered run = recover(c.name, c.into);
    EXPECT_EQ(run.got, -1) << c.name;
    EXPECT_EQ(run.message, c.message);
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(snapshot(), before);
  }
  RepairRecoverResult r{};
  r.size = sizeof r;
  EXPECT_EQ(repair_recover(nullptr, nullptr, &r), -1);
  EXPECT_EQ(repair_recover("NOTES", nullptr, nullptr), -1);
}

// The builder behind load and recover: numbers passed over stay free,
// serials are kept, a clashing key is refused for what it is, and the
// database it leaves passes the check.
TEST_F(RepairRecover, TheBuilderKeepsNumbersAndSerials) {
  RepairShape shape{};
  shape.size = sizeof shape;
  shape.data = REPAIR_FIXED;
  shape.record_length = 8;
  shape.key_count = 1;
  shape.keys[0].kind = 1;
  shape.keys[0].segment_count = 1;
  shape.keys[0].segments[0][1] = 2;
  char message[512] = "";
  ASSERT_EQ(repair_shape_check(&shape, message, sizeof message), 0) << message;
  RepairBuild *b = repair_build_begin("BUILT", &shape, message, sizeof message);
  ASSERT_NE(b, nullptr) << message;
  const uint8_t aa[8] = {'a', 'a', 1}, bb[8] = {'b', 'b', 2}, also_aa[8] = {'a', 'a', 3};
  char reason[256];
  EXPECT_EQ(repair_build_put(b, 1, 40, aa, 8, reason, sizeof reason), REPAIR_KEPT) << reason;
  EXPECT_EQ(repair_build_put(b, 4, 7, bb, 8, reason, sizeof reason), REPAIR_KEPT) << reason;
  EXPECT_EQ(repair_build_put(b, 5, 9, also_aa, 8, reason, sizeof reason), REPAIR_CLASH);
  EXPECT_STREQ(reason,
               "a key value is already held by a record kept before it in an index without "
               "duplicates");
  EXPECT_EQ(repair_build_put(b, 6, 10, aa, 5, reason, sizeof reason), REPAIR_LOST);
  EXPECT_STREQ(reason, "a record of 5 bytes in a database of 8-byte records");
  ASSERT_EQ(repair_build_finish(b, 0, nullptr, nullptr, message, sizeof message), 0) << message;
  EXPECT_EQ(verdict("BUILT"), REPAIR_SOUND);
  const auto back = records_of("BUILT");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at(1).first, 40u);
  EXPECT_EQ(back.at(4).first, 7u);

  // A build stopped halfway leaves nothing; one over an existing name
  // does not begin.
  b = repair_build_begin("GONE", &shape, message, sizeof message);
  ASSERT_NE(b, nullptr) << message;
  EXPECT_EQ(repair_build_put(b, 1, 1, aa, 8, reason, sizeof reason), REPAIR_KEPT);
  repair_build_abandon(b);
  EXPECT_EQ(repair_files_exist("GONE"), 0);
  EXPECT_EQ(repair_build_begin("BUILT", &shape, message, sizeof message), nullptr);
  EXPECT_STREQ(message, "BUILT exists already");

  shape.min_block = 3;
  shape.data = REPAIR_VARIABLE;
  EXPECT_EQ(repair_shape_check(&shape, message, sizeof message), -1);
  EXPECT_EQ(repair_build_begin("BAD", &shape, message, sizeof message), nullptr);
  EXPECT_EQ(repair_files_exist("BAD"), 0);
}

TEST_F(RepairRecover, SerialsThatAreNoneOrHeldBeforeAreGivenAnew) {
  const uint32_t numbers[] = {1, 2, 3, 4, 5};
  uint32_t serials[] = {0, 5, 5, 3, 9};
  std::vector<std::string> notes;
  repair_settle_serials(numbers, serials, 5, 6, on_note_vector, &notes);
  EXPECT_EQ(std::vector<uint32_t>(serials, serials + 5), (std::vector<uint32_t>{10, 5, 11, 3, 9}));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "record 1: serial 0 is none; given serial 10",
                       "record 3: serial 5 is held by an earlier record; given serial 11"}));
}

}  // namespace

namespace {

class RepairRecoverZeroed : public testsupport::InTempDir {};

// A unit of a fixed-length file wiped to zeros while the header still
// counts it among the records in use: the record is gone, and recover must
// say so instead of ending with "0 lost".
// Wipes unit `unit` of PARTS.dt to zeros.
void wipe_unit(uint32_t unit) {
  FlenSalvage s{};
  ASSERT_EQ(flen_salvage_open("PARTS.dt", ISAM_DEFINITION_SIZE, &s), 0) << isam_error_text();
  const uint64_t at = s.first + uint64_t{s.record_length} * (unit - 1);
  const uint32_t length = s.record_length;
  flen_salvage_close(&s);
  std::vector<uint8_t> bytes = read_file("PARTS.dt");
  ASSERT_LE(at + length, bytes.size());
  std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length),
            0);
  write_file("PARTS.dt", bytes);
}

TEST_F(RepairRecoverZeroed, ARecordUnitWipedToZerosIsToldLost) {
  const Made made = make_parts(40, 31, false);
  ASSERT_EQ(made.records.size(), 40u);
  ASSERT_EQ(made.records.count(7), 1u);
  wipe_unit(7);

  const Recovered run = recover("PARTS", "SAVED");
  EXPECT_EQ(run.got, 1) << run.message;
  EXPECT_EQ(run.result.kept, 39u);
  EXPECT_EQ(run.result.lost, 1u);
  ASSERT_EQ(run.count(REPAIR_LOST), 1u);
  EXPECT_EQ(run.records.front().number, 7u);
}

// Among deleted units (which carry the deletion mark, not zeros), and with
// the header not borne out by the file, nothing is made up.
TEST_F(RepairRecoverZeroed, OnlyTheUnitsTheHeaderCountsAsRecordsAreLost) {
  const Made made = make_parts(60, 32, true);
  ASSERT_LT(made.records.size(), 60u);
  const uint32_t victim = made.records.rbegin()->first;
  wipe_unit(victim);
  const Recovered run = recover("PARTS", "SAVED");
  EXPECT_EQ(run.got, 1) << run.message;
  EXPECT_EQ(run.result.kept, made.records.size() - 1);
  EXPECT_EQ(run.result.lost, 1u);
}

// A header whose end_offset no longer matches its counts tells nothing
// about the units in the file: a crash mid-add leaves zeros there.
TEST_F(RepairRecoverZeroed, AHeaderTheFileDoesNotBearOutClaimsNoWipedRecords) {
  const Made made = make_parts(40, 33, false);
  ASSERT_EQ(made.records.count(40), 1u);
  wipe_unit(40);
  poke("PARTS.dt", FLEN_H_END_OFFSET, peek("PARTS.dt", FLEN_H_END_OFFSET, 4) + 1, 4);
  const Recovered other = recover("PARTS", "OTHER");
  EXPECT_EQ(other.result.kept, 39u) << other.message;
  EXPECT_EQ(other.result.lost, 0u);
}

}  // namespace
