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
// of DIR; nothing is deleted. Every step is a rename; when one fails, the
// ones made before it are undone, so the files are as they were or the
// restore is complete.
//
// Every file is read through the platform layer, under a watch of its calls:
// a read that fails while the files are looked at stops the command before
// it changes anything, since what it read then says nothing about the files.
// An entry of the directory that is not a file (a folder named oldnews.st)
// is passed over, with a line saying so.
//
// A run whose option step failed (PAGEWIRE.OPT could not be opened,
// written, put in place or closed) goes on to convert the news, and so can
// finish with NEWSTEXT converted and PAGEWIRE.OPT still old. Run again as
// it is, the converter would convert the option record and then stop with
// a fatal error, since NEWSTEXT is converted already. So then the old
// NEWSTEXT is put back as after a run that did not finish, and the next run
// converts both.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "convfile/option_record.h"
#include "isam/isamv3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "news/record.h"
#include "platform/platform.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/io_watch.h"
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

// The layout block sizes belong to: the smallest block is the one a create
// makes from the layout's fixed part.
Layout layout_of(const VlenSizes &sizes) {
  if (sizes.unit == 0) return Layout::kUnknown;  // not written yet
  if (sizes.unit > VLEN_LARGEST_UNIT) return Layout::kOther;
  const uint16_t old_block = vlen_create_min_block(NEWS_OLD_FIXED, sizes.unit);
  const uint16_t new_block = vlen_create_min_block(NEWS_FIXED, sizes.unit);
  if (old_block == new_block) {
    return sizes.min_block == old_block ? Layout::kUnknown : Layout::kOther;
  }
  if (sizes.min_block == old_block) return Layout::kOld;
  if (sizes.min_block == new_block) return Layout::kNew;
  return Layout::kOther;
}

// The layout a map or store file says it belongs to: the map header (magic
// 310) and the store's first 6 bytes both carry the block sizes. kUnknown
// for an index file and for a file whose sizes are not written (a create
// stopped part way), and when the file cannot be read (the watch notes it).
Layout file_layout(const std::string &path, size_t ext) {
  if (ext != kMp && ext != kSt) return Layout::kUnknown;
  VlenSizes sizes{};
  const int16_t found =
      vlen_read_sizes(path.c_str(), ext == kMp ? VLEN_SIZES_OF_MAP : VLEN_SIZES_OF_STORE, &sizes);
  return found == 1 ? layout_of(sizes) : Layout::kUnknown;
}

// Whether a database passes the check: the one place the command asks.
bool passes_check(const std::string &name, std::string *why, bool *only_unclean = nullptr) {
  return database_passes_check(name, why, only_unclean);
}

constexpr uint32_t kChunk = 1u << 16;

// Copies a file through the platform layer; false when a step fails.
bool copy_file(const std::string &from, const std::string &to) {
  const int in = plat_open_read(from.c_str());
  if (in < 0) return false;
  const int out = plat_create(to.c_str());
  bool ok = out >= 0;
  const int64_t size = plat_size(in);
  ok = ok && size >= 0 && size <= UINT32_MAX;
  const uint64_t total = ok ? static_cast<uint64_t>(size) : 0;
  std::vector<uint8_t> buffer(kChunk);
  for (uint64_t at = 0; ok && at < total; at += kChunk) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - at));
    ok = plat_read_at(in, static_cast<uint32_t>(at), buffer.data(), want) ==
             static_cast<int32_t>(want) &&
         plat_write_at(out, static_cast<uint32_t>(at), buffer.data(), want) ==
             static_cast<int32_t>(want);
  }
  if (out >= 0 && plat_close(out) != 0) ok = false;
  if (plat_close(in) != 0) ok = false;
  return ok;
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

std::string item_key(const uint8_t *stored, size_t size) {
  std::string key;
  for (size_t i = ISAM_SERIAL_SIZE;
       i < size && i < ISAM_SERIAL_SIZE + NEWS_KEY_WIDTH && stored[i] != 0; ++i) {
    key += static_cast<char>(std::toupper(stored[i]));
  }
  return key;
}

