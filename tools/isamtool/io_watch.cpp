/*
 * Puts a layer of wrappers over the platform's file calls to remember the first one that failed,
 * in words that name the file where it is known. The IoWatch constructor saves the current call
 * table and installs kWatch; from then on each wrapper passes its call to the saved table and
 * returns the result unchanged, and the destructor puts the saved table back. Paths are recorded
 * when a handle is opened and dropped when it is closed, so a failure on a bare handle can still
 * be named. All of this lives in one shared state, which limits the program to one watch at a
 * time.
 */
#include "tools/isamtool/io_watch.h"

#include <cstdint>
#include <map>
#include <string>

#include "platform/platform.h"

namespace isamtool {

namespace {

struct State {
  // Set while a watch is installed, and null otherwise; the constructor uses it to tell whether
  // another watch is active.
  const PlatIo *below = nullptr;
  std::map<int, std::string> names;  // open handles and the path each was opened with
  std::string failure;
};

State state;

// Keeps the first failure, since later ones are often its consequences. An empty text would count
// as no failure.
void note(const std::string &what) {
  if (state.failure.empty()) state.failure = what;
}

// A handle opened before the watch was installed has no entry and is called "a file".
std::string name_of(int handle) {
  const auto it = state.names.find(handle);
  return it == state.names.end() ? "a file" : it->second;
}

// A failed open is noted only when the path exists, so probing for an absent file does not count
// as a failure. The check uses the table below directly.
int opened(int handle, const char *path, const char *verb) {
  if (handle >= 0) {
    state.names[handle] = path;
  } else if (state.below->exists(path) != 0) {
    note(std::string(verb) + " " + path);
  }
  return handle;
}

int w_exists(const char *path) {
  return state.below->exists(path);
}
int w_create(const char *path) {
  const int h = state.below->create(path);
  if (h >= 0) {
    state.names[h] = path;
  } else {
    // Noted without asking whether the path exists, because its absence is normal before a create.
    note(std::string("creating ") + path);
  }
  return h;
}
int w_open(const char *path) {
  return opened(state.below->open(path), path, "opening");
}
int w_open_read(const char *path) {
  return opened(state.below->open_read(path), path, "opening");
}
int w_open_reading(const char *path) {
  return opened(state.below->open_reading(path), path, "opening");
}
int32_t w_read_at(int handle, uint32_t offset, void *buffer, uint32_t count) {
  const int32_t got = state.below->read_at(handle, offset, buffer, count);
  if (got < 0) {
    note("reading " + name_of(handle));
  } else if (static_cast<uint32_t>(got) < count) {
    const int64_t size = state.below->size(handle);
    // A short read is a failure only if the file goes on past the bytes received, or if its size
    // cannot be learned. In a file of 100 bytes, asking for 50 at offset 80 and getting 20 is the
    // normal end; getting 10 is noted, as 100 is more than 90. The sum is made in 64 bits so that
    // it cannot wrap.
    if (size < 0 || static_cast<uint64_t>(size) > uint64_t{offset} + static_cast<uint32_t>(got)) {
      note("reading " + name_of(handle));
    }
  }
  return got;
}
int32_t w_write_at(int handle, uint32_t offset, const void *buffer, uint32_t count) {
  const int32_t put = state.below->write_at(handle, offset, buffer, count);
  // Covers both an error result and a write that stopped short.
  if (put != static_cast<int32_t>(count)) note("writing " + name_of(handle));
  return put;
}
int64_t w_size(int handle) {
  return state.below->size(handle);
}
int w_truncate(int handle, uint32_t size) {
  const int r = state.below->truncate(handle, size);
  if (r != 0) note("cutting " + name_of(handle));
  return r;
}
int w_close(int handle) {
  // The name is taken before the entry goes. The entry is dropped even if the close fails, since
  // the number may be given to another file later.
  const std::string name = name_of(handle);
  state.names.erase(handle);
  const int r = state.below->close(handle);
  if (r != 0) note("closing " + name);
  return r;
}
int w_remove(const char *path) {
  return state.below->remove(path);
}
// A failure is returned but not noted, as with remove, replace and link. A handle open across the
// rename keeps the name it was opened with.
int w_rename(const char *from, const char *to) {
  return state.below->rename(from, to);
}
int w_replace(const char *from, const char *to) {
  return state.below->replace(from, to);
}
int w_matches(const char *path, char *first, char *second, size_t size) {
  return state.below->matches(path, first, second, size);
}
int w_resolve(const char *path, char *out, size_t out_size) {
  return state.below->resolve(path, out, out_size);
}
// A missing file is noted here too, unlike in opened(). Streams are not entered in names, so later
// failures on them cannot give a path.
FILE *w_stream_open(const char *path, const char *mode) {
  FILE *f = state.below->stream_open(path, mode);
  if (f == nullptr) note(std::string("opening ") + path);
  return f;
}
// A short count is not noted, because it may simply be the end of the stream.
size_t w_stream_read(void *buffer, size_t size, size_t count, FILE *stream) {
  return state.below->stream_read(buffer, size, count, stream);
}
size_t w_stream_write(const void *buffer, size_t size, size_t count, FILE *stream) {
  const size_t put = state.below->stream_write(buffer, size, count, stream);
  if (put != count) note("writing a stream");
  return put;
}
int w_stream_close(FILE *stream) {
  const int r = state.below->stream_close(stream);
  if (r != 0) note("closing a stream");
  return r;
}

int w_create_new(const char *path, unsigned mode) {
  const int h = state.below->create_new(path, mode);
  if (h >= 0) {
    state.names[h] = path;
  } else {
    note(std::string("creating ") + path);
  }
  return h;
}
int w_copy_attributes(int handle, const char *source) {
  const int r = state.below->copy_attributes(handle, source);
  if (r != 0) note("giving " + name_of(handle) + " the attributes of " + source);
  return r;
}
int w_sync_file(const char *path) {
  const int r = state.below->sync_file(path);
  if (r != 0) note(std::string("putting ") + path + " on disk");
  return r;
}
int w_sync_directory(const char *path) {
  const int r = state.below->sync_directory(path);
  if (r != 0) note(std::string("putting the folder of ") + path + " on disk");
  return r;
}

int w_find_matches(const char *path, PlatFoundFn found, void *context) {
  const int r = state.below->find_matches(path, found, context);
  // Only a negative result is a failure; finding nothing is not.
  if (r < 0) note(std::string("listing the folder of ") + path);
  return r;
}
int w_make_directory(const char *path, const char *like) {
  const int r = state.below->make_directory(path, like);
  if (r != 0) note(std::string("making the folder ") + path);
  return r;
}
int w_remove_directory(const char *path) {
  return state.below->remove_directory(path);
}
int w_link(const char *from, const char *to) {
  return state.below->link(from, to);
}

// Filled by position, so the order must follow the members of PlatIo. Wrappers of the same
// signature, such as w_open and w_open_read, could be swapped without a compile error.
const PlatIo kWatch = {
    PLAT_IO_VERSION,  w_exists,           w_create,      w_open,           w_open_read,
    w_open_reading,   w_read_at,          w_write_at,    w_size,           w_truncate,
    w_close,          w_remove,           w_rename,      w_replace,        w_matches,
    w_resolve,        w_stream_open,      w_stream_read, w_stream_write,   w_stream_close,
    w_create_new,     w_copy_attributes,  w_sync_file,   w_sync_directory, w_find_matches,
    w_make_directory, w_remove_directory, w_link};

}  // namespace

IoWatch::IoWatch() {
  // A second watch leaves the shared state alone, so the active one keeps its names and its
  // failure.
  if (state.below != nullptr) return;  // one watch at a time
  state.below = plat_io_current();
  state.failure.clear();
  state.names.clear();
  installed_ = plat_io_install(&kWatch) == 0;
  // Releases the state again, so that a later watch can try to install.
  if (!installed_) state.below = nullptr;
}

IoWatch::~IoWatch() {
  if (!installed_) return;
  plat_io_install(state.below);
  // Lets the next watch install. The failure text is left for that watch's constructor to clear.
  state.below = nullptr;
  state.names.clear();
}

// A watch that was not installed reports no failure, even if the active one has noted something.
bool IoWatch::failed() const {
  return installed_ && !state.failure.empty();
}

std::string IoWatch::first_failure() const {
  return installed_ ? state.failure : "";
}

// Leaves the names in place, so files still open can be named in failures after the reset.
void IoWatch::reset() {
  state.failure.clear();
}

}  // namespace isamtool
