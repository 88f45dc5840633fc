// `isamtool news-restore [DIR]`: puts the old NEWSTEXT back after a
// conversion that failed, showed an error box or was interrupted.
//
// What a conversion does to the files, and so what can be found after it:
//   1. it renames newstext.st, .mp and .nx (in this order) to oldnews.x; a
//      rename fails, leaving newstext.x in place, when an oldnews.x was
//      already there (a rename never replaces a file);
//   2. it opens OLDNEWS only to read it;
//   3. it creates a new NEWSTEXT in the new layout, .nx first, then .mp,
//      then .st; each create fails when a file of that name exists.
// So for each x the old file is newstext.x or oldnews.x. When both exist,
// either oldnews.x was there before the run (newstext.x is the old file) or
// the run renamed it and then made newstext.x, which it can only have done
// after making every newstext file before x in the create order, and which
// is in the new layout (a 102-byte fixed part; the old one is 96 bytes).
//
// Each choice of one file per x that fits those facts is checked as a
// database; the old NEWSTEXT is the choice that passes the check and is in
// the old layout. Files not chosen are moved into a new folder aside-NUMBER
// of DIR; nothing is deleted. Every step is a rename, so a stopped restore
// is finished by running it again.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/vlen3.h"
#include "news/record.h"
#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/names.h"
#include "tools/isamtool/passes_check.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

namespace fs = std::filesystem;

constexpr int kExitRestored = 0;
constexpr int kExitUnsoundOrStopped = 1;
constexpr int kExitCannotTell = 2;

// The extensions in the order the conversion renames them.
constexpr std::array<const char *, 3> kExt = {"st", "mp", "nx"};
constexpr size_t kSt = 0, kMp = 1, kNx = 2;

enum class Layout { kUnknown, kOld, kNew, kOther };

const char *layout_name(Layout l) {
  switch (l) {
    case Layout::kOld:
      return "old";
    case Layout::kNew:
      return "new";
    default:
      return "unknown";
  }
}

// A store's smallest block is the fixed part rounded up to the unit.
uint32_t smallest_block(uint32_t fixed, uint32_t unit) {
  if (fixed < unit) return unit;
  return (fixed + unit - 1) / unit * unit;
}

