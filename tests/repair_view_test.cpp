// The module's view of a database on disk through its C interface: what it
// gives of an open database (kind, lengths, keys and segments, files,
// records, indexes), how far an open got when it did not (with the
// engine's failure as it was then), and a folder that cannot be listed
// refusing the database with a sentence rather than passing for "no name
// matches two files".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace {

using isamtool_test::make_notes;
using isamtool_test::make_parts;
using testsupport::read_file;
using testsupport::write_file;

// Builds small databases in a scratch directory, opens them through the C interface and checks
// what the view reports. One test reads a healthy database to the end, one damages or doubles its
// files, and one makes the platform's folder listing fail. Views are held by a Closer, so each is
// closed at the end of its scope. Planned faults are state of the whole process, so TearDown
// clears them; a plan that never fired would otherwise hit a later test.
class RepairView : public testsupport::InTempDir {
 protected:
  void TearDown() override { plat_fault_clear(); }
};

// Owns one view and closes it on every way out of a scope, including the early return of a failed
// ASSERT. The leading :: picks the C type, since the fixture in this namespace has the same name.
// A copy would close the same view twice, so it is always built in place.
struct Closer {
  ::RepairView *v;
  ~Closer() { repair_view_close(v); }
};

// Flattens each key to its kind followed by the two numbers of every segment, so a whole key list
// compares with one EXPECT_EQ. A key of kind 0x45 with segments (20, 6) and (30, 4) becomes {0x45,
// 20, 6, 30, 4}.
std::vector<std::vector<uint16_t>> segments_of(const ::RepairView *v) {
  std::vector<std::vector<uint16_t>> keys;
  for (uint16_t k = 0; k < repair_view_key_count(v); ++k) {
    RepairKey key{};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_EQ(repair_view_key(v, k, &key), 0);
    std::vector<uint16_t> s = {key.kind};
    for (uint16_t i = 0; i < key.segment_count; ++i) {
      s.push_back(key.segments[i][0]);
      s.push_back(key.segments[i][1]);
    }
    keys.push_back(s);
  }
  return keys;
}

