// Folders and second names: a folder made new with the attributes of
// another, an empty folder removed, a hard link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"

namespace platform {

int posix_make_directory(const char *path, const char *like) {
  if (path == nullptr) return -1;
  struct stat from;
  if (like != nullptr && (::stat(like, &from) != 0 || !S_ISDIR(from.st_mode))) return -1;
  // Made closed (0700) and opened only afterwards, so that it is never more
  // open than `like` at any moment.
  if (::mkdir(path, S_IRWXU) != 0) return -1;
  if (like == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool given = fd >= 0;
  if (given) {
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      given = false;
    } else if ((from.st_uid != now.st_uid || from.st_gid != now.st_gid) &&
               ::fchown(fd, from.st_uid, from.st_gid) != 0 && from.st_gid != now.st_gid) {
      // Where the process may not give the folder away it keeps the group
      // if it can; the bits below still follow.
      [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), from.st_gid);
    }
    given = given && ::fchmod(fd, (from.st_mode & 0777) | S_IRWXU) == 0;
    ::close(fd);
  }
  if (!given) {
    const int saved = errno;
    ::rmdir(path);
    errno = saved;
    return -1;
  }
  return 0;
}

int posix_remove_directory(const char *path) {
  if (path == nullptr) return -1;
  return ::rmdir(path) == 0 ? 0 : -1;
}

int posix_link(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return -1;
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : -1;
}

}  // namespace platform