// The layout and the items of a database that passed the check (or whose
// only findings say it was not closed cleanly), read through the database
// layer's inspection. False when it is no database of variable-length
// records.
bool read_items(const std::string &name, Examined &e) {
  IsamInspect *db = isam_inspect_open(name.c_str());
  if (db == nullptr) return false;
  VlenFile *var = db->var_file;
  const bool usable = db->data_kind == ISAM_INSPECT_VARIABLE &&
                      db->data_state == ISAM_INSPECT_OPEN && var != nullptr;
  if (usable) {
    VlenInfo info{};
    vlen_info(var, &info);
    e.layout = layout_of({vlen_min_block(var), vlen_max_block(var), info.unit});
    std::vector<uint8_t> stored(vlen_max_block(var) + 1u);
    const uint32_t slots = isam_inspect_record_slots(nullptr, var);
    for (uint32_t a = 1; a <= slots; ++a) {
      int16_t state = ISAM_RECORD_DAMAGED;
      const int32_t got = isam_inspect_read(nullptr, var, a, stored.data(),
                                            static_cast<uint32_t>(stored.size()), &state);
      if (state != ISAM_RECORD_LIVE || got < 0) continue;
      ++e.records;
      e.keys.insert(item_key(stored.data(), std::min(static_cast<size_t>(got), stored.size())));
    }
  }
  isam_inspect_close(db);
  return usable;
}

// A new folder of the process's own for the check's links, in the system's
// temporary folder; "" when none can be made.
std::string temporary_folder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return "";
  // A name of its own: a killed run leaves its folder behind.
  std::random_device random;
  const std::string stem =
      (base / ("isamtool-restore-" + std::to_string(::getpid()) + "-")).string();
  for (int i = 0; i < 100; ++i) {
    const std::string path = stem + std::to_string(random() % 1000000);
    // Anything at the name, a link that leads nowhere included, is passed over.
    const int taken = plat_find_matches(path.c_str(), nullptr, nullptr);
    if (taken > 0) continue;
    return taken == 0 && plat_make_directory(path.c_str(), nullptr) == 0 ? path : std::string();
  }
  return "";
}

// The entries named like path in any letter case that are files (a link to
// a file counts as one); the others (a folder, a device, a link that leads
// nowhere) go to *others when it is given. A folder that cannot be listed
// gives none (the watch notes the failed listing).
std::vector<std::string> file_matches(const std::string &path,
                                      std::vector<std::string> *others = nullptr) {
  struct Found {
    std::vector<std::string> files;
    std::vector<std::string> *others;
  } found{{}, others};
  const auto add = [](void *c, const char *entry, int kind) {
    auto &f = *static_cast<Found *>(c);
    if (kind == PLAT_ENTRY_FILE) {
      f.files.emplace_back(entry);
    } else if (f.others != nullptr) {
      f.others->emplace_back(entry);
    }
  };
  plat_find_matches(path.c_str(), add, &found);
  return found.files;
}

// Checks three files as one database, under links (or copies) named t.st,
// t.mp and t.nx in a directory of its own, so that nothing is renamed
// before the choice is made.
Examined examine(const std::array<std::string, 3> &paths) {
  Examined e;
  const std::string tmp = temporary_folder();
  if (tmp.empty()) {
    e.why = "no temporary directory for the check";
    return e;
  }
  // Nothing of the user's is lost when this fails (the names are second
  // names or copies); a step that fails is tried once more.
  const auto clean_up = [&tmp] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (const char *ext : kExt) {
        const std::string made = tmp + "/t." + ext;
        if (plat_exists(made.c_str()) != 0) plat_delete(made.c_str());
      }
      if (plat_remove_directory(tmp.c_str()) == 0) return;
    }
  };
  for (size_t x = 0; x < kExt.size(); ++x) {
    const std::string to = tmp + "/t." + kExt[x];
    // A link to a file is followed: the name made here must lead to the file
    // itself, not to a link whose target is read from another directory.
    if (plat_link(paths[x].c_str(), to.c_str()) != 0 && !copy_file(paths[x], to)) {
      e.why = "cannot read " + paths[x];
      clean_up();
      return e;
    }
  }
  const std::string name = tmp + "/t";
  e.sound = passes_check(name, &e.why, &e.unclean_only);
  // Say what the check found under the files' own names.
  for (size_t x = 0; x < kExt.size(); ++x) {
    const std::string link = tmp + "/t." + kExt[x];
    for (size_t at = e.why.find(link); at != std::string::npos;
         at = e.why.find(link, at + paths[x].size())) {
      e.why.replace(at, link.size(), paths[x]);
    }
  }
  if ((e.sound || e.unclean_only) && !read_items(name, e)) {
    e.sound = e.unclean_only = false;
    e.why = "not a database of variable-length records";
  }
  clean_up();
  return e;
}