TEST_F(RepairView, AnOpenDatabaseGivesItsMakeFilesRecordsAndIndexes) {
  const auto made = make_parts(9, 3, false);
  make_notes(7, 4, false);
  {
    // Opened with an extension and in another letter case than the file on disk. The view gives
    // the name as typed without its extension, but the files as they are spelled in the folder.
    Closer c{repair_view_open("parts.DT")};
    ASSERT_NE(c.v, nullptr);
    ASSERT_EQ(repair_view_state(c.v), REPAIR_VIEW_OPEN) << repair_view_message(c.v);
    EXPECT_STREQ(repair_view_message(c.v), "");
    EXPECT_STREQ(repair_view_name(c.v), "parts");
    EXPECT_EQ(repair_view_kind(c.v), REPAIR_FIXED);
    // 40 user bytes follow the serial that the engine stores in front of them.
    EXPECT_EQ(repair_view_record_length(c.v), 40u + ISAM_SERIAL_SIZE);
    EXPECT_EQ(repair_view_record_slots(c.v), 9u);
    EXPECT_STREQ(repair_view_file(c.v, REPAIR_FILE_DATA), "PARTS.dt") << "the name on disk";
    // A fixed database has no store file. That, like the unknown file number 9 below, gives an
    // empty string and not null, so callers can print the result unchecked.
    EXPECT_STREQ(repair_view_file(c.v, REPAIR_FILE_STORE), "");
    EXPECT_STREQ(repair_view_file(c.v, REPAIR_FILE_INDEX), "PARTS.nx");
    EXPECT_STREQ(repair_view_file(c.v, 9), "");
    const std::vector<std::vector<uint16_t>> want = {
        {1, 0, 10}, {0x84, 10, 4}, {0x45, 20, 6, 30, 4}};
    EXPECT_EQ(segments_of(c.v), want);
    RepairKey none{};
    // The three keys are numbered 0 to 2, so 3 is the first number past the end.
    EXPECT_EQ(repair_view_key(c.v, 3, &none), -1);
    EXPECT_STREQ(repair_view_definition_problem(c.v, nullptr), "");
    EXPECT_STREQ(repair_view_user_header_problem(c.v), "");
    EXPECT_EQ(repair_view_index_state(c.v), ISAM_INSPECT_OPEN);
    ASSERT_EQ(repair_view_index_count(c.v), 3u);
    const char *file = nullptr;
    // Starts at a value the call must not give, so that the 2 checked below can only have been
    // written by repair_view_index.
    uint32_t slot = 9;
    EXPECT_NE(repair_view_index(c.v, 2, &file, &slot), nullptr);
    EXPECT_STREQ(file, "PARTS.nx");
    EXPECT_EQ(slot, 2u);
    // Past the last index the result is null, and both out parameters may be left out.
    EXPECT_EQ(repair_view_index(c.v, 3, nullptr, nullptr), nullptr);
    ASSERT_NE(repair_view_engine(c.v), nullptr);
    EXPECT_NE(repair_view_engine(c.v)->fixed_file, nullptr);

    // Every record as stored: the serial, then the user bytes.
    std::vector<uint8_t> stored(repair_view_record_length(c.v));
    for (const auto &[address, s] : made.records) {
      // Reset for every record, so a state left from the one before cannot pass for this one's.
      int16_t state = -1;
      const int32_t got = repair_view_read(
          c.v, address, stored.data(), static_cast<uint32_t>(stored.size()), &state, nullptr, 0);
      ASSERT_EQ(state, ISAM_RECORD_LIVE);
      // Fatal, because the length is used as an unsigned size and as the extent of the comparison
      // just below.
      ASSERT_EQ(got, static_cast<int32_t>(s.user.size() + ISAM_SERIAL_SIZE));
      EXPECT_EQ(isam_stored_serial(stored.data(), static_cast<uint32_t>(got)), s.serial);
      EXPECT_TRUE(std::equal(s.user.begin(), s.user.end(), stored.begin() + ISAM_SERIAL_SIZE));
    }
  }
  Closer c{repair_view_open("NOTES")};
  ASSERT_EQ(repair_view_state(c.v), REPAIR_VIEW_OPEN) << repair_view_message(c.v);
  EXPECT_EQ(repair_view_kind(c.v), REPAIR_VARIABLE);
  // Records of a variable database have no common length, so the view gives an upper bound, which
  // is enough to size a read buffer.
  EXPECT_EQ(repair_view_record_length(c.v), vlen_max_block(repair_view_engine(c.v)->var_file))
      << "the largest block";
  EXPECT_STREQ(repair_view_file(c.v, REPAIR_FILE_DATA), "NOTES.mp");
  EXPECT_STREQ(repair_view_file(c.v, REPAIR_FILE_STORE), "NOTES.st");
  EXPECT_EQ(segments_of(c.v).size(), 3u);
}

TEST_F(RepairView, AnOpenThatStopsSaysHowFarItGot) {
  {
    // A failed open still returns a view, which carries the state and message and must be closed
    // like any other. Its engine pointer is set too, but both file pointers in it are null, so
    // those are what to test before use.
    Closer c{repair_view_open("NOTHING")};
    EXPECT_EQ(repair_view_state(c.v), REPAIR_VIEW_MISSING);
    EXPECT_STREQ(repair_view_message(c.v),
                 "no database NOTHING: neither NOTHING.dt nor NOTHING.st exists");
    ASSERT_NE(repair_view_engine(c.v), nullptr);
    EXPECT_EQ(repair_view_engine(c.v)->fixed_file, nullptr);
    EXPECT_EQ(repair_view_engine(c.v)->var_file, nullptr);
    EXPECT_EQ(repair_view_kind(c.v), 0);
    EXPECT_EQ(repair_view_record_slots(c.v), 0u);
  }
  make_parts(5, 5, false);
  std::vector<uint8_t> dt = read_file("PARTS.dt");
  dt.resize(40);  // shorter than the header
  write_file("PARTS.dt", dt);
  {
    Closer c{repair_view_open("PARTS")};
    // The file exists but its header cannot be read whole, which is told apart from a missing
    // database.
    EXPECT_EQ(repair_view_state(c.v), REPAIR_VIEW_UNOPENED);
    EXPECT_NE(std::string(repair_view_message(c.v)).find("cannot be opened"), std::string::npos);
    RepairViewFailure f{};
    // The structure carries its own size, set by the caller before the call.
    f.size = sizeof f;
    ASSERT_EQ(repair_view_failure(c.v, REPAIR_VIEW_DATA_FAILURE, &f), 0);
    EXPECT_NE(f.code, 0);
    // The reference is text built from the same code and routine that the structure holds as
    // numbers, so the two must agree.
    EXPECT_EQ(std::string(f.reference), "(engine error " + std::to_string(f.code) + " in routine " +
                                            std::to_string(f.routine) + ")");
    EXPECT_NE(std::string(f.sentence), "");
    EXPECT_EQ(repair_view_failure(c.v, 7, &f), -1);
    int16_t state = -1;
    uint8_t byte = 0;
    // Reading from a view that did not open is refused with -1 and needs no check of the state
    // beforehand.
    EXPECT_EQ(repair_view_read(c.v, 1, &byte, 1, &state, nullptr, 0), -1);
  }
  // Two files for one name: neither is taken.
  make_notes(3, 6, false);
  // The two names differ only in letter case, so this needs a file system that keeps them apart;
  // elsewhere the write would land on NOTES.mp itself.
  write_file("notes.MP", read_file("NOTES.mp"));
  Closer c{repair_view_open("NOTES")};
  EXPECT_EQ(repair_view_state(c.v), REPAIR_VIEW_NAMES);
  EXPECT_NE(std::string(repair_view_message(c.v)).find("NOTES.mp and notes.MP"), std::string::npos)
      << repair_view_message(c.v);
  char why[512];
  // Returns 1 for a clash, 0 for none and -1 when a folder cannot be listed. With 0 the message is
  // emptied, as shown below where it still held the clash.
  EXPECT_EQ(repair_names_matched_twice("notes", why, sizeof why), 1);
  EXPECT_NE(std::string(why).find("matches 2 files, NOTES.mp and notes.MP"), std::string::npos)
      << why;
  std::remove("notes.MP");
  EXPECT_EQ(repair_names_matched_twice("notes", why, sizeof why), 0);
  EXPECT_STREQ(why, "");
}

