// Case-insensitive name resolution: DOS names match without regard to case.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/internal.h"
#include "platform/platform.h"

namespace platform {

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
    dir = path.substr(0, slash == 0 ? 1 : slash);
    leaf = path.substr(slash + 1);
  }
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

}  // namespace platform

extern "C" int plat_resolve(const char *path, char *out, size_t out_size) {
  std::string resolved;
  const bool found = platform::resolve(path, resolved);
  if (out != nullptr && out_size > 0) {
    std::strncpy(out, resolved.c_str(), out_size - 1);
    out[out_size - 1] = '\0';
  }
  return found ? 1 : 0;
}
