// Handle-based file services over POSIX: create, open, positioned
// transfers, close, delete, rename and the durable replace. Reads are
// served from the handle's view of the file where it can (views.h); writes
// are always pwrite.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/internal.h"
#include "platform/views.h"

namespace {

int open_retrying(const char *name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads through these handles need not stamp the file's access time: that
// is a metadata update on every read of a record, for nothing the files
// mean. The kernel allows it only to the file's owner; anyone else opens
// the file as usual.
int open_without_access_times(const char *name, int flags, mode_t mode = 0) {
  const int fd = open_retrying(name, flags | O_NOATIME, mode);
  if (fd >= 0 || errno != EPERM) return fd;
  return open_retrying(name, flags, mode);
}

// A handle of ours, with an empty view.
int opened(int fd) {
  if (fd >= 0) platform::view_opened(fd);
  return fd;
}

int open_resolved(const char *path, int flags) {
  if (path == nullptr) return -1;
  std::string name;
  if (!platform::resolve(path, name)) {
    errno = ENOENT;
    return -1;
  }
  return opened(open_without_access_times(name.c_str(), flags));
}

// Puts what was written to the file on disk; false when that fails. It is
// opened without waiting, should it be a FIFO.
bool sync_file(const std::string &name) {
  const int fd = open_retrying(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  ::close(fd);
  return r == 0;
}

// Puts the entries of the directory that holds path on disk; false when
// that fails.
bool sync_directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : path.substr(0, slash);
  const int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  ::close(fd);
  return r == 0;
}

// Closes fd and fails with errno set to code.
int refuse(int fd, int code) {
  ::close(fd);
  errno = code;
  return -1;
}

// pread/pwrite loop until done, an error or end of file.
template <typename Fn>
int32_t transfer(uint32_t count, Fn &&step) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int32_t>(done) : PLAT_IO_ERROR;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

}  // namespace

namespace platform {

int posix_exists(const char *path) {
  if (path == nullptr) return 0;
  std::string name;
  return resolve(path, name) ? 1 : 0;
}

int posix_create(const char *path) {
  if (path == nullptr) return -1;
  std::string name;
  resolve(path, name);
  // A link at the name is never followed, and only a regular file with no
  // other name is emptied: the create must not reach a file elsewhere. (No
  // waiting at the open, should the name be a FIFO; a regular file ignores
  // the flag.)
  const int fd =
      open_without_access_times(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(fd, EIO);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return refuse(fd, EEXIST);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(fd, EIO);
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return refuse(fd, errno);
  opened(fd);
  // An existing file was emptied: handles of ours that still hold it must
  // not read what is gone from their views.
  view_cutting(fd, 0);
  return fd;
}

int posix_create_new(const char *path, unsigned mode) {
  if (path == nullptr) return -1;
  // A file of the name in another letter case counts as existing.
  std::string name;
  if (resolve(path, name)) {
    errno = EEXIST;
    return -1;
  }
  // O_EXCL fails on any existing name, a symbolic link included, without
  // following it; O_NOFOLLOW says the same once more.
  return opened(open_without_access_times(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                          static_cast<mode_t>(mode & 0777)));
}

int posix_copy_attributes(int handle, const char *source) {
  if (handle < 0 || source == nullptr) return -1;
  struct stat from;
  struct stat now;
  if (::stat(source, &from) != 0 || ::fstat(handle, &now) != 0) return -1;
  // The owner and group first (a change of owner clears set-id bits): where
  // the process may not give the file away, it keeps the group if it can,
  // and the bits below still follow.
  if ((from.st_uid != now.st_uid || from.st_gid != now.st_gid) &&
      ::fchown(handle, from.st_uid, from.st_gid) != 0 && from.st_gid != now.st_gid) {
    [[maybe_unused]] const int ignored = ::fchown(handle, static_cast<uid_t>(-1), from.st_gid);
  }
  const mode_t bits = (from.st_mode & 0777) | S_IRUSR | S_IWUSR;
  return ::fchmod(handle, bits) == 0 ? 0 : -1;
}

int posix_sync_file(const char *path) {
  if (path == nullptr) return -1;
  std::string name;
  if (!resolve(path, name)) return -1;
  return sync_file(name) ? 0 : -1;
}

int posix_sync_directory(const char *path) {
  if (path == nullptr) return -1;
  return sync_directory_of(path) ? 0 : -1;
}

int posix_open(const char *path) {
  return open_resolved(path, O_RDWR);
}

int posix_open_reading(const char *path) {
  const int fd = open_resolved(path, O_RDWR);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
  return open_resolved(path, O_RDONLY);
}

int posix_open_read(const char *path) {
  return open_resolved(path, O_RDONLY);
}

int32_t posix_read_at(int handle, uint32_t offset, void *buffer, uint32_t count) {
  if (handle < 0) return PLAT_SEEK_FAILED;
  if (view_read(handle, offset, buffer, count)) return static_cast<int32_t>(count);
  auto *bytes = static_cast<unsigned char *>(buffer);
  const int32_t n = transfer(count, [&](uint32_t done) {
    return ::pread(handle, bytes + done, count - done, static_cast<off_t>(offset) + done);
  });
  if (n > 0) view_reached(handle, uint64_t{offset} + static_cast<uint32_t>(n));
  return n;
}

int32_t posix_write_at(int handle, uint32_t offset, const void *buffer, uint32_t count) {
  if (handle < 0) return PLAT_SEEK_FAILED;
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  const int32_t n = transfer(count, [&](uint32_t done) {
    return ::pwrite(handle, bytes + done, count - done, static_cast<off_t>(offset) + done);
  });
  if (n > 0) view_reached(handle, uint64_t{offset} + static_cast<uint32_t>(n));
  return n;
}

int64_t posix_size(int handle) {
  struct stat st;
  if (handle < 0 || ::fstat(handle, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int posix_truncate(int handle, uint32_t size) {
  if (handle < 0) return -1;
  // Views stop short of the new end before the pages past it go away.
  view_cutting(handle, size);
  if (::ftruncate(handle, static_cast<off_t>(size)) != 0) return -1;
  view_truncated(handle, size);
  return 0;
}

int posix_close(int handle) {
  if (handle < 0) return -1;
  view_closing(handle);
  return ::close(handle) == 0 ? 0 : -1;
}

int posix_remove(const char *path) {
  if (path == nullptr) return -1;
  std::string name;
  if (!resolve(path, name)) return -1;
  return ::unlink(name.c_str()) == 0 ? 0 : -1;
}

int posix_rename(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return -1;
  std::string source;
  std::string target;
  if (!resolve(from, source)) return -1;
  if (resolve(to, target)) return -1;
  // One atomic step that refuses an existing target, as DOS rename does: an
  // interruption leaves the file under exactly one of its two names. (A link
  // followed by an unlink could leave it under both, and a later create of
  // the old name would then truncate the renamed file.)
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace flag: the target was checked above.
  return ::rename(source.c_str(), to) == 0 ? 0 : -1;
}

int posix_replace(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return -1;
  std::string source;
  std::string target;
  if (!resolve(from, source)) return -1;
  // The existing file in whatever case, so no second one appears beside it.
  resolve(to, target);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(source.c_str(), st.st_mode & 07777);
  }
  // Without its bytes on disk first, a crash soon after the rename can
  // leave the name on an empty file on some file systems: the old file is
  // lost and the new one never arrived.
  if (!sync_file(source)) return -1;
  if (::rename(source.c_str(), target.c_str()) != 0) return -1;
  // The rename has happened; a failure to make it durable changes nothing.
  (void)sync_directory_of(target);
  return 0;
}

}  // namespace platform
