// The whole check through the C interface: each finding tagged with the
// module whose rule it breaks and that module's code, the cap on what is
// delivered, and the verdict told by codes (sound, only not closed cleanly,
// damaged, cannot be opened).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "isamtool_support.h"
#include "support/tempdir.h"

namespace {

using isamtool_test::make_notes;
using isamtool_test::make_parts;
using isamtool_test::poke;
using testsupport::read_file;
using testsupport::write_file;

// A finding held by value, so that tests can look at it after the callback has returned.
struct Seen {
  int16_t module;
  int16_t code;
  std::string file;
  int64_t offset;
  std::string text;
};

// The verdict starts at -1, which repair_check returns for bad arguments, so a result that was
// never filled in cannot pass for a real verdict.
struct Checked {
  int16_t verdict = -1;
  RepairSummary summary{};
  std::vector<Seen> findings;
  std::string message;
};

// The callback for each delivered finding; context is the vector that check() passes in, and
// findings are appended in the order they arrive.
void collect(void *context, const RepairFinding *f) {
  static_cast<std::vector<Seen> *>(context)->push_back(
      {f->module, f->code, f->file, f->offset, f->text});
}

// Runs one whole check and gathers all it gives back: the returned verdict, the summary, the
// findings and the message. A cap of 0 delivers every finding.
Checked check(const std::string &name, uint32_t cap = 0) {
  Checked c;
  char message[512] = "";
  RepairCheckOptions o{};
  o.size = sizeof o;
  o.max_findings = cap;
  o.on_finding = collect;
  o.context = &c.findings;
  o.message = message;
  o.message_size = sizeof message;
  // Has to be set before the call, since the summary is filled no further than this size.
  c.summary.size = sizeof c.summary;
  c.verdict = repair_check(name.c_str(), &o, &c.summary);
  c.message = message;
  return c;
}

// One line per finding, used as the failure message so that a wrong verdict shows what was found.
std::string listed(const Checked &c) {
  std::string s;
  for (const Seen &f : c.findings) {
    s += std::string(repair_module_name(f.module)) + " " + std::to_string(f.code) + " " + f.file +
         " @" + std::to_string(f.offset) + ": " + f.text + "\n";
  }
  return s;
}

// Changes the first byte that follows `marker` in a file to `value`.
void overwrite_after(const std::string &path, const std::string &marker, size_t at, uint8_t value) {
  std::vector<uint8_t> bytes = read_file(path);
  // `at` counts from the start of the marker's first occurrence, not from its end: with "P1000"
  // and 6, the byte changed is the second one past the five-character marker.
  auto hit = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  // A failed assertion returns from this helper only; the file is then left as it was and the
  // calling test goes on.
  ASSERT_NE(hit, bytes.end()) << marker << " not in " << path;
  *(hit + static_cast<std::ptrdiff_t>(at)) = value;
  write_file(path, bytes);
}

class RepairCheck : public testsupport::InTempDir {};

// Asks by the name of one of the files, extension included, and expects the summary to give the
// bare database name.
TEST_F(RepairCheck, ASoundDatabaseHasNoFindingsAndItsName) {
  make_notes(120, 3);
  const Checked c = check("NOTES.mp");
  EXPECT_EQ(c.verdict, REPAIR_SOUND) << listed(c);
  EXPECT_EQ(c.summary.verdict, REPAIR_SOUND);
  EXPECT_EQ(c.summary.findings, 0u);
  EXPECT_EQ(c.summary.delivered, 0u);
  EXPECT_STREQ(c.summary.name, "NOTES");
  EXPECT_TRUE(c.findings.empty());
}

// One fault planted per case; the finding it gives carries the module that
// owns the rule and that module's code (kAnyCode: the module alone is
// asked for, the code depending on how the tree breaks).
constexpr int16_t kAnyCode = -1;

// One fault: fixed picks the database (PARTS when true, NOTES otherwise), and plant changes its
// files. The plant is a function because the files do not exist until the test body has made them.
struct Planted {
  const char *what;
  bool fixed;
  std::function<void()> plant;
  int16_t module;
  int16_t code;
  const char *file;
};

// Without this, gtest would print the parameter as raw bytes in its messages.
void PrintTo(const Planted &p, std::ostream *os) {
  *os << p.what;
}

class RepairCheckTags : public RepairCheck, public ::testing::WithParamInterface<Planted> {};

// Builds a sound database, plants the fault, then looks for the expected finding among all of
// them, since one fault may give several.
TEST_P(RepairCheckTags, TheFindingNamesItsModuleAndCode) {
  const Planted &p = GetParam();
  if (p.fixed) {
    make_parts(150, 7);
  } else {
    make_notes(150, 7);
  }
  p.plant();
  const Checked c = check(p.fixed ? "PARTS" : "NOTES");
  // A status finding gives the milder verdict, every other planted fault gives damage. The module
  // is compared along with the code because each module has codes of its own.
  ASSERT_EQ(c.verdict,
            p.module == REPAIR_MODULE_VLEN3 && p.code == VLEN_FINDING_STATUS   ? REPAIR_UNCLEAN
            : p.module == REPAIR_MODULE_FLEN3 && p.code == FLEN_FINDING_STATUS ? REPAIR_UNCLEAN
                                                                               : REPAIR_DAMAGED)
      << listed(c);
  bool found = false;
  for (const Seen &f : c.findings) {
    if (f.module == p.module && (p.code == kAnyCode || f.code == p.code)) {
      found = true;
      // The file named is not always the one that was changed: the key byte altered in PARTS.dt is
      // expected to be reported against PARTS.nx.
      EXPECT_EQ(f.file, p.file) << f.text;
      EXPECT_FALSE(f.text.empty());
    }
  }
  EXPECT_TRUE(found) << p.what << ":\n" << listed(c);
  // check() ran without a cap here, so the number counted must equal the number delivered.
  EXPECT_EQ(c.summary.findings, c.findings.size());
}

// Besides the status and magic words, the cases reach a tree node, a record's key, the index
// header's slots and a missing file, so that each module's findings are asked for at least once.
INSTANTIATE_TEST_SUITE_P(
    Modules, RepairCheckTags,
    ::testing::Values(
        Planted{"map status", false, [] { poke("NOTES.mp", VLEN_H_STATUS, 38, 2); },
                REPAIR_MODULE_VLEN3, VLEN_FINDING_STATUS, "NOTES.mp"},
        Planted{"map magic", false, [] { poke("NOTES.mp", VLEN_H_MAGIC, 311, 2); },
                REPAIR_MODULE_VLEN3, VLEN_FINDING_MAGIC, "NOTES.mp"},
        Planted{"index status", false, [] { poke("NOTES.nx", FLEN_H_STATUS, 38, 2); },
                REPAIR_MODULE_FLEN3, FLEN_FINDING_STATUS, "NOTES.nx"},
        Planted{"data file status", true, [] { poke("PARTS.dt", FLEN_H_STATUS, 38, 2); },
                REPAIR_MODULE_FLEN3, FLEN_FINDING_STATUS, "PARTS.dt"},
        Planted{"a root node zeroed", true,
                [] {
                  // The root's place is taken from slot 0 instead of being assumed; it is used as
                  // a byte offset into the file, and the first 64 bytes from there are zeroed.
                  const uint32_t root = isamtool_test::slot_of("PARTS.nx", 0).root;
                  std::vector<uint8_t> b = read_file("PARTS.nx");
                  std::fill(b.begin() + root, b.begin() + root + 64, 0);
                  write_file("PARTS.nx", b);
                },
                REPAIR_MODULE_BTREEV33, kAnyCode, "PARTS.nx"},
        Planted{"a record's key bytes", true, [] { overwrite_after("PARTS.dt", "P1000", 6, 'X'); },
                REPAIR_MODULE_ISAMV3, ISAM_FINDING_KEY, "PARTS.nx"},
        Planted{"key_count", true, [] { poke("PARTS.nx", FLEN_H_KEY_COUNT, 7, 4); },
                REPAIR_MODULE_REPAIR, REPAIR_FINDING_KEY_COUNT, "PARTS.nx"},
        Planted{"a direction word", true, [] { poke("PARTS.nx", FLEN_H_DIRECTION, 2, 2); },
                REPAIR_MODULE_REPAIR, REPAIR_FINDING_SLOT_SHAPE, "PARTS.nx"},
        Planted{"a descending slot turned ascending", true,
                [] { poke("PARTS.nx", 2 * FLEN_SLOT_SIZE + FLEN_H_DIRECTION, 1, 2); },
                REPAIR_MODULE_REPAIR, REPAIR_FINDING_SLOT_SHAPE, "PARTS.nx"},
        Planted{"the index file gone", false, [] { std::remove("NOTES.nx"); }, REPAIR_MODULE_REPAIR,
                REPAIR_FINDING_INDEX_FILE, "NOTES.nx"}),
    [](const auto &param_info) {
      // Test names may not hold spaces or quotes, so "a record's key bytes" becomes
      // a_record_s_key_bytes. Two cases must not come out the same after this, as gtest requires
      // unique names.
      std::string n = param_info.param.what;
      for (char &ch : n) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// "Not closed cleanly" and nothing else is told by the status codes alone,
// whichever files carry it; with any other finding beside it the verdict is
// damage.
TEST_F(RepairCheck, OnlyUncleanIsToldByTheStatusCodes) {
  struct Case {
    bool fixed;
    uint16_t data_status, index_status;
    bool other_damage;
    int16_t verdict;
  };
  // In both status words 42 stands for closed cleanly and 38 for not. Either file at 38 is enough
  // for the unclean verdict, and other_damage overrides it whatever the statuses are.
  const Case cases[] = {
      {false, 42, 42, false, REPAIR_SOUND},   {false, 38, 42, false, REPAIR_UNCLEAN},
      {false, 42, 38, false, REPAIR_UNCLEAN}, {false, 38, 38, false, REPAIR_UNCLEAN},
      {false, 38, 38, true, REPAIR_DAMAGED},  {false, 42, 42, true, REPAIR_DAMAGED},
      {true, 42, 42, false, REPAIR_SOUND},    {true, 38, 42, false, REPAIR_UNCLEAN},
      {true, 42, 38, false, REPAIR_UNCLEAN},  {true, 38, 38, false, REPAIR_UNCLEAN},
      {true, 38, 42, true, REPAIR_DAMAGED},
  };
  // Both databases are built once and kept in memory; each case writes its pair back first, so no
  // poke of an earlier case carries over.
  make_notes(60, 11);
  make_parts(60, 11);
  const std::vector<uint8_t> notes_mp = read_file("NOTES.mp"), notes_nx = read_file("NOTES.nx");
  const std::vector<uint8_t> parts_dt = read_file("PARTS.dt"), parts_nx = read_file("PARTS.nx");
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.fixed ? "fixed" : "variable") + " data " +
                 std::to_string(k.data_status) + " index " + std::to_string(k.index_status) +
                 (k.other_damage ? " and a wrong key_count" : ""));
    const std::string data = k.fixed ? "PARTS.dt" : "NOTES.mp";
    const std::string index = k.fixed ? "PARTS.nx" : "NOTES.nx";
    write_file(data, k.fixed ? parts_dt : notes_mp);
    write_file(index, k.fixed ? parts_nx : notes_nx);
    // The status word of NOTES.mp lies in a different header from that of PARTS.dt, hence the
    // choice of offset; the two index files share one layout.
    poke(data, k.fixed ? FLEN_H_STATUS : VLEN_H_STATUS, k.data_status, 2);
    poke(index, FLEN_H_STATUS, k.index_status, 2);
    if (k.other_damage) poke(index, FLEN_H_KEY_COUNT, 1, 4);
    const Checked c = check(k.fixed ? "PARTS" : "NOTES");
    EXPECT_EQ(c.verdict, k.verdict) << listed(c);
    EXPECT_EQ(c.summary.verdict, k.verdict);
  }
}

