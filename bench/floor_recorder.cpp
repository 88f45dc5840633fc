// The recording table of the floor benchmark: linked into a benchmark-only
// build of the converter, it wraps the platform's table before main when
// FLOOR_TRACE names a file, passes every call down unchanged and appends the
// file-changing ones (and the opens and closes of their handles) to that
// file, in the format of floor_trace.h. Without the variable it installs
// nothing. Reads are not recorded: the replay makes none.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "floor_trace.h"
#include "platform/platform.h"

namespace {

using namespace bench;

// The table that was in force before this one; every wrapper forwards to it.
const PlatIo *below = nullptr;
FILE *trace = nullptr;
// Grows only at the end, so a number is never given out twice; a closed stream leaves a null in
// its place.
std::vector<FILE *> streams;  // stream number -> stream, for writes and closes

// The name on disk, as the replay must use it.
void on_disk(const char *path, char (&out)[4096]) {
  // A null path gives an empty name. The wrappers resolve before they make the call, while the
  // directory is still as the caller saw it.
  out[0] = '\0';
  if (path != nullptr) below->resolve(path, out, sizeof out);
}

// Appends one entry: a fixed part of kFloorEntrySize bytes, then both names without terminators,
// their lengths being in the fixed part. The numbers are copied in the machine's byte order, and
// load in floor_replay.cpp reads them back from the same positions, so the two must change
// together.
void put(FloorOp op, int32_t handle, uint32_t offset, uint32_t count, const char *first = "",
         const char *second = "") {
  uint8_t entry[kFloorEntrySize] = {};
  const auto first_length = static_cast<uint16_t>(std::strlen(first));
  const auto second_length = static_cast<uint16_t>(std::strlen(second));
  entry[0] = op;
  std::memcpy(entry + 2, &first_length, 2);
  std::memcpy(entry + 4, &handle, 4);
  std::memcpy(entry + 8, &offset, 4);
  std::memcpy(entry + 12, &count, 4);
  std::memcpy(entry + 16, &second_length, 2);
  std::fwrite(entry, 1, sizeof entry, trace);
  std::fwrite(first, 1, first_length, trace);
  std::fwrite(second, 1, second_length, trace);
}

// Shared by the three ways of opening; a failed open leaves no entry. The replay drops an open
// again if no write or truncation follows before the close.
int opened(int handle, const char *name) {
  if (handle >= 0) put(kFloorOpen, handle, 0, 0, name);
  return handle;
}

int exists(const char *path) {
  return below->exists(path);
}
int create(const char *path) {
  char name[4096];
  on_disk(path, name);
  const int handle = below->create(path);
  if (handle >= 0) put(kFloorCreate, handle, 0, 0, name);
  return handle;
}
int open(const char *path) {
  char name[4096];
  on_disk(path, name);
  return opened(below->open(path), name);
}
int open_read(const char *path) {
  char name[4096];
  on_disk(path, name);
  return opened(below->open_read(path), name);
}
int open_reading(const char *path) {
  char name[4096];
  on_disk(path, name);
  return opened(below->open_reading(path), name);
}
int32_t read_at(int handle, uint32_t offset, void *buffer, uint32_t count) {
  return below->read_at(handle, offset, buffer, count);
}
int32_t write_at(int handle, uint32_t offset, const void *buffer, uint32_t count) {
  const int32_t n = below->write_at(handle, offset, buffer, count);
  // Records what was written, not what was asked: if 300 of 512 bytes went out, the entry says
  // 300, and the replay insists on writing exactly that many.
  if (n > 0) put(kFloorWrite, handle, offset, static_cast<uint32_t>(n));
  return n;
}
int64_t size(int handle) {
  return below->size(handle);
}
int truncate(int handle, uint32_t to) {
  const int r = below->truncate(handle, to);
  // The new length travels in the offset field, where the replay takes it from for ftruncate.
  if (r == 0) put(kFloorTruncate, handle, to, 0);
  return r;
}
int close(int handle) {
  // Handle numbers can be reused, so this entry has to come before the next open of the same
  // number: load ends the handle's current opening here.
  put(kFloorClose, handle, 0, 0);
  return below->close(handle);
}
int remove(const char *path) {
  char name[4096];
  on_disk(path, name);
  const int r = below->remove(path);
  // Calls that work by name have no handle and carry -1; load checks the handle's range only for
  // operations on file handles.
  if (r == 0) put(kFloorDelete, -1, 0, 0, name);
  return r;
}
int rename(const char *from, const char *to) {
  char source[4096];
  on_disk(from, source);
  const int r = below->rename(from, to);
  if (r == 0) put(kFloorRename, -1, 0, 0, source, to);
  return r;
}
int replace(const char *from, const char *to) {
  char source[4096], target[4096];
  on_disk(from, source);
  on_disk(to, target);
  const int r = below->replace(from, to);
  if (r == 0) put(kFloorReplace, -1, 0, 0, source, target);
  return r;
}
int matches(const char *path, char *first, char *second, size_t n) {
  return below->matches(path, first, second, n);
}
int resolve(const char *path, char *out, size_t n) {
  return below->resolve(path, out, n);
}
FILE *stream_open(const char *path, const char *mode) {
  char name[4096];
  on_disk(path, name);
  FILE *s = below->stream_open(path, mode);
  // A stream opened for reading gets no number, so its later calls leave no entries.
  if (s != nullptr && mode != nullptr && (std::strchr(mode, 'w') || std::strchr(mode, 'a'))) {
    streams.push_back(s);
    // The count field serves as the append flag: 1 makes the replay open with "a", 0 with "wb".
    put(kFloorStreamOpen, static_cast<int32_t>(streams.size() - 1), 0,
        std::strchr(mode, 'a') != nullptr ? 1 : 0, name);
  }
  return s;
}
int32_t stream_number(FILE *s) {
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == s) return static_cast<int32_t>(i);
  }
  return -1;
}
size_t stream_read(void *buffer, size_t n, size_t count, FILE *s) {
  return below->stream_read(buffer, n, count, s);
}
size_t stream_write(const void *buffer, size_t n, size_t count, FILE *s) {
  const size_t done = below->stream_write(buffer, n, count, s);
  const int32_t number = stream_number(s);
  // stream_write returns items, the trace holds bytes: 3 items of 80 are recorded as 240.
  if (number >= 0 && done > 0) put(kFloorStreamWrite, number, 0, static_cast<uint32_t>(done * n));
  return done;
}
int stream_close(FILE *s) {
  const int32_t number = stream_number(s);
  if (number >= 0) {
    put(kFloorStreamClose, number, 0, 0);
    // The C library may give a later stream the same address; clearing the entry keeps
    // stream_number from finding the old number for it.
    streams[static_cast<size_t>(number)] = nullptr;
  }
  return below->stream_close(s);
}

