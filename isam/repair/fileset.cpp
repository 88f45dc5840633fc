/*
 * Treats the files that share a database name and differ only in extension as one set: finds,
 * deletes, syncs and swaps them. The lookups go through one extension list, so a file with another
 * ending is left alone. The swap is done by renames, each recorded once it succeeds, so that a
 * later failure can walk the record backwards. Functions returning bool put the reason for a
 * failure in why.
 */
#include "isam/repair/fileset.h"

#include <strings.h>

#include <cstring>

#include "isam/isamv3.h"
#include "isam/repair/database.h"
#include "platform/platform.h"

namespace repair {

namespace {

const char *const kBackup = ".bak";

struct Move {
  std::string from, to;
};

// Undoes renames, last first; what cannot be undone is named in why.
void undo(const std::vector<Move> &done, std::string &why) {
  // Reverse order matters: a new file has to leave the original's name before the backup can take
  // that name again. A failed rename does not stop the loop, so the remaining files are still
  // restored.
  for (auto m = done.rbegin(); m != done.rend(); ++m) {
    if (plat_rename(m->to.c_str(), m->from.c_str()) != 0) {
      why += "; " + m->to + " could not be renamed back to " + m->from;
    }
  }
}

// The name on disk of name + ext when it exists, else "".
std::string found(const std::string &name, const std::string &ext) {
  const std::string path = name + ext;
  return plat_exists(path.c_str()) ? resolved(path) : std::string();
}

}  // namespace

const std::vector<std::string> &database_extensions() {
  static const std::vector<std::string> kExtensions = {".dt", ".mp", ".st", ".nx", ".nx$"};
  return kExtensions;
}

std::vector<std::string> existing_files(const std::string &name) {
  std::vector<std::string> out;
  for (const std::string &ext : database_extensions()) {
    std::string f = found(name, ext);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

std::string temporary_name(const std::string &name) {
  std::string t = name + "~";
  // Empty means the name plus "~" is longer than ISAM_MAX_NAME, so a name of exactly that length
  // gets no temporary name.
  return t.size() > ISAM_MAX_NAME ? std::string() : t;
}

bool remove_files(const std::string &name, std::string &why) {
  // Stops at the first failure; files earlier in the extension order are already gone by then.
  for (const std::string &f : existing_files(name)) {
    if (plat_delete(f.c_str()) != 0) {
      why = f + " cannot be deleted";
      return false;
    }
  }
  return true;
}

std::string existing_backups(const std::string &name) {
  std::string out;
  // Starts from the files present now, so a backup whose original no longer exists is not listed.
  for (const std::string &f : existing_files(name)) {
    const std::string b = f + kBackup;
    if (plat_exists(b.c_str())) out += (out.empty() ? "" : ", ") + resolved(b);
  }
  return out;
}

bool sync_files(const std::string &name, std::string &why) {
  for (const std::string &f : existing_files(name)) {
    if (plat_sync_file(f.c_str()) != 0) {
      why = f + " cannot be put on disk";
      return false;
    }
  }
  return true;
}

bool sync_directory(const std::string &name, std::string &why) {
  if (plat_sync_directory(name.c_str()) != 0) {
    why = "the folder of " + name + " cannot be put on disk";
    return false;
  }
  return true;
}

bool put_in_place(const std::string &built, const std::string &name, bool keep_originals,
                  bool overwrite, std::string &why, std::vector<std::string> *backups) {
  std::vector<Move> done;
  if (keep_originals) {
    for (const std::string &f : existing_files(name)) {
      const std::string b = f + kBackup;
      if (plat_exists(b.c_str())) {
        if (!overwrite) {
          why = resolved(b) + " exists already";
          // why is set before undo, which appends to it.
          undo(done, why);
          return false;
        }
        if (plat_delete(resolved(b).c_str()) != 0) {
          why = resolved(b) + " cannot be deleted";
          undo(done, why);
          return false;
        }
      }
      if (plat_rename(f.c_str(), b.c_str()) != 0) {
        why = f + " cannot be renamed to " + b;
        undo(done, why);
        return false;
      }
      done.push_back({f, b});
    }
  } else if (!existing_files(name).empty()) {
    why = name + " exists already";
    return false;
  }
  for (const std::string &ext : database_extensions()) {
    const std::string from = found(built, ext);
    if (from.empty()) continue;
    // The new file takes the name its original had on disk.
    std::string to = name + ext;
    for (const Move &m : done) {
      // Equal sizes make this a whole-name match ignoring case, so ".nx" cannot match ".nx$". With
      // name "DATA" and an original "data.dt", "DATA.dt" becomes "data.dt".
      if (m.from.size() == to.size() && strncasecmp(m.from.c_str(), to.c_str(), to.size()) == 0) {
        to = m.from;
      }
    }
    if (plat_rename(from.c_str(), to.c_str()) != 0) {
      why = from + " cannot be renamed to " + to;
      undo(done, why);
      return false;
    }
    done.push_back({from, to});
  }
  if (backups != nullptr) {
    for (const Move &m : done) {
      // The size test keeps the subtraction below from wrapping. Only backup moves end in ".bak";
      // new files end in a database extension.
      if (m.to.size() > std::strlen(kBackup) &&
          m.to.compare(m.to.size() - std::strlen(kBackup), std::string::npos, kBackup) == 0) {
        backups->push_back(m.to);
      }
    }
  }
  return true;
}

}  // namespace repair