TEST_F(RepairCheck, TheCapLimitsWhatIsDeliveredButEveryFindingIsCounted) {
  make_parts(200, 5);
  // Every record's unique key changed in the data file: one finding each.
  std::vector<uint8_t> b = read_file("PARTS.dt");
  // The start shared by the keys to be changed. The byte written lies past it, so the marker stays
  // intact in the file.
  const std::string marker = "P1000";
  size_t changed = 0;
  // Because the marker stays intact, the step of one byte after each hit is what keeps the search
  // from finding the same place for ever.
  for (auto it = b.begin();
       (it = std::search(it, b.end(), marker.begin(), marker.end())) != b.end(); ++it) {
    *(it + 6) = 'Z';
    ++changed;
  }
  write_file("PARTS.dt", b);
  // Guards the test itself: if the marker matched too little, the findings might never reach the
  // cap and the comparison below would prove nothing.
  ASSERT_GT(changed, 10u);
  const Checked all = check("PARTS");
  ASSERT_EQ(all.verdict, REPAIR_DAMAGED);
  ASSERT_GT(all.summary.findings, 5u);
  EXPECT_EQ(all.summary.delivered, all.summary.findings);

  const Checked capped = check("PARTS", 3);
  EXPECT_EQ(capped.verdict, REPAIR_DAMAGED);
  EXPECT_EQ(capped.summary.findings, all.summary.findings);
  EXPECT_EQ(capped.summary.delivered, 3u);
  ASSERT_EQ(capped.findings.size(), 3u);
  // The cap keeps the first findings in their usual order, not some other choice of three.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(capped.findings[i].text, all.findings[i].text);
}

