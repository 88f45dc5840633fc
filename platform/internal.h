// Inside of the platform layer: name resolution and the POSIX services the
// default table of operations is made of.
#ifndef PLATFORM_INTERNAL_H
#define PLATFORM_INTERNAL_H

#include <string>

#include "platform/platform.h"

namespace platform {

bool exists_exact(const std::string &path);
// Finds the name on disk; out is the path as given when nothing matches.
bool resolve(const std::string &path, std::string &out);

// The POSIX services, one per member of PlatIo, with the results the
// plat_* functions document.
int posix_exists(const char *path);
int posix_create(const char *path);
int posix_open(const char *path);
int posix_open_read(const char *path);
int posix_open_reading(const char *path);
int32_t posix_read_at(int handle, uint32_t offset, void *buffer, uint32_t count);
int32_t posix_write_at(int handle, uint32_t offset, const void *buffer, uint32_t count);
int64_t posix_size(int handle);
int posix_truncate(int handle, uint32_t size);
int posix_close(int handle);
int posix_remove(const char *path);
int posix_rename(const char *from, const char *to);
int posix_replace(const char *from, const char *to);
int posix_matches(const char *path, char *first, char *second, size_t size);
int posix_resolve(const char *path, char *out, size_t out_size);
FILE *posix_stream_open(const char *path, const char *mode);
size_t posix_stream_read(void *buffer, size_t size, size_t count, FILE *stream);
size_t posix_stream_write(const void *buffer, size_t size, size_t count, FILE *stream);
int posix_stream_close(FILE *stream);
int posix_create_new(const char *path, unsigned mode);
int posix_copy_attributes(int handle, const char *source);
int posix_sync_file(const char *path);
int posix_sync_directory(const char *path);
int posix_find_matches(const char *path, PlatFoundFn found, void *context);
int posix_make_directory(const char *path, const char *like);
int posix_remove_directory(const char *path);
int posix_link(const char *from, const char *to);

}  // namespace platform

#endif