// Two files hold the same data; a map file may differ in its count of
// openers, which closing a database counts down. Compared a stretch at a
// time; a read that fails gives false (and the watch notes it).
bool same_data(const std::string &a, const std::string &b, size_t ext) {
  const int fa = plat_open_read(a.c_str());
  const int fb = fa < 0 ? -1 : plat_open_read(b.c_str());
  const int64_t size = fb < 0 ? -1 : plat_size(fa);
  bool same = size >= 0 && size <= UINT32_MAX && size == plat_size(fb);
  const uint64_t total = same ? static_cast<uint64_t>(size) : 0;
  std::vector<uint8_t> x(kChunk), y(kChunk);
  for (uint64_t at = 0; same && at < total; at += kChunk) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - at));
    same =
        plat_read_at(fa, static_cast<uint32_t>(at), x.data(), want) == static_cast<int32_t>(want) &&
        plat_read_at(fb, static_cast<uint32_t>(at), y.data(), want) == static_cast<int32_t>(want);
    if (same && at == 0 && ext == kMp && want >= VLEN_H_OPENERS + 2) {
      std::memcpy(x.data() + VLEN_H_OPENERS, y.data() + VLEN_H_OPENERS, 2);
    }
    same = same && std::memcmp(x.data(), y.data(), want) == 0;
  }
  if (fb >= 0) plat_close(fb);
  if (fa >= 0) plat_close(fa);
  return same;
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
  const std::string stem = dir + "/aside-" + std::to_string(std::time(nullptr));
  for (int i = 0; i < 100; ++i) {
    const std::string path = i == 0 ? stem : stem + "-" + std::to_string(i);
    if (plat_make_directory(path.c_str(), dir.c_str()) == 0) return path;
    // Only a name already taken (by anything, a link included) is worth
    // another try.
    if (plat_find_matches(path.c_str(), nullptr, nullptr) <= 0) break;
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

// A read failed while the files were looked at: what was read says nothing.
int read_failed(std::ostream &err, const std::string &dir, const IoWatch &watch) {
  return cannot_tell(err, dir,
                     watch.first_failure() +
                         " failed while the files were looked at, so they cannot be judged; "
                         "run news-restore again once they can be read");
}

// What PAGEWIRE.OPT holds.
enum class Options { kAbsent, kConverted, kOld, kUnreadable };

Options option_state(const std::string &dir) {
  const std::vector<std::string> files = file_matches(dir + "/PAGEWIRE.OPT");
  if (files.empty()) return Options::kAbsent;
  const int fd = plat_open_read(files.front().c_str());
  if (fd < 0) return Options::kUnreadable;
  const int64_t size = plat_size(fd);
  std::array<uint8_t, OPTION_RECORD_SIZE> record{};
  Options state = Options::kOld;  // a converted file is exactly one record
  if (size < 0) {
    state = Options::kUnreadable;
  } else if (size == OPTION_RECORD_SIZE) {
    if (plat_read_at(fd, 0, record.data(), OPTION_RECORD_SIZE) != OPTION_RECORD_SIZE) {
      state = Options::kUnreadable;
    } else if (cv_option_converted(record.data(), record.size()) == 1) {
      state = Options::kConverted;
    }
  }
  if (plat_close(fd) != 0) state = Options::kUnreadable;
  return state;
}

// The renames of the plan, made in order; when one fails, those made
// before it are undone in reverse order, so the files are as they were.
struct Renames {
  std::vector<Move> made;

  bool make(const Move &m) {
    if (plat_rename(m.from.c_str(), m.to.c_str()) != 0) return false;
    made.push_back(m);
    return true;
  }
  // True when every rename made was undone.
  bool undo() {
    while (!made.empty()) {
      if (plat_rename(made.back().to.c_str(), made.back().from.c_str()) != 0) return false;
      made.pop_back();
    }
    return true;
  }
};

}  // namespace

