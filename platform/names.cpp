// Case-insensitive name resolution: DOS names match without regard to case.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal.h"

namespace platform {

// Finds the names on disk that equal a given one apart from letter case. resolve settles on one:
// the exact spelling if stat finds it, else the first match in the order readdir gives.
// matching_names collects all the matches and sorts them, for posix_matches and posix_find_matches
// to report. Only the last path component is matched loosely; the directory part is used as given.
// Nothing is kept between calls, so each one looks at the disk anew.
bool exists_exact(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool resolve(const std::string &path, std::string &out) {
  if (exists_exact(path)) {
    out = path;
    return true;
  }
  std::string dir;
  std::string leaf;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    leaf = path;
  } else {
    // A slash at 0 is kept, so "/x" is looked for in "/" and not in an empty directory name.
    dir = path.substr(0, slash == 0 ? 1 : slash);
    leaf = path.substr(slash + 1);
  }
  // Callers may use out even after a false result: posix_stream_open creates a new file under it.
  out = path;
  if (leaf.empty()) return false;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent *e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, leaf.c_str()) == 0) {
      out = (slash == std::string::npos) ? std::string(e->d_name)
                                         : path.substr(0, slash + 1) + e->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

namespace {

enum class Listed { kListed, kNoFolder, kUnreadable };

// The names in path's directory equal to its last component without regard
// to letter case, in byte order, and the prefix that makes them paths in
// the form of `path`.
Listed matching_names(const char *path, std::string &prefix, std::vector<std::string> &names) {
  names.clear();
  if (path == nullptr) return Listed::kUnreadable;
  const std::string whole = path;
  const auto slash = whole.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : whole.substr(0, slash == 0 ? 1 : slash);
  prefix = slash == std::string::npos ? "" : whole.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (leaf.empty()) return Listed::kUnreadable;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) {
    struct stat st;
    // Only ENOENT means no folder. One that exists but may not be listed passes stat, and a path
    // through a plain file fails with ENOTDIR; both are kUnreadable.
    return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT ? Listed::kNoFolder
                                                            : Listed::kUnreadable;
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent *e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, leaf.c_str()) == 0) names.emplace_back(e->d_name);
  }
  // Taken before closedir, which may change errno.
  const bool listed = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return listed ? Listed::kListed : Listed::kUnreadable;
}

}  // namespace

int posix_matches(const char *path, char *first, char *second, size_t size) {
  const auto give = [size](char *out, const std::string &text) {
    if (out == nullptr || size == 0) return;
    std::strncpy(out, text.c_str(), size - 1);
    out[size - 1] = '\0';
  };
  give(first, "");
  give(second, "");
  std::string prefix;
  std::vector<std::string> found;
  // A missing folder is -1 here too, while posix_find_matches gives 0 for it.
  if (matching_names(path, prefix, found) != Listed::kListed) return -1;
  if (!found.empty()) give(first, prefix + found[0]);
  if (found.size() > 1) give(second, prefix + found[1]);
  return static_cast<int>(found.size());
}

int posix_find_matches(const char *path, PlatFoundFn found, void *context) {
  std::string prefix;
  std::vector<std::string> names;
  switch (matching_names(path, prefix, names)) {
    case Listed::kListed:
      break;
    case Listed::kNoFolder:
      // A folder that is not there holds no entry; one that is there and
      // cannot be read says nothing of what it holds.
      return 0;
    case Listed::kUnreadable:
      return -1;
  }
  // The directory is already closed and its names copied, so found may rename or delete entries
  // without upsetting the walk.
  for (const std::string &name : names) {
    if (found == nullptr) continue;
    const std::string entry = prefix + name;
    struct stat st;
    const bool file = ::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    found(context, entry.c_str(), file ? PLAT_ENTRY_FILE : PLAT_ENTRY_OTHER);
  }
  return static_cast<int>(names.size());
}

int posix_resolve(const char *path, char *out, size_t out_size) {
  std::string resolved;
  const bool found = resolve(path, resolved);
  if (out != nullptr && out_size > 0) {
    // A name too long is cut without notice: out_size 8 keeps 7 characters. The result tells only
    // whether a file was found.
    std::strncpy(out, resolved.c_str(), out_size - 1);
    out[out_size - 1] = '\0';
  }
  return found ? 1 : 0;
}

}  // namespace platform
