// Buffered streams ("rb", "wb", "at") over stdio, with the same name matching.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace platform {

namespace {

int open_retrying(const char *name, int flags) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The descriptor of a stream that writes: an existing file is appended to
// (or, for "w", emptied) as it is found, but a new file is only ever made
// under the name itself, never through a link left at it (dangling or not:
// a "w" stream refuses a link at all, since it would empty the file the
// link names).
int open_for_writing(const char *name, bool append, bool update) {
  const int access = update ? O_RDWR : O_WRONLY;
  if (!append) return open_retrying(name, access | O_CREAT | O_TRUNC | O_NOFOLLOW);
  const int existing = open_retrying(name, access | O_APPEND);
  if (existing >= 0 || errno != ENOENT) return existing;
  return open_retrying(name, access | O_APPEND | O_CREAT | O_EXCL);
}

}  // namespace

FILE *posix_stream_open(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string name;
  resolve(path, name);
  // POSIX has no text mode: "at" is "a", and "b" is accepted as it is.
  std::string m;
  for (const char *c = mode; *c != '\0'; ++c)
    if (*c != 't') m += *c;
  if (m.empty() || (m[0] != 'a' && m[0] != 'w')) return std::fopen(name.c_str(), m.c_str());
  const int fd = open_for_writing(name.c_str(), m[0] == 'a', m.find('+') != std::string::npos);
  if (fd < 0) return nullptr;
  FILE *stream = ::fdopen(fd, m.c_str());
  if (stream == nullptr) ::close(fd);
  return stream;
}

size_t posix_stream_read(void *buffer, size_t size, size_t count, FILE *stream) {
  if (stream == nullptr) return 0;
  return std::fread(buffer, size, count, stream);
}

size_t posix_stream_write(const void *buffer, size_t size, size_t count, FILE *stream) {
  if (stream == nullptr) return 0;
  return std::fwrite(buffer, size, count, stream);
}

int posix_stream_close(FILE *stream) {
  if (stream == nullptr) return EOF;
  return std::fclose(stream);
}

}  // namespace platform
