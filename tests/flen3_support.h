// Helpers shared by the paged-file tests: the last recorded failure, byte
// patches of files on disk, and small index files to work on.
#ifndef TESTS_FLEN3_SUPPORT_H
#define TESTS_FLEN3_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/flen3.h"
#include "support/tempdir.h"

namespace flen3test {

inline void clear_error() {
  error_status = ErrorStatus{0, 0, 0, nullptr};
}

// The error record names this routine and code (under the given module path).
inline ::testing::AssertionResult recorded(int routine, int code,
                                           const char *path = ERR_PATH_FLEN3) {
  if (error_status.routine == routine && error_status.code == code &&
      error_status.source_file != nullptr && std::strcmp(error_status.source_file, path) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "recorded routine " << error_status.routine << " code " << error_status.code << " path "
         << (error_status.source_file ? error_status.source_file : "(null)")
         << "; expected routine " << routine << " code " << code << " path " << path;
}

inline std::vector<uint8_t> file_bytes(const std::string &path) {
  return testsupport::read_file(path);
}
inline uint16_t disk16(const std::string &path, size_t off) {
  return testsupport::get_u16(file_bytes(path), off);
}
inline uint32_t disk32(const std::string &path, size_t off) {
  return testsupport::get_u32(file_bytes(path), off);
}

inline void patch(const std::string &path, size_t off, uint32_t value, int width) {
  std::vector<uint8_t> b = file_bytes(path);
  const auto bytes = static_cast<size_t>(width);
  if (b.size() < off + bytes) b.resize(off + bytes);
  for (size_t i = 0; i < bytes; ++i) b[off + i] = static_cast<uint8_t>(value >> (8 * i));
  testsupport::write_file(path, b);
}
inline void patch16(const std::string &path, size_t off, uint16_t v) {
  patch(path, off, v, 2);
}
inline void patch32(const std::string &path, size_t off, uint32_t v) {
  patch(path, off, v, 4);
}

inline uint16_t hdr16(const FlenFile *f, int off) {
  return static_cast<uint16_t>(f->header[off] | (f->header[off + 1] << 8));
}
inline uint32_t hdr32(const FlenFile *f, int off) {
  return static_cast<uint32_t>(f->header[off]) | (static_cast<uint32_t>(f->header[off + 1]) << 8) |
         (static_cast<uint32_t>(f->header[off + 2]) << 16) |
         (static_cast<uint32_t>(f->header[off + 3]) << 24);
}
inline void set_hdr16(FlenFile *f, int off, uint16_t v) {
  f->header[off] = static_cast<uint8_t>(v);
  f->header[off + 1] = static_cast<uint8_t>(v >> 8);
}

// What the B-tree does when it writes a node: the file is changed in memory.
inline void mark_changed_in_memory(FlenFile *f) {
  set_hdr16(f->primary, FLEN_H_STATUS, FLEN_STATUS_CHANGED);
}

// A page image whose bytes all hold `fill`.
inline std::vector<uint8_t> page_of(const FlenFile *slot, uint8_t fill) {
  return std::vector<uint8_t>(hdr16(slot, FLEN_H_RECORD_LENGTH), fill);
}

// The bytes of one unit as they are on disk.
inline std::vector<uint8_t> disk_unit(const std::string &path, uint32_t offset, size_t length) {
  std::vector<uint8_t> b = file_bytes(path);
  if (b.size() < offset + length) return {};
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(offset),
                              b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace flen3test

#endif
