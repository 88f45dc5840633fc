// `isamtool news-restore` on every state a conversion can be stopped in:
// each platform call of a run failing in turn (every way it can fail), and
// the run killed before each of its calls, also with OLDNEWS files left in
// the directory from before the run.
//
// After each stop the command must end with status 0 and either say that
// the conversion finished (then NEWSTEXT holds every item in the new layout,
// OLDNEWS is the old database byte for byte and PAGEWIRE.OPT is converted)
// or have put the old NEWSTEXT back byte for byte. Every file it found must still be there, in
// place or in its aside folder, and run again it must have nothing to do.
#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "convfile/option_record.h"
#include "isam/vlen3.h"
#include "reliability_news.h"
#include "reliability_support.h"
#include "support/sweep.h"
#include "support/tempdir.h"

namespace {

using rel::Bytes;
using rel::Ended;

constexpr int kRecords = 50;
constexpr int kRunTimeoutMs = 20000;
constexpr int kParallel = 6;
const char *const kExtensions[] = {".st", ".mp", ".nx"};

// Files a leftover is taken from, and the name it is given.
struct Leftover {
  const char *from;  // "converted" or "other"
  const char *ext;
};

// How the run is stopped: with call k failing as kind, or killed before
// call k.
struct Stop {
  uint64_t call;
  bool kill;
  PlatFaultKind kind;
};

struct Restored {
  int status = -1;
  std::string out;
};

Restored news_restore(const std::string &dir, const std::string &tag) {
  const std::string out = dir + "/../" + tag + ".restore";
  const Ended e = rel::run_child(
      [&]() -> int {
        rel::redirect_stdio(out, out + ".err");
        ::execl(ISAMTOOL_BIN, ISAMTOOL_BIN, "news-restore", dir.c_str(),
                static_cast<char *>(nullptr));
        return 127;
      },
      kRunTimeoutMs);
  return {e.signal == 0 && !e.timed_out ? e.exit_status : -1,
          rel::read_text(out) + rel::read_text(out + ".err")};
}

// A map file may differ from its copy only in its count of openers.
bool same_file(Bytes a, const Bytes &b, bool map) {
  if (map && a.size() == b.size() && a.size() > VLEN_H_OPENERS + 2) {
    std::memcpy(a.data() + VLEN_H_OPENERS, b.data() + VLEN_H_OPENERS, 2);
  }
  return a == b;
}

// Every file of `before` (name -> bytes) is in dir or one of its aside
// folders, byte for byte.
std::string nothing_lost(const std::string &dir,
                         const std::vector<std::pair<std::string, Bytes>> &before) {
  std::vector<std::string> places = {dir};
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.is_directory() && e.path().filename().string().rfind("aside-", 0) == 0) {
      places.push_back(e.path().string());
    }
  }
  for (const auto &[name, bytes] : before) {
    bool kept = false;
    for (const std::string &p : places) {
      for (const std::string &f : rel::list_files(p))
        kept = kept || rel::read_bytes(p + "/" + f) == bytes;
    }
    if (!kept) return name + " is lost";
  }
  return "";
}

// The news files of dir, as the command found them.
std::vector<std::pair<std::string, Bytes>> news_files(const std::string &dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const std::string &f : rel::list_files(dir)) {
    if (strncasecmp(f.c_str(), "newstext.", 9) == 0 || strncasecmp(f.c_str(), "oldnews.", 8) == 0) {
      files.emplace_back(f, rel::read_bytes(dir + "/" + f));
    }
  }
  return files;
}

