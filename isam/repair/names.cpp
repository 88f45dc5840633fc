#include "isam/repair/names.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>

namespace repair {

std::vector<std::string> case_matches(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> found;
  if (leaf.empty()) return found;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent *e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, leaf.c_str()) == 0) found.push_back(prefix + e->d_name);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

std::string names_matched_twice(const std::string &base) {
  for (const char *ext : {".dt", ".mp", ".st", ".nx", ".nx$"}) {
    const std::vector<std::string> files = case_matches(base + ext);
    if (files.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < files.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i];
    }
    return base + ext + " matches " + std::to_string(files.size()) + " files, " + list +
           ", whose names differ only in letter case; the engine would take one of them and "
           "nothing tells which belongs to the database: move all but one into another directory";
  }
  return "";
}

}  // namespace repair
