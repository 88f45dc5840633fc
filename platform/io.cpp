// The table of operations every plat_* call goes through: the POSIX one by
// default, or one an embedder or a test installs.
#include <atomic>

#include "platform/held.h"
#include "platform/internal.h"

namespace held = platform::held;

namespace {

constexpr PlatIo kPosix = {
    PLAT_IO_VERSION,
    platform::posix_exists,
    platform::posix_create,
    platform::posix_open,
    platform::posix_open_read,
    platform::posix_open_reading,
    platform::posix_read_at,
    platform::posix_write_at,
    platform::posix_size,
    platform::posix_truncate,
    platform::posix_close,
    platform::posix_remove,
    platform::posix_rename,
    platform::posix_replace,
    platform::posix_matches,
    platform::posix_resolve,
    platform::posix_stream_open,
    platform::posix_stream_read,
    platform::posix_stream_write,
    platform::posix_stream_close,
};

// Constant-initialised, so that a table installed by a static initialiser
// elsewhere is never overwritten by this one's initialisation.
constinit std::atomic<const PlatIo *> current{&kPosix};

const PlatIo &io() {
  return *current.load(std::memory_order_acquire);
}

bool complete(const PlatIo &t) {
  return t.version == PLAT_IO_VERSION && t.exists && t.create && t.open && t.open_read &&
         t.open_reading && t.read_at && t.write_at && t.size && t.truncate && t.close && t.remove &&
         t.rename && t.replace && t.matches && t.resolve && t.stream_open && t.stream_read &&
         t.stream_write && t.stream_close;
}

}  // namespace

extern "C" {

const PlatIo *plat_io_posix(void) {
  return &kPosix;
}

const PlatIo *plat_io_current(void) {
  return current.load(std::memory_order_acquire);
}

int plat_io_install(const PlatIo *table) {
  if (table == nullptr) table = &kPosix;
  if (!complete(*table)) return -1;
  current.store(table, std::memory_order_release);
  return 0;
}

int plat_exists(const char *path) {
  return io().exists(path);
}
int plat_create(const char *path) {
  return io().create(path);
}
int plat_open(const char *path) {
  return io().open(path);
}
int plat_open_read(const char *path) {
  return io().open_read(path);
}
int plat_open_reading(const char *path) {
  return io().open_reading(path);
}
int32_t plat_read_at(int handle, uint32_t offset, void *buffer, uint32_t count) {
  if (held::any()) return held::read_at(handle, offset, buffer, count, io());
  return io().read_at(handle, offset, buffer, count);
}
int32_t plat_write_at(int handle, uint32_t offset, const void *buffer, uint32_t count) {
  if (held::any()) return held::write_at(handle, offset, buffer, count, io());
  return io().write_at(handle, offset, buffer, count);
}
int64_t plat_size(int handle) {
  if (held::any()) return held::size(handle, io());
  return io().size(handle);
}
int plat_truncate(int handle, uint32_t size) {
  if (held::any()) return held::truncate(handle, size, io());
  return io().truncate(handle, size);
}
int plat_close(int handle) {
  // Held writes go down before the handle does; the handle goes either way.
  const int written = held::any() ? held::release(handle, io()) : 0;
  const int closed = io().close(handle);
  return written == 0 ? closed : -1;
}
int plat_hold_writes(int handle, uint32_t budget) {
  return held::hold(handle, budget, io());
}
int plat_write_held(int handle) {
  return held::any() ? held::write_back(handle, io()) : 0;
}
int plat_delete(const char *path) {
  return io().remove(path);
}
int plat_rename(const char *from, const char *to) {
  return io().rename(from, to);
}
int plat_replace(const char *from, const char *to) {
  return io().replace(from, to);
}
int plat_matches(const char *path, char *first, char *second, size_t size) {
  return io().matches(path, first, second, size);
}
int plat_resolve(const char *path, char *out, size_t out_size) {
  return io().resolve(path, out, out_size);
}
FILE *plat_stream_open(const char *path, const char *mode) {
  return io().stream_open(path, mode);
}
size_t plat_stream_read(void *buffer, size_t size, size_t count, FILE *stream) {
  return io().stream_read(buffer, size, count, stream);
}
size_t plat_stream_write(const void *buffer, size_t size, size_t count, FILE *stream) {
  return io().stream_write(buffer, size, count, stream);
}
int plat_stream_close(FILE *stream) {
  return io().stream_close(stream);
}

}  // extern "C"
