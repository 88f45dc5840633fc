// The table of operations every plat_* call goes through: the POSIX one by
// default, or one an embedder or a test installs.
#include <atomic>
#include <string>

#include "platform/held.h"
#include "platform/internal.h"
#include "platform/views.h"

namespace held = platform::held;

namespace {

// Forwards the C entry points to one shared table of function pointers, loaded again from an
// atomic pointer at each use. plat_create becomes a make-new-and-copy-attributes sequence while
// this thread has a create rule. Calls that read, write, size, truncate or close a handle go by
// the held-write layer while it holds anything. The two read hints skip the table and work only
// while kPosix itself is current. kPosix is filled by position, so its order must follow PlatIo:
// open, open_read and open_reading share a type and would swap unnoticed.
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
    platform::posix_create_new,
    platform::posix_copy_attributes,
    platform::posix_sync_file,
    platform::posix_sync_directory,
    platform::posix_find_matches,
    platform::posix_make_directory,
    platform::posix_remove_directory,
    platform::posix_link,
};

// Constant-initialised, so that a table installed by a static initialiser
// elsewhere is never overwritten by this one's initialisation.
constinit std::atomic<const PlatIo *> current{&kPosix};

// The acquire pairs with the release in plat_io_install, so a thread that sees a new table also
// sees the members filled in before it was installed.
const PlatIo &io() {
  return *current.load(std::memory_order_acquire);
}

// The version is compared first and && stops there, so the pointers of a table laid out for
// another version are not read.
bool complete(const PlatIo &t) {
  return t.version == PLAT_IO_VERSION && t.exists && t.create && t.open && t.open_read &&
         t.open_reading && t.read_at && t.write_at && t.size && t.truncate && t.close && t.remove &&
         t.rename && t.replace && t.matches && t.resolve && t.stream_open && t.stream_read &&
         t.stream_write && t.stream_close && t.create_new && t.copy_attributes && t.sync_file &&
         t.sync_directory && t.find_matches && t.make_directory && t.remove_directory && t.link;
}

// The create rule of this thread (plat_create_new_like).
struct CreateRule {
  bool set = false;
  // Keeps a NULL stem apart from an empty one: with "" the counterpart of "N~.mp" is ".mp" itself,
  // with NULL no counterpart is looked for.
  bool has_stem = false;
  std::string stem;
  std::string file;  // "" when none was given
};
thread_local CreateRule rule;

// The existing file a new file at path takes after under the rule, or ""
// (the umask's bits).
std::string source_for(const char *path) {
  const std::string p = path;
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  // The dot must come after the last slash: in "a.b/N" the dot is at 1 and the slash at 3, so
  // there is no extension and the stem is passed over.
  if (rule.has_stem && dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string counterpart = rule.stem + p.substr(dot);
    std::string on_disk;
    if (platform::resolve(counterpart, on_disk)) return on_disk;
  }
  std::string on_disk;
  if (!rule.file.empty() && platform::resolve(rule.file, on_disk)) return on_disk;
  return std::string();
}

// A file made new under the rule: with no bits at all while it takes its
// source's, so that it is never more open than the source.
int create_under_rule(const char *path) {
  if (path == nullptr) return -1;
  const std::string source = source_for(path);
  const int fd = io().create_new(path, source.empty() ? 0666u : 0u);
  // A failed create must return before the clean-up below: create_new also fails on a name that
  // exists, and removing path then would delete a file this call did not make.
  if (fd < 0 || source.empty()) return fd;
  if (io().copy_attributes(fd, source.c_str()) != 0) {
    io().close(fd);
    io().remove(path);
    return -1;
  }
  return fd;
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
  if (rule.set) return create_under_rule(path);
  return io().create(path);
}
// Rules do not nest: a second call replaces the first whole, and plat_create_plain ends whichever
// is set. With both arguments NULL the rule still counts as set, so creates still refuse an
// existing name.
void plat_create_new_like(const char *stem, const char *file) {
  rule.set = true;
  rule.has_stem = stem != nullptr;
  rule.stem = stem != nullptr ? stem : "";
  rule.file = file != nullptr ? file : "";
}
void plat_create_plain(void) {
  rule = CreateRule{};
}
int plat_create_new(const char *path, unsigned mode) {
  return io().create_new(path, mode);
}
int plat_copy_attributes(int handle, const char *source) {
  return io().copy_attributes(handle, source);
}
int plat_sync_file(const char *path) {
  return io().sync_file(path);
}
int plat_sync_directory(const char *path) {
  return io().sync_directory(path);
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
void plat_prefetch(int handle, uint32_t offset, uint32_t count) {
  // The table is told by its address, so even a member-for-member copy of kPosix turns the hint
  // off.
  if (&io() == &kPosix) platform::view_prefetch(handle, offset, count);
}
int plat_peek(int handle, uint32_t offset, void *buffer, uint32_t count) {
  if (&io() != &kPosix || buffer == nullptr) return 0;
  return platform::view_peek(handle, offset, buffer, count) ? 1 : 0;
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
  // A held write may lie past the end on disk: 50 bytes held at 4096 over a 100-byte file make the
  // size 4146, where the file itself still has 100.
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
  // A failed write-back outweighs a close that worked: written -1 with closed 0 gives -1, so the
  // caller learns that held bytes did not all reach the file.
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
// Works on names alone, so bytes still held on a handle of from are not written back here; write
// them back or close the handle first.
int plat_replace(const char *from, const char *to) {
  return io().replace(from, to);
}
int plat_matches(const char *path, char *first, char *second, size_t size) {
  return io().matches(path, first, second, size);
}
int plat_find_matches(const char *path, PlatFoundFn found, void *context) {
  return io().find_matches(path, found, context);
}
int plat_make_directory(const char *path, const char *like) {
  return io().make_directory(path, like);
}
int plat_remove_directory(const char *path) {
  return io().remove_directory(path);
}
int plat_link(const char *from, const char *to) {
  return io().link(from, to);
}
int plat_resolve(const char *path, char *out, size_t out_size) {
  return io().resolve(path, out, out_size);
}
FILE *plat_stream_open(const char *path, const char *mode) {
  return io().stream_open(path, mode);
}
// Streams are no handles and do not ask the held-write layer, so a stream sees only what has
// already reached the file.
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