// In dir, after the command said the conversion finished: OLDNEWS is the
// old database, NEWSTEXT sound and holding every item.
std::string check_finished(const rel::NewsSample &sample) {
  for (const char *ext : kExtensions) {
    const Bytes was = rel::read_bytes(rel::file_on_disk(sample.files_dir + "/newstext" + ext));
    const Bytes now = rel::read_bytes(rel::file_on_disk(std::string("oldnews") + ext));
    if (!same_file(now, was, std::strcmp(ext, ".mp") == 0)) {
      return std::string("finished, but oldnews") + ext + " is not the old file";
    }
  }
  // Finished means the option record too: the next step after it is none.
  const std::string options = rel::file_on_disk("PAGEWIRE.OPT");
  if (!options.empty()) {
    const Bytes record = rel::read_bytes(options);
    if (cv_option_converted(record.data(), record.size()) != 1) {
      return "finished, but PAGEWIRE.OPT is not converted";
    }
  }
  std::vector<rel::StoredRecord> records;
  const std::string problem = rel::check_database("NEWSTEXT", records);
  if (!problem.empty()) return "finished, but NEWSTEXT: " + problem;
  if (records.size() != sample.records.size()) return "finished, but NEWSTEXT misses items";
  return "";
}

// Stops a run in dir, restores, checks. Returns "" or the problem.
std::string stop_and_restore(const rel::NewsSample &sample, const std::string &dir,
                             const Stop &stop) {
  const Ended run = rel::convert_in(
      dir, {stop.kill ? 0 : stop.call, stop.kind, stop.kill ? stop.call : 0}, kRunTimeoutMs);
  if (run.timed_out) return "the run hung";
  const auto before = news_files(dir);
  const std::string tag = std::to_string(stop.call) + (stop.kill ? "k" : "f") +
                          std::to_string(static_cast<int>(stop.kind));
  const Restored r = news_restore(dir, tag);
  if (r.status != 0) return "news-restore ended with " + std::to_string(r.status) + ": " + r.out;
  const bool finished = r.out.find("the conversion finished") != std::string::npos;
  const Ended checked = rel::run_child(
      [&] {
        if (::chdir(dir.c_str()) != 0) return 4;
        rel::write_text("problem.txt",
                        finished ? check_finished(sample) : rel::check_old_news_back(sample, true));
        return 0;
      },
      kRunTimeoutMs);
  if (checked.exit_status != 0) return "the check itself " + checked.describe();
  std::string problem = rel::read_text(dir + "/problem.txt");
  if (problem.empty()) problem = nothing_lost(dir, before);
  if (!problem.empty()) return problem + " (news-restore said: " + r.out + ")";
  const Restored again = news_restore(dir, tag + "-again");
  if (again.status != 0 || again.out.find("nothing to do") == std::string::npos) {
    return "run again, news-restore: " + again.out;
  }
  return "";
}

