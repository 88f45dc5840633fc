// A wrapping table of platform operations for the tests: each counted call
// first asks a gate, then passes down to the table that was in use when the
// layer was installed, or fails as the gate says.
//
//   struct Gate { static bool stop(PlatOp op, PlatFaultKind &kind); };
//
// stop returns true (and sets kind) when the call must fail instead of
// running. A failed positioned transfer returns PLAT_SEEK_FAILED or
// PLAT_IO_ERROR; a short one passes half the count down. A failed close
// still closes. Calls that are not counted (exists, size, matches, resolve)
// pass straight down.
#ifndef TESTS_SUPPORT_PLATFORM_LAYER_H
#define TESTS_SUPPORT_PLATFORM_LAYER_H

#include <cstdio>

#include "support/platform_faults.h"

namespace testsupport {

// Stands between the callers of the platform and the table that was in use before, so that a gate
// can fail chosen calls. A call enters through kTable, asks Gate::stop, and then either returns
// the failure value of its kind or goes on through below_. The members are static because the
// table holds plain function pointers with no object to pass. Each Gate type gets its own table
// and below_, so layers with different gates can be stacked, the last one installed being asked
// first. Install must run before any other member, as they use below_ unchecked.
template <typename Gate>
class PlatformLayer {
 public:
  // Installs the layer over the table in use; only the first call does so.
  static void install() {
    // A second install could take this layer's own table as the one below, and every call would
    // then recurse without end.
    if (below_ != nullptr) return;
    // Saved before the new table goes in, since from that moment a call may arrive and need it.
    below_ = plat_io_current();
    plat_io_install(&kTable);
  }

