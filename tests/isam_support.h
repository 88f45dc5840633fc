// Helpers shared by the ISAM layer's tests: key descriptions, record
// builders, and readers for the bytes the layer leaves in its files.
#ifndef TESTS_ISAM_SUPPORT_H
#define TESTS_ISAM_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "support/tempdir.h"

namespace isamtest {

// The converter's news key: the first 9 bytes, text without case.
inline const int16_t kNewsKey[] = {0, 9, 1, -1};

// A news database under kNewsKey: fixed records of 96 bytes, or a fixed
// part of 102 and records up to 3331 bytes in units of 25. 0, or -1.
inline int16_t create_news(const char *name, bool fixed) {
  return fixed ? isam_create_fixed(name, 96, kNewsKey)
               : isam_create_var(name, kNewsKey, 102, 3331, 25);
}

// Three keys over a 16-byte record: a unique 8-byte text at 0, an int16
// with duplicates at 8, a unique descending int32 at 10.
inline const int16_t kThreeKeys[] = {0, 8, 1, 8, 2, 0x83, 10, 4, 0x44, -1};
constexpr int16_t kThreeKeysRecord = 16;

inline void clear_error() {
  error_status = ErrorStatus{0, 0, 0, nullptr};
}

// The error record names this routine and code of the ISAM layer.
inline ::testing::AssertionResult recorded(int routine, int code) {
  if (error_status.routine == routine && error_status.code == code &&
      error_status.source_file != nullptr &&
      std::strcmp(error_status.source_file, ERR_PATH_ISAM) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "recorded routine " << error_status.routine << " code " << error_status.code << " path "
         << (error_status.source_file ? error_status.source_file : "(null)") << "; expected "
         << routine << " / " << code;
}

// Overwrites width bytes of a file at off with a little-endian value.
inline void patch(const std::string &path, size_t off, uint32_t value, int width) {
  std::vector<uint8_t> b = testsupport::read_file(path);
  if (b.size() < off + static_cast<size_t>(width)) b.resize(off + static_cast<size_t>(width));
  for (int i = 0; i < width; ++i)
    b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  testsupport::write_file(path, b);
}

// Bytes of the definition block a database keeps in its data file.
inline std::vector<uint8_t> definition_block(const std::string &name, bool fixed) {
  std::vector<uint8_t> bytes = testsupport::read_file(name + (fixed ? ".dt" : ".st"));
  size_t start = fixed ? 250 : 6;
  if (bytes.size() < start + ISAM_DEFINITION_SIZE) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(start),
                              bytes.begin() + static_cast<long>(start + ISAM_DEFINITION_SIZE));
}

inline uint16_t word(const std::vector<uint8_t> &block, size_t index) {
  return testsupport::get_u16(block, 2 * index);
}

// A 16-bit field of header slot `slot` of a paged file on disk.
inline uint16_t slot_u16(const std::string &path, int slot, size_t offset) {
  return testsupport::get_u16(testsupport::read_file(path),
                              250 * static_cast<size_t>(slot) + offset);
}
inline uint32_t slot_u32(const std::string &path, int slot, size_t offset) {
  return testsupport::get_u32(testsupport::read_file(path),
                              250 * static_cast<size_t>(slot) + offset);
}

// A record for kThreeKeys.
struct ThreeKeyRecord {
  std::string text;  // up to 8 characters
  int16_t count;
  int32_t number;
};

inline void fill_three_keys(void *buffer, const ThreeKeyRecord &r) {
  auto *p = static_cast<uint8_t *>(buffer);
  std::memset(p, 0, kThreeKeysRecord);
  std::memcpy(p, r.text.data(), r.text.size() < 8 ? r.text.size() : 8);
  p[8] = static_cast<uint8_t>(r.count);
  p[9] = static_cast<uint8_t>(static_cast<uint16_t>(r.count) >> 8);
  for (int i = 0; i < 4; ++i)
    p[10 + i] = static_cast<uint8_t>(static_cast<uint32_t>(r.number) >> (8 * i));
}

inline uint32_t serial_of(const void *record) {
  const auto *p = static_cast<const uint8_t *>(record) - 4;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A record buffer that frees itself.
class Record {
 public:
  Record(IsamDb *db, uint16_t size) : p_(static_cast<uint8_t *>(isam_alloc_record(db, size))) {}
  ~Record() { isam_free_record(p_); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  uint8_t *get() const { return p_; }
  operator void *() const { return p_; }

 private:
  uint8_t *p_;
};

// Adds a kThreeKeys record to a fixed database; the result of the add.
inline int32_t add_three_keys(IsamDb *db, const ThreeKeyRecord &r) {
  Record rec(db, 0);
  fill_three_keys(rec, r);
  return isam_add_fixed(db, rec);
}

// Every index holds exactly one entry per live record.
inline void expect_indexes_in_step(IsamDb *db) {
  int32_t records = isam_record_count(db);
  for (int k = 0; k < db->key_total; ++k) {
    EXPECT_EQ(static_cast<int32_t>(flen_record_count(db->index_slots[k])), records) << "key " << k;
  }
}

// No page of the index's pool waits to be written.
inline bool pool_clean(const BtIndex *ix) {
  for (int i = 0; i < *ix->pool_count; ++i) {
    if (ix->pool[i].page != 0 && ix->pool[i].dirty) return false;
  }
  return true;
}

}  // namespace isamtest

#endif
