/*
 * Gathers a directory's paths through opendir and readdir, then sorts them, because readdir
 * promises no order and callers need a repeatable one.
 */
#include "support/files_in.h"

#include <dirent.h>

#include <algorithm>

namespace testsupport {

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
