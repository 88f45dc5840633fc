// The real converter over old news databases damaged at one to four random
// bytes of their map, store and index files. Each run must end by itself
// (no hang) without a signal, leave the old files byte for byte as they
// were, and never finish with status 0 and no message while a record that
// the old map and store still hold is missing from the new NEWSTEXT, or
// while the new NEWSTEXT is not sound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convfile/news.h"
#include "isam/bytes.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "news/record.h"
#include "platform/platform.h"
#include "reliability_news.h"
#include "reliability_support.h"
#include "support/process.h"
#include "support/sweep.h"
#include "support/tempdir.h"
#include "tools/isamtool/passes_check.h"

namespace {

using rel::Bytes;
using rel::Ended;

constexpr int kRecords = 80;  // two levels of index nodes
constexpr size_t kCases = 500;
constexpr int kParallel = 8;
constexpr int kRunTimeoutMs = 5000;  // a whole run takes a few milliseconds
constexpr const char *kExts[] = {"mp", "st", "nx"};

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The file in dir whose name is name without regard to case, or "".
std::string find_file(const std::string &dir, const std::string &name) {
  for (const std::string &f : rel::list_files(dir)) {
    if (lower(f) == name) return dir + "/" + f;
  }
  return "";
}

void write_bytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Changes 1..4 bytes of the old files in dir, half of them in the index
// (keys, child addresses, record numbers), the rest in the map and store.
// Returns where, for the report, and the damaged files by extension.
std::string damage(const std::string &dir, uint32_t seed, std::vector<Bytes> &files) {
  std::mt19937 rng(seed);
  files.clear();
  std::vector<std::string> paths;
  for (const char *ext : kExts) {
    paths.push_back(find_file(dir, std::string("newstext.") + ext));
    files.push_back(rel::read_bytes(paths.back()));
  }
  std::string where;
  const int spots = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < spots; ++s) {
    const uint32_t pick = rng() % 4;
    const size_t f = pick < 2 ? 2 : pick - 2;
    Bytes &b = files[f];
    if (b.empty()) continue;
    const size_t at = rng() % b.size();
    b[at] = static_cast<uint8_t>(b[at] ^ (1 + rng() % 255));
    where += std::string(" .") + kExts[f] + "@" + std::to_string(at);
  }
  for (size_t f = 0; f < paths.size(); ++f) write_bytes(paths[f], files[f]);
  return where;
}

// The records the map and store of name still yield, read number by number
// through the record file module; numbers that fail to read are passed over.
std::vector<Bytes> readable_records(const std::string &name) {
  std::vector<Bytes> out;
  VlenFile *f = vlen_open(name.c_str(), VLEN_MODE_READ_ONLY);
  if (f == nullptr) return out;
  const uint32_t highest = isam::get_u32(f->header + VLEN_H_HIGHEST);
  Bytes data(0x10000);
  // A damaged header may claim far more numbers than the map holds; the
  // sample never has more than a few hundred.
  for (uint32_t n = 1; n <= std::min<uint32_t>(highest, 4 * kRecords); ++n) {
    const int32_t got = vlen_read(f, static_cast<int32_t>(n), data.data(), 0);
    if (got >= 4) out.emplace_back(data.begin() + 4, data.begin() + got);
  }
  vlen_close(f);
  return out;
}

// "" when every readable old record's key is in the new NEWSTEXT of the
// current directory.
std::string every_record_converted() {
  const std::vector<Bytes> old = readable_records("oldnews");
  IsamDb *news = isam_open("NEWSTEXT", 0x4001 | VLEN_MODE_READ_ONLY);
  if (news == nullptr) return "the new NEWSTEXT does not open";
  auto *key = static_cast<uint8_t *>(isam_alloc_record(nullptr, NEWS_RECORD_MAX));
  std::string problem;
  for (const Bytes &r : old) {
    std::memset(key, 0, NEWS_FIXED);
    const size_t width = std::min<size_t>(r.size(), 9);
    const auto end = std::find(r.begin(), r.begin() + static_cast<long>(width), 0);
    std::copy(r.begin(), end, key);
    if (isam_find(news, key) <= 0) {
      problem = "old record with key \"" + std::string(r.begin(), end) + "\" is missing";
      break;
    }
  }
  isam_free_record(key);
  isam_close(news);
  return problem;
}

// The real program in dir, output to out.txt and err.txt there.
Ended run_converter(const std::string &dir) {
  return testsupport::run_program_in(dir, {CONVFILE_BIN}, kRunTimeoutMs);
}

