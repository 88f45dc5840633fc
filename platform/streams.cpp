// Buffered streams ("rb", "wb", "at") over stdio, with the same name matching.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace platform {

FILE *posix_stream_open(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string name;
  resolve(path, name);
  // POSIX has no text mode: "at" is "a", and "b" is accepted as it is.
  std::string m;
  for (const char *c = mode; *c != '\0'; ++c)
    if (*c != 't') m += *c;
  return std::fopen(name.c_str(), m.c_str());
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