TEST_F(RepairCheck, ADatabaseThatCannotBeOpenedSaysWhyWithTheEngineCode) {
  Checked c = check("NOTHING");
  EXPECT_EQ(c.verdict, REPAIR_UNOPENED);
  EXPECT_EQ(c.summary.error_code, 0);  // not the engine's refusal: no files at all
  EXPECT_EQ(c.message, "no database NOTHING: neither NOTHING.dt nor NOTHING.st exists");

  make_parts(10, 1);
  // Now the files exist, so the refusal comes from the engine's open and error_code must carry its
  // code, unlike the case above.
  std::vector<uint8_t> dt = read_file("PARTS.dt");
  dt.resize(40);  // shorter than the header
  write_file("PARTS.dt", dt);
  c = check("PARTS");
  EXPECT_EQ(c.verdict, REPAIR_UNOPENED);
  EXPECT_NE(c.summary.error_code, 0);
  EXPECT_NE(c.message.find("cannot be opened"), std::string::npos) << c.message;
}

TEST_F(RepairCheck, ASummaryIsFilledNoFurtherThanItsSize) {
  make_notes(20, 2);
  poke("NOTES.nx", FLEN_H_STATUS, 38, 2);
  struct {
    RepairSummary summary;
    // Lies right behind the summary, so a write past the end of the whole structure shows up too.
    uint8_t guard[8];
  } small;
  // A non-zero pattern, so that even zeros written beyond the stated size would be noticed.
  std::memset(&small, 0xA5, sizeof small);
  // The stated size ends just before findings: the fields ahead of it are to be filled, and
  // findings with everything after it must keep the pattern.
  const uint32_t size = offsetof(RepairSummary, findings);
  small.summary.size = size;
  EXPECT_EQ(repair_check("NOTES", nullptr, &small.summary), REPAIR_UNCLEAN);
  EXPECT_EQ(small.summary.size, size);
  EXPECT_EQ(small.summary.verdict, REPAIR_UNCLEAN);
  const auto *after = reinterpret_cast<const uint8_t *>(&small.summary) + size;
  // Runs over the rest of the summary and on through the guard, as sizeof small covers both.
  for (size_t i = 0; i < sizeof small - size; ++i) ASSERT_EQ(after[i], 0xA5) << i;
  // A missing summary or name gives -1, which is no verdict, while the call above shows that null
  // options are accepted.
  EXPECT_EQ(repair_check("NOTES", nullptr, nullptr), -1);
  EXPECT_EQ(repair_check(nullptr, nullptr, &small.summary), -1);
}