// One damaged database through the real program in dir. Returns "" or the problem;
// outcome: 0 converted, 1 fatal error, 2 error box (written to standard error).
std::string run_case(const rel::NewsSample &sample, const std::string &dir, uint32_t seed,
                     int &outcome) {
  rel::copy_files(sample.files_dir, dir);
  std::vector<Bytes> damaged;
  const std::string where = damage(dir, seed, damaged);
  const Ended ended = run_converter(dir);
  const std::string at = " (damaged at" + where + ")";
  if (ended.timed_out) return "the converter hung" + at;
  if (ended.signal != 0 || (ended.exit_status != 0 && ended.exit_status != 1))
    return "the converter " + ended.describe() + at;
  const std::string err = rel::read_text(dir + "/err.txt");
  if (!rel::sanitizer_report(err).empty()) return "sanitizer: " + err + at;

  for (size_t f = 0; f < damaged.size(); ++f) {
    std::string path = find_file(dir, std::string("oldnews.") + kExts[f]);
    if (path.empty()) path = find_file(dir, std::string("newstext.") + kExts[f]);
    if (path.empty() || rel::read_bytes(path) != damaged[f])
      return std::string("the old .") + kExts[f] + " file changed" + at;
  }

  const std::string out = rel::read_text(dir + "/out.txt");
  if (ended.exit_status == 1) {
    outcome = 1;
    return "";
  }
  if ((out + err).find("[ Error ]") != std::string::npos) {
    outcome = 2;
    return "";
  }
  outcome = 0;
  if (::chdir(dir.c_str()) != 0) return "cannot enter " + dir;
  std::string problem = every_record_converted();
  if (problem.empty() && !isamtool::database_passes_check("NEWSTEXT", &problem))
    problem = "the new NEWSTEXT fails the check: " + problem;
  return problem.empty() ? "" : "status 0 and no message, but " + problem + at;
}

// Runs the program in dir; the run's status, or -2 when it hung or a signal
// ended it.
int run_program(const std::string &dir) {
  const Ended ended = run_converter(dir);
  return ended.timed_out || ended.signal != 0 ? -2 : ended.exit_status;
}

// The fields of the old index that the targeted damage below changes.
struct IndexShape {
  uint32_t root = 0;
  size_t key_length = 0;
  size_t entry(int i) const { return root + 5 + static_cast<size_t>(i) * (key_length + 8); }
};

IndexShape shape_of(const Bytes &nx) {
  IndexShape s;
  s.root = isam::get_u32(nx.data() + FLEN_H_ROOT);
  s.key_length = isam::get_u16(nx.data() + FLEN_H_KEY_LENGTH);
  return s;
}

class ReliabilityDamage : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    sample_ = rel::build_news_sample(dir_.path(), kRecords, 1616);
    ASSERT_EQ(sample_.records.size(), static_cast<size_t>(kRecords));
  }
  rel::NewsSample sample_;
};

TEST_F(ReliabilityDamage, DamagedOldDatabasesNeverHangNorPassForConverted) {
  const std::string base = dir_.path();
  const rel::NewsSample &sample = sample_;

  // Every case, under the sanitizers too: the damage is random, and the
  // whole set takes seconds.
  const testsupport::SweepTally t = testsupport::run_sweep(
      base, kCases, testsupport::every_point(kCases), kParallel, 4 * kRunTimeoutMs,
      [&](size_t i, int &outcome) {
        const std::string dir = base + "/run" + std::to_string(i);
        const std::string problem = run_case(sample, dir, static_cast<uint32_t>(7000 + i), outcome);
        if (problem.empty()) rel::remove_tree(dir);
        return problem;
      },
      [](size_t i) { return "case " + std::to_string(i); });
  std::printf("%zu damaged databases: %zu converted whole, %zu fatal errors, %zu error boxes\n",
              t.tried, t.outcome(0), t.outcome(1), t.outcome(2));
  testsupport::expect_sweep_passed(t, 20);
  // The damage must reach the conversion loop, not only stop the opens.
  EXPECT_GT(t.outcome(0), kCases / 4);
  EXPECT_GT(t.outcome(1), 0u);
}

}  // namespace