int run_news_restore(const std::string &dir_arg, std::ostream &out, std::ostream &err) {
  const std::string dir = dir_arg.empty() ? "." : dir_arg;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err << "isamtool: " << dir << " is not a directory\n";
    return kExitCannotTell;
  }
  for (const char *base : {"newstext", "oldnews"}) {
    char twice[1024];
    if (repair_names_matched_twice((dir + "/" + base).c_str(), twice, sizeof twice) != 0) {
      return cannot_tell(err, dir, twice);
    }
  }

  IoWatch watch;
  std::array<Candidates, 3> found;
  bool any_old = false, any_new = false;
  for (size_t x = 0; x < kExt.size(); ++x) {
    for (const char *base : {"newstext", "oldnews"}) {
      std::vector<std::string> others;
      const std::vector<std::string> m = file_matches(dir + "/" + base + "." + kExt[x], &others);
      for (const std::string &o : others) {
        out << leaf(o) << " is not a file (a folder, or something else that holds no news): "
            << "passed over and left where it is\n";
      }
      if (m.empty()) continue;
      (base[0] == 'n' ? found[x].newstext : found[x].oldnews) = m.front();
      (base[0] == 'n' ? any_new : any_old) = true;
    }
  }
  if (watch.failed()) return read_failed(err, dir, watch);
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
  // of OLDNEWS, which is sound in the old layout. With the option record
  // still old, the old NEWSTEXT goes back all the same (see the top).
  bool all_pairs = true;
  for (const Candidates &f : found)
    all_pairs = all_pairs && !f.newstext.empty() && !f.oldnews.empty();
  Choice chosen;
  bool options_old = false;
  if (all_pairs) {
    const Examined now = examine({found[kSt].newstext, found[kMp].newstext, found[kNx].newstext});
    if (watch.failed()) return read_failed(err, dir, watch);
    if (now.sound && now.layout == Layout::kNew) {
      const Examined old = examine({found[kSt].oldnews, found[kMp].oldnews, found[kNx].oldnews});
      if (watch.failed()) return read_failed(err, dir, watch);
      if (old.sound && old.layout == Layout::kOld && old.keys == now.keys) {
        const Options options = option_state(dir);
        if (watch.failed() || options == Options::kUnreadable) {
          return cannot_tell(err, dir,
                             "NEWSTEXT was converted in full, but PAGEWIRE.OPT cannot be read, so "
                             "nothing tells whether its option record was converted");
        }
        if (options != Options::kOld) {
          out << dir << ": the conversion finished: NEWSTEXT holds the "
              << counted(now.records, "item", "items")
              << " of OLDNEWS in the new layout, and OLDNEWS the old database; nothing to do\n";
          return kExitRestored;
        }
        out << dir << ": NEWSTEXT holds the " << counted(now.records, "item", "items")
            << " of OLDNEWS in the new layout, but the option record in PAGEWIRE.OPT was not "
               "converted: the run's option step failed (its error box said why). Run again as "
               "things are, convfile would stop with the fatal error \"Creating News Text "
               "V-File\" (line 177), since NEWSTEXT is converted already; so the old NEWSTEXT "
               "is put back, and the next run converts both\n";
        options_old = true;
        chosen.from_old = {true, true, true};
        for (size_t x = 0; x < kExt.size(); ++x) chosen.paths[x] = found[x].oldnews;
      }
    }
  }

  if (!options_old) {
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
        reasons.push_back(
            describe(c) + ": " +
            (e.sound ? std::string("sound, but in the ") + layout_name(e.layout) + " layout"
                     : e.why));
      }
    }
    if (watch.failed()) return read_failed(err, dir, watch);

    // An old database the add-on left unclean is the one whose only findings
    // say so, when no choice is sound.
    if (sound.empty()) sound = unclean;
    if (!sound.empty()) {
      for (const Choice &c : sound) {
        if (!same_choice_data(c, sound.front())) {
          if (watch.failed()) return read_failed(err, dir, watch);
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
      const bool placed = choice_by_layout(found, chosen, why);
      if (watch.failed()) return read_failed(err, dir, watch);
      if (!placed) {
        return cannot_tell(err, dir,
                           "no choice of newstext and oldnews files forms a sound news database "
                           "in the old layout (the choices and what the check found are below), "
                           "and " +
                               why,
                           reasons);
      }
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
  if (watch.failed()) return read_failed(err, dir, watch);
  std::string aside_dir;
  if (!aside.empty()) {
    aside_dir = make_aside(dir);
    if (aside_dir.empty()) {
      return cannot_tell(err, dir, "no folder for the files to move aside can be made here");
    }
  }
  Renames renames;
  std::vector<std::string> done;
  auto stopped = [&](const Move &m, const std::string &to) {
    const size_t made = renames.made.size();
    if (renames.undo()) {
      if (!aside_dir.empty()) plat_remove_directory(aside_dir.c_str());
      err << "isamtool: " << dir << ": cannot rename " << leaf(m.from) << " to " << to << "; "
          << (made == 0 ? std::string("nothing was changed")
                        : "the " + counted(static_cast<uint32_t>(made), "rename", "renames") +
                              " made before it were undone, so nothing was changed")
          << ": run news-restore again once the files can be renamed\n";
      return kExitUnsoundOrStopped;
    }
    for (size_t i = 0; i < renames.made.size(); ++i) out << done[i] << '\n';
    err << "isamtool: " << dir << ": cannot rename " << leaf(m.from) << " to " << to
        << ", nor undo the renames before it; the steps above were done, and running "
           "news-restore again goes on from there\n";
    return kExitUnsoundOrStopped;
  };
  for (Move &m : aside) {
    m.to = aside_dir + "/" + leaf(m.from);
    if (!renames.make(m)) return stopped(m, m.to);
    done.push_back("moved " + leaf(m.from) + " (" + m.why + ") to " + leaf(aside_dir) + "/");
  }
  for (const Move &m : back) {
    if (!renames.make(m)) return stopped(m, leaf(m.to));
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

  watch.reset();
  std::string why;
  const bool sound_now = passes_check(dir + "/newstext", &why);
  if (!sound_now && watch.failed()) {
    out << dir << ": NEWSTEXT is the old database again, but " << watch.first_failure()
        << " failed during its check\nrun isamtool check NEWSTEXT before converting again\n";
    return kExitUnsoundOrStopped;
  }
  if (!sound_now) {
    out << dir << ": NEWSTEXT is the old database again, but it does not pass the check: " << why
        << "\nrun isamtool check NEWSTEXT, then isamtool recover NEWSTEXT, before converting "
           "again\n";
    return kExitUnsoundOrStopped;
  }
  out << dir
      << ": NEWSTEXT is the old database again and passes the check; convfile can run again\n";
  if (options_old) {
    out << "PAGEWIRE.OPT still holds the old option record: see that it can be written (the "
           "run's error box said why it was not), then run convfile, which converts both\n";
  }
  if (plat_find_matches((dir + "/PAGEWIRE.OP$").c_str(), nullptr, nullptr) > 0) {
    out << "PAGEWIRE.OP$ is left from an interrupted replacement of PAGEWIRE.OPT; the next run "
           "writes it afresh\n";
  }
  return kExitRestored;
}

}  // namespace isamtool