// A folder listing that fails leaves the names untold: the view, the check
// and recover each refuse the database with that sentence, and recover
// changes nothing.
TEST_F(RepairView, AListingThatFailsIsSaidAndNotTakenForNoClash) {
  make_notes(6, 7, false);
  // Taken before any fault is planned, to compare with the file after the refused recover.
  const std::vector<uint8_t> map = read_file("NOTES.mp");
  const std::string said = "cannot be listed, so nothing tells whether one of the database's";
  // The count is relative, 1 being the next listing, and a plan is spent once it fires. Each
  // operation below therefore needs its own.
  plat_fault_on(PLAT_OP_LIST, 1, PLAT_FAULT_ERROR);
  {
    Closer c{repair_view_open("NOTES")};
    EXPECT_EQ(repair_view_state(c.v), REPAIR_VIEW_NAMES);
    EXPECT_NE(std::string(repair_view_message(c.v)).find(said), std::string::npos)
        << repair_view_message(c.v);
  }
  char why[512];
  // The listings for the first two files succeed and find no clash, yet the answer must still be
  // -1, because the third file stays unknown.
  plat_fault_on(PLAT_OP_LIST, 3, PLAT_FAULT_ERROR);  // the name's third file
  EXPECT_EQ(repair_names_matched_twice("NOTES", why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("NOTES.st cannot be listed"), std::string::npos) << why;

  plat_fault_on(PLAT_OP_LIST, 1, PLAT_FAULT_ERROR);
  RepairCheckOptions co{};
  co.size = sizeof co;
  // The check writes its sentence into the caller's buffer, reused from above; recover does the
  // same further down.
  co.message = why;
  co.message_size = sizeof why;
  RepairSummary summary{};
  summary.size = sizeof summary;
  EXPECT_EQ(repair_check("NOTES", &co, &summary), REPAIR_UNOPENED);
  EXPECT_NE(std::string(why).find(said), std::string::npos) << why;

  plat_fault_on(PLAT_OP_LIST, 1, PLAT_FAULT_ERROR);
  RepairRecoverOptions ro{};
  ro.size = sizeof ro;
  ro.message = why;
  ro.message_size = sizeof why;
  RepairRecoverResult result{};
  result.size = sizeof result;
  EXPECT_EQ(repair_recover("NOTES", &ro, &result), -1);
  EXPECT_NE(std::string(why).find(said), std::string::npos) << why;
  // The refusal must come before any write: the map is the same byte for byte and no backup was
  // made.
  EXPECT_EQ(read_file("NOTES.mp"), map);
  EXPECT_FALSE(testsupport::file_exists("NOTES.mp.bak"));
}

}  // namespace
