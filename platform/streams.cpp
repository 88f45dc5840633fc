// Buffered streams ("rb", "wb", "at") with the same name matching and fault plan.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internal.h"
#include "platform/platform.h"

extern "C" FILE *plat_stream_open(const char *path, const char *mode) {
  PlatFaultKind kind;
  if (platform::take_fault(PLAT_OP_OPEN, kind)) return nullptr;
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string name;
  platform::resolve(path, name);
  // POSIX has no text mode: "at" is "a", and "b" is accepted as it is.
  std::string m;
  for (const char *c = mode; *c != '\0'; ++c)
    if (*c != 't') m += *c;
  return std::fopen(name.c_str(), m.c_str());
}

extern "C" size_t plat_stream_read(void *buffer, size_t size, size_t count, FILE *stream) {
  PlatFaultKind kind;
  if (platform::take_fault(PLAT_OP_READ, kind)) {
    if (kind != PLAT_FAULT_SHORT) return 0;
    count /= 2;
  }
  if (stream == nullptr) return 0;
  return std::fread(buffer, size, count, stream);
}

extern "C" size_t plat_stream_write(const void *buffer, size_t size, size_t count, FILE *stream) {
  PlatFaultKind kind;
  if (platform::take_fault(PLAT_OP_WRITE, kind)) {
    if (kind != PLAT_FAULT_SHORT) return 0;
    count /= 2;
  }
  if (stream == nullptr) return 0;
  return std::fwrite(buffer, size, count, stream);
}

extern "C" int plat_stream_close(FILE *stream) {
  PlatFaultKind kind;
  const bool fail = platform::take_fault(PLAT_OP_CLOSE, kind);
  if (stream == nullptr) return EOF;
  const int r = std::fclose(stream);
  return fail ? EOF : r;
}