namespace {

// One change of the old index each, made where it matters: the program must
// stop with the fatal error of a failed read of the old database, saying why
// (code), and leave the old files as they were.
TEST_F(ReliabilityDamage, TargetedIndexDamageStopsWithReadingOldNewsText) {
  const std::string base = dir_.path();
  const rel::NewsSample &sample = sample_;
  struct Case {
    const char *what;
    void (*change)(Bytes &nx, const IndexShape &s);
    const char *logged;  // line and code of the database.err line
  };
  const Case cases[] = {
      // The root's second child is its first again: the walk comes back to
      // the first leaf after the first separator, for ever.
      {"a child address naming an earlier node",
       [](Bytes &nx, const IndexShape &s) {
         std::copy_n(nx.begin() + static_cast<long>(s.root) + 1, 4,
                     nx.begin() + static_cast<long>(s.entry(0) + s.key_length));
       },
       "line 200, error 243"},
      // The first separator sorts before the whole first leaf: the step up
      // from that leaf would pass over it and the leaf right of it.
      {"a separator out of order", [](Bytes &nx, const IndexShape &s) { nx[s.entry(0)] = '!'; },
       "line 200, error 244"},
      // The first key of the leaf right of the first separator sorts before
      // that separator: the step down from it would go back.
      {"a leaf key before its separator",
       [](Bytes &nx, const IndexShape &s) {
         const uint32_t leaf = isam::get_u32(nx.data() + s.entry(0) + s.key_length);
         nx[leaf + 5] = '!';
       },
       "line 200, error 243"},
      // A separator's record pointer is 0: the read behind the step finds
      // no record there.
      {"an entry naming no record",
       [](Bytes &nx, const IndexShape &s) {
         isam::put_u32(nx.data() + s.entry(0) + s.key_length + 4, 0);
       },
       "line 200, error 364"},
      // The index says it holds no node.
      {"an empty root",
       [](Bytes &nx, const IndexShape &) { isam::put_u32(nx.data() + FLEN_H_IN_USE, 0); },
       "line 224, error 361"},
      // The first separator names the record of the first leaf's first
      // entry: that record is met twice (the second time as a duplicate
      // key) and the separator's own record never.
      {"two entries naming one record",
       [](Bytes &nx, const IndexShape &s) {
         const uint32_t leaf = isam::get_u32(nx.data() + s.root + 1);
         std::copy_n(nx.begin() + static_cast<long>(leaf + 5 + s.key_length + 4), 4,
                     nx.begin() + static_cast<long>(s.entry(0) + s.key_length + 4));
       },
       "line 224, error 361"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = base + "/case" + std::to_string(n++);
    rel::copy_files(sample.files_dir, dir);
    const std::string nx_path = find_file(dir, "newstext.nx");
    Bytes nx = rel::read_bytes(nx_path);
    const IndexShape s = shape_of(nx);
    ASSERT_NE(isam::get_u32(nx.data() + s.root + 1), 0u) << "the sample's root is a leaf";
    c.change(nx, s);
    write_bytes(nx_path, nx);

    EXPECT_EQ(run_program(dir), 1);
    EXPECT_EQ(rel::read_text(dir + "/database.err"),
              std::string("Error Reading Old News Text in module convfile, ") + c.logged + "\n");
    EXPECT_NE(rel::read_text(dir + "/out.txt").find("isamtool recover"), std::string::npos);
    EXPECT_EQ(rel::read_bytes(find_file(dir, "oldnews.nx")), nx);
  }
}

}  // namespace

namespace {

// An old database the add-on left unclean (status 38 in its map and index
// headers) is read in recovery mode: whole, it converts with a line saying
// so; with records the walk cannot reach, the run stops and says to check,
// then recover, before converting.
TEST_F(ReliabilityDamage, AnUncleanOldDatabaseIsReadUnderTheCountCheck) {
  const std::string base = dir_.path();
  const rel::NewsSample &sample = sample_;
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "every record reachable" : "an empty root");
    const std::string dir = base + (reachable ? "/whole" : "/lost");
    rel::copy_files(sample.files_dir, dir);
    const std::string mp_path = find_file(dir, "newstext.mp");
    const std::string nx_path = find_file(dir, "newstext.nx");
    Bytes mp = rel::read_bytes(mp_path);
    Bytes nx = rel::read_bytes(nx_path);
    isam::put_u16(mp.data() + VLEN_H_STATUS, VLEN_STATUS_CHANGED);
    isam::put_u16(nx.data() + FLEN_H_STATUS, FLEN_STATUS_CHANGED);
    if (!reachable) isam::put_u32(nx.data() + FLEN_H_IN_USE, 0);
    write_bytes(mp_path, mp);
    write_bytes(nx_path, nx);

    const int status = run_program(dir);
    const std::string out = rel::read_text(dir + "/out.txt");
    EXPECT_NE(out.find("Old news text was not closed cleanly"), std::string::npos) << out;
    EXPECT_EQ(rel::read_bytes(find_file(dir, "oldnews.mp")), mp);
    EXPECT_EQ(rel::read_bytes(find_file(dir, "oldnews.nx")), nx);
    if (reachable) {
      EXPECT_EQ(status, 0);
      ASSERT_EQ(::chdir(dir.c_str()), 0);
      EXPECT_EQ(every_record_converted(), "");
      std::string why;
      EXPECT_TRUE(isamtool::database_passes_check("NEWSTEXT", &why)) << why;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(out.find(CV_OLD_NEWS_UNREADABLE), std::string::npos) << out;
      EXPECT_EQ(rel::read_text(dir + "/database.err"),
                "Error Reading Old News Text in module convfile, line 224, error 361\n");
    }
  }
}

}  // namespace