Layout layout_of(uint16_t min_block, uint16_t unit) {
  if (unit == 0) return Layout::kUnknown;  // not written yet
  const uint32_t old_block = smallest_block(NEWS_OLD_FIXED, unit);
  const uint32_t new_block = smallest_block(NEWS_FIXED, unit);
  if (old_block == new_block) return min_block == old_block ? Layout::kUnknown : Layout::kOther;
  if (min_block == old_block) return Layout::kOld;
  if (min_block == new_block) return Layout::kNew;
  return Layout::kOther;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The layout a map or store file says it belongs to: the map header (magic
// 310) and the store's first 6 bytes both carry the block sizes. kUnknown
// for an index file and for a file whose sizes are not written (a create
// stopped part way).
Layout file_layout(const std::string &path, size_t ext) {
  std::vector<uint8_t> head(VLEN_HEADER_SIZE);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  if (ext == kMp) {
    if (got < VLEN_H_UNIT + 2) return Layout::kUnknown;
    // The header is written last when a pair is made.
    if (isam::get_u32(head.data() + VLEN_H_MAGIC) != VLEN_MAGIC) return Layout::kUnknown;
    return layout_of(isam::get_u16(head.data() + VLEN_H_MIN_BLOCK),
                     isam::get_u16(head.data() + VLEN_H_UNIT));
  }
  if (ext == kSt) {
    if (got < 6) return Layout::kUnknown;
    return layout_of(isam::get_u16(head.data()), isam::get_u16(head.data() + 4));
  }
  return Layout::kUnknown;
}

// The two candidates for one extension, as found on disk ("" when absent).
struct Candidates {
  std::string newstext, oldnews;
};

// A choice of one file per extension; from_old[x]: oldnews.x was chosen.
struct Choice {
  std::array<bool, 3> from_old{};
  std::array<std::string, 3> paths;
};

// What the check says about the files of a choice.
struct Examined {
  bool sound = false;
  bool unclean_only = false;  // sound but for status words saying "changed"
  std::string why;
  Layout layout = Layout::kUnknown;
  std::set<std::string> keys;  // item keys, in capitals
  uint32_t records = 0;
};

std::string item_key(const std::vector<uint8_t> &stored) {
  std::string key;
  for (size_t i = 4; i < stored.size() && i < 4 + 9 && stored[i] != 0; ++i) {
    key += static_cast<char>(std::toupper(stored[i]));
  }
  return key;
}

// Checks three files as one database, under links (or copies) named t.st,
// t.mp and t.nx in a directory of its own, so that nothing is renamed
// before the choice is made.
Examined examine(const std::array<std::string, 3> &paths) {
  Examined e;
  std::string pattern = (fs::temp_directory_path() / "isamtool-restore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    e.why = "no temporary directory for the check";
    return e;
  }
  const fs::path tmp = pattern;
  for (size_t x = 0; x < kExt.size(); ++x) {
    const fs::path to = tmp / (std::string("t.") + kExt[x]);
    std::error_code ec;
    fs::create_hard_link(paths[x], to, ec);
    if (ec) fs::copy_file(paths[x], to, ec);
    if (ec) {
      e.why = "cannot read " + paths[x] + ": " + ec.message();
      fs::remove_all(tmp, ec);
      return e;
    }
  }
  const std::string name = (tmp / "t").string();
  e.sound = database_passes_check(name, &e.why, &e.unclean_only);
  // Say what the check found under the files' own names.
  for (size_t x = 0; x < kExt.size(); ++x) {
    const std::string link = (tmp / (std::string("t.") + kExt[x])).string();
    for (size_t at = e.why.find(link); at != std::string::npos;
         at = e.why.find(link, at + paths[x].size())) {
      e.why.replace(at, link.size(), paths[x]);
    }
  }
  if (e.sound || e.unclean_only) {
    Database db;
    std::string error;
    if (db.open(name, error) && db.kind() == DataKind::kVariable) {
      e.layout = layout_of(isam::get_u16(db.var()->header + VLEN_H_MIN_BLOCK),
                           isam::get_u16(db.var()->header + VLEN_H_UNIT));
      const uint32_t slots = db.record_slots();
      for (uint32_t a = 1; a <= slots; ++a) {
        const Record r = db.read(a);
        if (r.state != RecordState::kLive) continue;
        ++e.records;
        e.keys.insert(item_key(r.stored));
      }
    } else {
      e.sound = e.unclean_only = false;
      e.why = error.empty() ? "not a database of variable-length records" : error;
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return e;
}

// Two files hold the same data; a map file may differ in its count of
// openers, which closing a database counts down.
bool same_data(const std::string &a, const std::string &b, size_t ext) {
  std::vector<uint8_t> x = file_bytes(a), y = file_bytes(b);
  if (x.size() != y.size()) return false;
  if (ext == kMp && x.size() >= VLEN_H_OPENERS + 2) {
    x[VLEN_H_OPENERS] = y[VLEN_H_OPENERS];
    x[VLEN_H_OPENERS + 1] = y[VLEN_H_OPENERS + 1];
  }
  return x == y;
}

bool same_choice_data(const Choice &a, const Choice &b) {
  for (size_t x = 0; x < kExt.size(); ++x) {
    if (a.paths[x] != b.paths[x] && !same_data(a.paths[x], b.paths[x], x)) return false;
  }
  return true;
}

std::string leaf(const std::string &path) {
  return fs::path(path).filename().string();
}

std::string describe(const Choice &c) {
  std::string s;
  for (size_t x = 0; x < kExt.size(); ++x) s += (x == 0 ? "" : ", ") + leaf(c.paths[x]);
  return s;
}

// Whether a choice fits what a conversion can have done: the newstext
// files it made (those beside a chosen oldnews file) follow its create
// order .nx, .mp, .st, and a made .mp or .st is not in the old layout.
bool fits_the_run(const Choice &c, const std::array<Candidates, 3> &found) {
  std::array<bool, 3> made{};
  for (size_t x = 0; x < kExt.size(); ++x) made[x] = c.from_old[x] && !found[x].newstext.empty();
  if (made[kMp] && !made[kNx]) return false;
  if (made[kSt] && !made[kMp]) return false;
  for (size_t x : {kSt, kMp}) {
    if (!made[x]) continue;
    const Layout l = file_layout(found[x].newstext, x);
    if (l != Layout::kNew && l != Layout::kUnknown) return false;
  }
  return true;
}

// The choice that follows from the files' layouts alone, for an old
// database that does not pass the check. False when a file cannot be placed
// that way.
bool choice_by_layout(const std::array<Candidates, 3> &found, Choice &c, std::string &why) {
  std::array<bool, 3> known{};
  for (size_t x : {kSt, kMp}) {
    const Candidates &f = found[x];
    if (f.oldnews.empty() || f.newstext.empty()) {
      c.from_old[x] = f.newstext.empty();
      known[x] = true;
      continue;
    }
    const Layout l = file_layout(f.newstext, x);
    known[x] = l == Layout::kOld || l == Layout::kNew;
    c.from_old[x] = l == Layout::kNew;
    if (!known[x]) {
      why = "both newstext." + std::string(kExt[x]) + " and oldnews." + kExt[x] +
            " are there, and newstext." + kExt[x] + " is in neither layout";
      return false;
    }
  }
  const Candidates &nx = found[kNx];
  if (nx.oldnews.empty() || nx.newstext.empty()) {
    c.from_old[kNx] = nx.newstext.empty();
  } else if (c.from_old[kMp] && !found[kMp].newstext.empty()) {
    // A made newstext.mp was made after newstext.nx.
    c.from_old[kNx] = true;
  } else {
    why =
        "both newstext.nx and oldnews.nx are there, and nothing in the files tells which one "
        "belongs to the old database";
    return false;
  }
  for (size_t x = 0; x < kExt.size(); ++x) {
    c.paths[x] = c.from_old[x] ? found[x].oldnews : found[x].newstext;
  }
  if (!fits_the_run(c, found)) {
    why = "the files do not fit any way a conversion can leave them";
    return false;
  }
  if (file_layout(c.paths[kSt], kSt) != Layout::kOld ||
      file_layout(c.paths[kMp], kMp) != Layout::kOld) {
    why = "the files that would be put back are not in the old layout";
    return false;
  }
  return true;
}

// A new folder aside-NUMBER in dir; "" when none can be made. It is made
// new (a name of any kind in its place, a link included, is passed over)
// and no more open than dir itself, whose owner it gets where the process
// may give it.
std::string make_aside(const std::string &dir) {
  struct stat parent;
  if (::stat(dir.c_str(), &parent) != 0) return "";
  const std::string stem = dir + "/aside-" + std::to_string(std::time(nullptr));
  for (int i = 0; i < 100; ++i) {
    const std::string path = i == 0 ? stem : stem + "-" + std::to_string(i);
    if (::mkdir(path.c_str(), parent.st_mode & 0777) == 0) {
      [[maybe_unused]] const int ignored = ::chown(path.c_str(), parent.st_uid, parent.st_gid);
      return path;
    }
    if (errno != EEXIST) break;
  }
  return "";
}

struct Move {
  std::string from, to, why;
};

int cannot_tell(std::ostream &err, const std::string &dir, const std::string &sentence,
                const std::vector<std::string> &details = {}) {
  err << "isamtool: " << dir << ": " << sentence << "; nothing was changed\n";
  for (const std::string &d : details) err << "  " << d << '\n';
  return kExitCannotTell;
}

}  // namespace

int run_news_restore(const std::string &dir_arg, std::ostream &out, std::ostream &err) {
  const std::string dir = dir_arg.empty() ? "." : dir_arg;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err << "isamtool: " << dir << " is not a directory\n";
    return kExitCannotTell;
  }
  for (const char *base : {"newstext", "oldnews"}) {
    const std::string twice = names_matched_twice(dir + "/" + base);
    if (!twice.empty()) return cannot_tell(err, dir, twice);
  }

  std::array<Candidates, 3> found;
  bool any_old = false, any_new = false;
  for (size_t x = 0; x < kExt.size(); ++x) {
    for (const char *base : {"newstext", "oldnews"}) {
      const std::vector<std::string> m = case_matches(dir + "/" + base + "." + kExt[x]);
      if (m.empty()) continue;
      (base[0] == 'n' ? found[x].newstext : found[x].oldnews) = m.front();
      (base[0] == 'n' ? any_new : any_old) = true;
    }
  }
  if (!any_old && !any_new) {
    return cannot_tell(err, dir, "there are no newstext or oldnews files here");
  }
  if (!any_old) {
    out << dir << ": no oldnews files: NEWSTEXT was never moved aside; nothing to do\n";
    return kExitRestored;
  }

  for (size_t x = 0; x < kExt.size(); ++x) {
    if (found[x].newstext.empty() && found[x].oldnews.empty()) {
      return cannot_tell(err, dir,
                         std::string("there is neither a newstext.") + kExt[x] +
                             " nor an oldnews." + kExt[x] + ": the old database is not whole");
    }
  }

  // A run that finished: NEWSTEXT sound in the new layout with every item
  // of OLDNEWS, which is sound in the old layout.
  bool all_pairs = true;
  for (const Candidates &f : found)
    all_pairs = all_pairs && !f.newstext.empty() && !f.oldnews.empty();
  if (all_pairs) {
    const Examined now = examine({found[kSt].newstext, found[kMp].newstext, found[kNx].newstext});
    if (now.sound && now.layout == Layout::kNew) {
      const Examined old = examine({found[kSt].oldnews, found[kMp].oldnews, found[kNx].oldnews});
      if (old.sound && old.layout == Layout::kOld && old.keys == now.keys) {
        out << dir << ": the conversion finished: NEWSTEXT holds the "
            << counted(now.records, "item", "items")
            << " of OLDNEWS in the new layout, and OLDNEWS the old database; nothing to do\n";
        return kExitRestored;
      }
    }
  }

  // Every choice that fits the run, checked.
  std::vector<Choice> sound, unclean;
  std::vector<std::string> reasons;
  for (unsigned bits = 0; bits < 8; ++bits) {
    Choice c;
    bool possible = true;
    for (size_t x = 0; x < kExt.size(); ++x) {
      c.from_old[x] = (bits >> x) & 1u;
      c.paths[x] = c.from_old[x] ? found[x].oldnews : found[x].newstext;
      possible = possible && !c.paths[x].empty();
    }
    if (!possible || !fits_the_run(c, found)) continue;
    const Examined e = examine(c.paths);
    if (e.sound && e.layout == Layout::kOld) {
      sound.push_back(c);
    } else {
      if (e.unclean_only && e.layout == Layout::kOld) unclean.push_back(c);
      reasons.push_back(describe(c) + ": " +
                        (e.sound
                             ? std::string("sound, but in the ") + layout_name(e.layout) + " layout"
                             : e.why));
    }
  }

  // An old database the add-on left unclean is the one whose only findings
  // say so, when no choice is sound.
  if (sound.empty()) sound = unclean;
  Choice chosen;
  if (!sound.empty()) {
    for (const Choice &c : sound) {
      if (!same_choice_data(c, sound.front())) {
        return cannot_tell(
            err, dir,
            "two different databases in the old layout can be formed from the files (" +
                describe(sound.front()) + "; " + describe(c) +
                "), and nothing tells which one the conversion started from");
      }
    }
    // Copies of the same data: keep what is already named newstext.
    chosen = sound.front();
    for (const Choice &c : sound) {
      const auto olds = [](const Choice &k) {
        return k.from_old[0] + k.from_old[1] + k.from_old[2];
      };
      if (olds(c) < olds(chosen)) chosen = c;
    }
  } else {
    std::string why;
    if (!choice_by_layout(found, chosen, why)) {
      return cannot_tell(err, dir,
                         "no choice of newstext and oldnews files forms a sound news database "
                         "in the old layout (the choices and what the check found are below), "
                         "and " +
                             why,
                         reasons);
    }
  }

  // The plan: everything not chosen goes aside first, then the chosen
  // oldnews files take the newstext names.
  std::vector<Move> aside, back;
  for (size_t x = 0; x < kExt.size(); ++x) {
    const Candidates &f = found[x];
    const std::string ext = kExt[x];
    if (chosen.from_old[x]) {
      if (!f.newstext.empty()) aside.push_back({f.newstext, "", "made by the conversion"});
      back.push_back({f.oldnews, dir + "/newstext." + ext, ""});
    } else if (!f.oldnews.empty()) {
      const bool copy = same_data(f.oldnews, f.newstext, x);
      aside.push_back({f.oldnews, "",
                       copy ? "a copy of newstext." + ext + " left from before the conversion"
                            : "left from before the conversion"});
    }
  }
  std::string aside_dir;
  if (!aside.empty()) {
    aside_dir = make_aside(dir);
    if (aside_dir.empty()) {
      return cannot_tell(err, dir, "no folder for the files to move aside can be made here");
    }
  }
  std::vector<std::string> done;
  auto stopped = [&](const Move &m, const std::string &to) {
    for (const std::string &d : done) out << d << '\n';
    err << "isamtool: " << dir << ": cannot rename " << leaf(m.from) << " to " << to
        << "; the steps above were done, and running news-restore again goes on from there\n";
    return kExitUnsoundOrStopped;
  };
  for (Move &m : aside) {
    m.to = aside_dir + "/" + leaf(m.from);
    if (plat_rename(m.from.c_str(), m.to.c_str()) != 0) return stopped(m, m.to);
    done.push_back("moved " + leaf(m.from) + " (" + m.why + ") to " + leaf(aside_dir) + "/");
  }
  for (const Move &m : back) {
    if (plat_rename(m.from.c_str(), m.to.c_str()) != 0) return stopped(m, leaf(m.to));
    done.push_back("renamed " + leaf(m.from) + " to " + leaf(m.to));
  }
  for (const std::string &d : done) out << d << '\n';
  if (done.empty()) out << "the newstext files are the old database already\n";
  // The renames reach the disk before the run says the database is back.
  if (!done.empty() &&
      (plat_sync_directory((dir + "/newstext.st").c_str()) != 0 ||
       (!aside_dir.empty() && plat_sync_directory((aside_dir + "/newstext.st").c_str()) != 0))) {
    err << "isamtool: " << dir
        << ": the renames above were done but cannot be put on disk; a crash now may undo "
           "them\n";
    return kExitUnsoundOrStopped;
  }

  std::string why;
  if (!database_passes_check(dir + "/newstext", &why)) {
    out << dir << ": NEWSTEXT is the old database again, but it does not pass the check: " << why
        << "\nrun isamtool check NEWSTEXT, then isamtool recover NEWSTEXT, before converting "
           "again\n";
    return kExitUnsoundOrStopped;
  }
  out << dir
      << ": NEWSTEXT is the old database again and passes the check; convfile can run again\n";
  if (!case_matches(dir + "/PAGEWIRE.OP$").empty()) {
    out << "PAGEWIRE.OP$ is left from an interrupted replacement of PAGEWIRE.OPT; the next run "
           "writes it afresh\n";
  }
  return kExitRestored;
}

}  // namespace isamtool