class ReliabilityRestore : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    sample_ = rel::build_news_sample(dir_.path(), kRecords, 1994);
    ASSERT_EQ(sample_.records.size(), static_cast<size_t>(kRecords));
    // A converted copy and another old database, for leftovers.
    const Ended done =
        rel::trace_conversion(sample_, dir_.path() + "/converted", trace_, kRunTimeoutMs);
    ASSERT_EQ(done.exit_status, 0) << done.describe();
    ASSERT_GT(trace_.size(), 200u);
    const rel::NewsSample other = rel::build_news_sample(dir_.path() + "/other", 20, 7);
    ASSERT_EQ(other.records.size(), 20u);
  }

  // Runs the stops in a copy of the sample each (with the leftovers added)
  // and reports the failures. Under the sanitizers a stride of the stops
  // runs, each kind of call stopped each way among them, from another
  // offset in each sweep (the kill sweeps share their stops out between
  // them): what each stop leaves, and what the command makes of it, is
  // checked for every stop by the plain build.
  void sweep(const char *what, const std::vector<Stop> &stops,
             const std::vector<Leftover> &leftovers, size_t offset) {
    const std::string base = dir_.path() + "/sweep" + std::to_string(++sweeps_);
    std::vector<int> kinds;
    for (const Stop &s : stops) kinds.push_back(trace_[s.call - 1] * 8 + (s.kill ? 7 : s.kind));
    const testsupport::SweepTally t = testsupport::run_sweep(
        base, stops.size(), testsupport::sweep_points(kinds, offset), kParallel, 4 * kRunTimeoutMs,
        [&](size_t i, int &) {
          const std::string dir = base + "/run" + std::to_string(i);
          rel::copy_files(sample_.files_dir, dir);
          for (const Leftover &l : leftovers) {
            const std::string from =
                dir_.path() + (std::string(l.from) == "other" ? "/other/sample" : "/converted");
            std::filesystem::copy_file(rel::file_on_disk(from + "/NEWSTEXT" + l.ext),
                                       dir + "/oldnews" + l.ext);
          }
          const std::string problem = stop_and_restore(sample_, dir, stops[i]);
          if (problem.empty()) rel::remove_tree(dir);
          return problem;
        },
        [&](size_t i) {
          const Stop &s = stops[i];
          return std::string(s.kill ? "killed before" : "failing") + " call " +
                 std::to_string(s.call) + " (" +
                 rel::op_name(static_cast<PlatOp>(trace_[s.call - 1])) +
                 (s.kill ? "" : std::string(", ") + rel::kind_name(s.kind)) + ")";
        });
    std::printf("%s: %zu of %zu stops tried, %zu restored\n", what, t.tried, t.points, t.passed);
    testsupport::expect_sweep_passed(t);
  }

  std::vector<Stop> kills() const {
    std::vector<Stop> stops;
    for (size_t i = 0; i < trace_.size(); ++i) stops.push_back({i + 1, true, PLAT_FAULT_ERROR});
    return stops;
  }

  rel::NewsSample sample_;
  std::string trace_;
  int sweeps_ = 0;
};

TEST_F(ReliabilityRestore, EveryFailingCallOfTheRun) {
  std::vector<Stop> stops;
  for (const rel::FaultPoint &p : rel::fault_points(trace_))
    stops.push_back({p.call, false, p.kind});
  // Another offset than the conversion sweep's, whose points are the same
  // calls failing.
  sweep("news-restore after each failing call", stops, {}, 2);
}

TEST_F(ReliabilityRestore, KilledBeforeEachCallOfTheRun) {
  sweep("news-restore after a kill before each call", kills(), {}, 0);
}

// Leftovers the renames cannot pass: the run's states differ with each
// (a rename refused, OLDNEWS of mixed files, a create refused part way).
// One test per set, so that each sweep stays well inside its time limit on a
// machine of two processors.
struct LeftoverSet {
  std::vector<Leftover> files;
  size_t offset;  // of the sweep's stride under the sanitizers
};

void PrintTo(const LeftoverSet &set, std::ostream *os) {
  for (const Leftover &l : set.files) *os << l.from << l.ext << ' ';
  *os << "offset " << set.offset;
}

class ReliabilityRestoreLeftovers : public ReliabilityRestore,
                                    public ::testing::WithParamInterface<LeftoverSet> {};

TEST_P(ReliabilityRestoreLeftovers, KilledBeforeEachCallWithLeftoversFromBefore) {
  std::string what = "news-restore after a kill, leftovers";
  for (const Leftover &l : GetParam().files) what += std::string(" ") + l.from + l.ext;
  sweep(what.c_str(), kills(), GetParam().files, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ReliabilityRestoreLeftovers,
    ::testing::Values(LeftoverSet{{{"converted", ".mp"}}, 1}, LeftoverSet{{{"other", ".nx"}}, 2},
                      LeftoverSet{{{"other", ".st"}, {"converted", ".nx"}}, 3},
                      LeftoverSet{
                          {{"converted", ".st"}, {"converted", ".mp"}, {"converted", ".nx"}}, 4}),
    [](const ::testing::TestParamInfo<LeftoverSet> &p) {
      std::string name;
      for (const Leftover &l : p.param.files) name += std::string(l.from) + (l.ext + 1);
      return name;
    });

}  // namespace
