/*
 * Searches a database's folder for each of its file names without regard to letter case, and stops
 * at the first name whose folder cannot be listed or that two or more files match. The form that
 * returns a string drops the enum, so its caller tests for an empty sentence.
 */
#include "isam/repair/names.h"

#include "platform/platform.h"

namespace repair {

bool case_matches(const std::string &path, std::vector<std::string> &found) {
  found.clear();
  const auto add = [](void *c, const char *entry, int) {
    static_cast<std::vector<std::string> *>(c)->emplace_back(entry);
  };
  // Zero still counts as success; only a negative result means the listing failed.
  return plat_find_matches(path.c_str(), add, &found) >= 0;
}

std::string names_matched_twice(const std::string &base) {
  std::string why;
  names_matched_twice(base, why);
  return why;
}

NameClash names_matched_twice(const std::string &base, std::string &why) {
  why.clear();
  for (const char *ext : {".dt", ".mp", ".st", ".nx", ".nx$"}) {
    std::vector<std::string> files;
    if (!case_matches(base + ext, files)) {
      why = "the folder of " + base + ext +
            " cannot be listed, so nothing tells whether one of the database's names matches "
            "two files (names differ only in letter case); see that the folder can be read";
      return NameClash::kUnlisted;
    }
    if (files.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < files.size(); ++i) {
      // Three files a, b and c are listed as "a, b and c".
      list += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i];
    }
    why = base + ext + " matches " + std::to_string(files.size()) + " files, " + list +
          ", whose names differ only in letter case; the engine would take one of them and "
          "nothing tells which belongs to the database: move all but one into another directory";
    return NameClash::kTwice;
  }
  return NameClash::kNone;
}

}  // namespace repair