// The rule that says whether a slot holds its key's index is one: the
// database layer opens a slot whose direction word only reads as the key's
// direction, and the check reports that word.
TEST_F(RepairCheck, ASlotMismatchMaskServesTheOpenAndTheCheck) {
  make_parts(30, 4);
  // 5 still reads as ascending, which is key 0's direction, but is not the exact word; so the open
  // below must succeed while the mask and the check both report it.
  poke("PARTS.nx", FLEN_H_DIRECTION, 5, 2);
  IsamDb *db = isam_open("PARTS", ISAM_MODE_STANDARD);
  ASSERT_NE(db, nullptr) << isam_error_text();
  IsamDefinitionView view{};
  std::vector<uint8_t> block(ISAM_DEFINITION_SIZE);
  // Reads the stored definition back to get the keys' views, so that slots can be compared with
  // keys directly, in matching and in crossed pairs.
  ASSERT_GE(flen_read_user_header(db->fixed_file, block.data()), 0);
  ASSERT_GT(isam_inspect_definition(block.data(), ISAM_DEFINITION_SIZE, &view), 0);
  EXPECT_EQ(isam_slot_mismatch(db->index_slots[0], &view.keys[0]), ISAM_SLOT_DIRECTION_WORD);
  EXPECT_EQ(isam_slot_mismatch(db->index_slots[1], &view.keys[1]), 0);
  // A crossed pair: slot 0 and key 1 must differ in length, kind and duplicates at once. Masking
  // leaves the other bits free.
  EXPECT_EQ(isam_slot_mismatch(db->index_slots[0], &view.keys[1]) &
                (ISAM_SLOT_KEY_LENGTH | ISAM_SLOT_KIND | ISAM_SLOT_DUPLICATES),
            ISAM_SLOT_KEY_LENGTH | ISAM_SLOT_KIND | ISAM_SLOT_DUPLICATES);
  // Slot 2 is descending and key 0 ascending, so here the direction itself differs, not merely its
  // word.
  EXPECT_EQ(isam_slot_mismatch(db->index_slots[2], &view.keys[0]) & ISAM_SLOT_DIRECTION,
            ISAM_SLOT_DIRECTION);
  // Closed before the check reads the files by name; exactly two findings below also means the
  // close left no status finding behind.
  ASSERT_EQ(isam_close(db), 0);
  // The index module's own check of the header says it too.
  const Checked c = check("PARTS");
  // One wrong word is reported by two modules, the slot's comparison with its key coming first and
  // the index header's own check second.
  ASSERT_EQ(c.findings.size(), 2u) << listed(c);
  EXPECT_EQ(c.findings[0].module, REPAIR_MODULE_REPAIR);
  EXPECT_EQ(c.findings[0].code, REPAIR_FINDING_SLOT_SHAPE);
  EXPECT_EQ(c.findings[0].text, "index 0 (slot 0): direction is 5, but key 0 is ascending");
  EXPECT_EQ(c.findings[1].module, REPAIR_MODULE_BTREEV33);
  EXPECT_EQ(c.findings[1].code, BT_FINDING_HEADER);
}

}  // namespace