 private:
  // The three ways to open share one gate call and so one count: an open followed by an open_read
  // are the first and second call of PLAT_OP_OPEN.
  static int open_with(int (*next)(const char *), const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_OPEN, kind) ? -1 : next(path);
  }
  static int exists(const char *path) { return below_->exists(path); }
  // The kind of fault is ignored here and in the other calls that transfer nothing: whichever was
  // planned, the call returns its plain failure and nothing below runs.
  static int create(const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_CREATE, kind) ? -1 : below_->create(path);
  }
  static int open(const char *path) { return open_with(below_->open, path); }
  static int open_read(const char *path) { return open_with(below_->open_read, path); }
  static int open_reading(const char *path) { return open_with(below_->open_reading, path); }
  static int32_t read_at(int handle, uint32_t offset, void *buffer, uint32_t count) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    if (Gate::stop(PLAT_OP_READ, kind)) {
      if (kind == PLAT_FAULT_SEEK) return PLAT_SEEK_FAILED;
      if (kind == PLAT_FAULT_ERROR) return PLAT_IO_ERROR;
      // Half is rounded down, so 7 bytes become 3 and 1 becomes 0. The call still goes down, and
      // the caller gets the count that was really read.
      count /= 2;
    }
    return below_->read_at(handle, offset, buffer, count);
  }
  static int32_t write_at(int handle, uint32_t offset, const void *buffer, uint32_t count) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    if (Gate::stop(PLAT_OP_WRITE, kind)) {
      if (kind == PLAT_FAULT_SEEK) return PLAT_SEEK_FAILED;
      if (kind == PLAT_FAULT_ERROR) return PLAT_IO_ERROR;
      // The first half really reaches the file: of 100 bytes, 50 are written, leaving the torn
      // state that a caller must cope with.
      count /= 2;
    }
    return below_->write_at(handle, offset, buffer, count);
  }
  static int64_t size(int handle) { return below_->size(handle); }
  // Counted among the writes, so a truncate between two writes moves the number of the second one
  // up by one.
  static int truncate(int handle, uint32_t size) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_WRITE, kind) ? -1 : below_->truncate(handle, size);
  }
  static int close(int handle) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    // The gate is asked first but its answer is held until the handle has been closed below.
    // Returning early would leak the handle, and on some systems keep the file from being deleted
    // or renamed.
    const bool fail = Gate::stop(PLAT_OP_CLOSE, kind);
    const int r = below_->close(handle);
    return fail ? -1 : r;
  }
  static int remove(const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_DELETE, kind) ? -1 : below_->remove(path);
  }
  static int rename(const char *from, const char *to) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_RENAME, kind) ? -1 : below_->rename(from, to);
  }
  // Shares its count with rename; when it fails, both files stay as they were.
  static int replace(const char *from, const char *to) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_RENAME, kind) ? -1 : below_->replace(from, to);
  }
  static int matches(const char *path, char *first, char *second, size_t size) {
    return below_->matches(path, first, second, size);
  }
  static int resolve(const char *path, char *out, size_t out_size) {
    return below_->resolve(path, out, out_size);
  }
  // A stream reports a failed open as a null pointer, not as -1.
  static FILE *stream_open(const char *path, const char *mode) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_OPEN, kind) ? nullptr : below_->stream_open(path, mode);
  }
  static size_t stream_read(void *buffer, size_t size, size_t count, FILE *stream) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    if (Gate::stop(PLAT_OP_READ, kind)) {
      // Anything but a short transfer, a positioning fault included, gives 0 items. The stream
      // itself is not touched, so its error and end-of-file flags do not change.
      if (kind != PLAT_FAULT_SHORT) return 0;
      // Halves items, not bytes: 5 items of 4 bytes become 2 items, or 8 bytes. A single large
      // item becomes none at all.
      count /= 2;
    }
    return below_->stream_read(buffer, size, count, stream);
  }
  static size_t stream_write(const void *buffer, size_t size, size_t count, FILE *stream) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    if (Gate::stop(PLAT_OP_WRITE, kind)) {
      if (kind != PLAT_FAULT_SHORT) return 0;
      // As in stream_read, a block written as one item is dropped whole, while one written as many
      // items of size 1 is cut in the middle.
      count /= 2;
    }
    return below_->stream_write(buffer, size, count, stream);
  }
  static int stream_close(FILE *stream) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    const bool fail = Gate::stop(PLAT_OP_CLOSE, kind);
    const int r = below_->stream_close(stream);
    // EOF is what fclose returns on failure. The stream is already closed by then and must not be
    // used again.
    return fail ? EOF : r;
  }

  static int create_new(const char *path, unsigned mode) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_CREATE, kind) ? -1 : below_->create_new(path, mode);
  }
  static int copy_attributes(int handle, const char *source) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_ATTRIBUTES, kind) ? -1 : below_->copy_attributes(handle, source);
  }
  static int sync_file(const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_SYNC, kind) ? -1 : below_->sync_file(path);
  }
  static int sync_directory(const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_SYNC, kind) ? -1 : below_->sync_directory(path);
  }
  // A planned failure returns before found is called even once, so the caller gets no partial
  // list.
  static int find_matches(const char *path, PlatFoundFn found, void *context) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_LIST, kind) ? -1 : below_->find_matches(path, found, context);
  }
  static int make_directory(const char *path, const char *like) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_FOLDER, kind) ? -1 : below_->make_directory(path, like);
  }
  static int remove_directory(const char *path) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_FOLDER, kind) ? -1 : below_->remove_directory(path);
  }
  // Counted with the creates, because a link also brings a new name into being.
  static int link(const char *from, const char *to) {
    PlatFaultKind kind = PLAT_FAULT_ERROR;
    return Gate::stop(PLAT_OP_CREATE, kind) ? -1 : below_->link(from, to);
  }

  // The entries are matched to the fields of PlatIo by position alone. Several share a signature,
  // such as rename and replace or the three opens, so swapping two of them would still compile and
  // send calls to the wrong function. Being static, the table outlives every use of its address.
  static constexpr PlatIo kTable = {
      PLAT_IO_VERSION, exists,           create,      open,           open_read,
      open_reading,    read_at,          write_at,    size,           truncate,
      close,           remove,           rename,      replace,        matches,
      resolve,         stream_open,      stream_read, stream_write,   stream_close,
      create_new,      copy_attributes,  sync_file,   sync_directory, find_matches,
      make_directory,  remove_directory, link,
  };
  // Null means not installed. The constant initial value is in place before any dynamic
  // initialisation, so install can run from another file's initialiser without being undone later.
  static inline const PlatIo *below_ = nullptr;
};

}  // namespace testsupport

#endif