int create_new(const char *path, unsigned mode) {
  char name[4096];
  on_disk(path, name);
  const int handle = below->create_new(path, mode);
  // Replayed like any create, so mode is not kept. If the name resolves to nothing, the caller's
  // path is recorded instead.
  if (handle >= 0) put(kFloorCreate, handle, 0, 0, name[0] != '\0' ? name : path);
  return handle;
}
int copy_attributes(int handle, const char *source) {
  return below->copy_attributes(handle, source);
}
int sync_file(const char *path) {
  char name[4096];
  on_disk(path, name);
  const int r = below->sync_file(path);
  if (r == 0) put(kFloorSyncFile, -1, 0, 0, name);
  return r;
}
int sync_directory(const char *path) {
  const int r = below->sync_directory(path);
  // The replay syncs the folder part of this path: "data/NEWS" gives "data/", and a name without a
  // slash gives the current directory.
  if (r == 0) put(kFloorSyncFolder, -1, 0, 0, path);
  return r;
}

int find_matches(const char *path, PlatFoundFn found, void *context) {
  return below->find_matches(path, found, context);
}
int make_directory(const char *path, const char *like) {
  return below->make_directory(path, like);
}
int remove_directory(const char *path) {
  return below->remove_directory(path);
}
int link(const char *from, const char *to) {
  return below->link(from, to);
}

// Filled by position, so the order must follow the fields of PlatIo; rename and replace have the
// same signature, and swapping them would still compile.
PlatIo table = {PLAT_IO_VERSION, exists,           create,      open,           open_read,
                open_reading,    read_at,          write_at,    size,           truncate,
                close,           remove,           rename,      replace,        matches,
                resolve,         stream_open,      stream_read, stream_write,   stream_close,
                create_new,      copy_attributes,  sync_file,   sync_directory, find_matches,
                make_directory,  remove_directory, link};

// Its one object is defined last, so streams and table are ready before the constructor installs
// the table, and streams outlives the destructor.
struct Recorder {
  Recorder() {
    const char *path = std::getenv(kFloorTraceVariable);
    if (path == nullptr || *path == '\0') return;
    trace = std::fopen(path, "wb");
    if (trace == nullptr) {
      std::perror(path);
      // Ends the program before main, so the recording run fails visibly instead of finishing
      // without a trace.
      std::exit(127);
    }
    // Static because stdio uses the buffer until fclose; setvbuf has to come before the first
    // write to the stream.
    static char buffer[1 << 20];
    std::setvbuf(trace, buffer, _IOFBF, sizeof buffer);
    std::fwrite(kFloorMagic, 1, sizeof kFloorMagic, trace);
    // Must be set before the install, since the wrappers call through it from then on.
    below = plat_io_current();
    plat_io_install(&table);
  }
  ~Recorder() {
    // Writes out what the buffer still holds; an exit that skips static destructors and stdio's
    // flush loses that tail.
    if (trace != nullptr) std::fclose(trace);
  }
} recorder;

}  // namespace
