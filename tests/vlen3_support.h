// Helpers shared by the tests of the variable-length record files: a fixture
// in a temporary directory, file byte access with named offsets, and error
// record expectations.
#ifndef TESTS_VLEN3_SUPPORT_H
#define TESTS_VLEN3_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/vlen3.h"
#include "support/platform_faults.h"
#include "support/tempdir.h"

namespace vlen3_test {

// The news store of the conversion: min_block 102, largest data 3335, unit
// 25, 1024-byte user header.
constexpr uint16_t kNewsMin = 102;
constexpr uint16_t kNewsMaxLength = 3335;
constexpr uint16_t kNewsUnit = 25;
constexpr uint16_t kNewsUserHeader = 1024;
constexpr uint32_t kNewsFirstBlock = 1030;
constexpr uint32_t kNewsMapBase = 754;

inline std::vector<uint8_t> map_bytes(const std::string &name = "news") {
  return testsupport::read_file(name + ".mp");
}
inline std::vector<uint8_t> store_bytes(const std::string &name = "news") {
  return testsupport::read_file(name + ".st");
}

inline void patch_u16(const std::string &path, size_t off, uint16_t v) {
  auto b = testsupport::read_file(path);
  b.at(off) = static_cast<uint8_t>(v);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
  testsupport::write_file(path, b);
}
inline void patch_u32(const std::string &path, size_t off, uint32_t v) {
  auto b = testsupport::read_file(path);
  for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
  testsupport::write_file(path, b);
}

// Map entry of record n in a map file image.
struct Entry {
  uint32_t link;
  uint16_t length;
};
inline Entry entry_of(const std::vector<uint8_t> &map, uint32_t n, uint32_t map_base) {
  const size_t off = map_base + 6u * (n - 1);
  return Entry{testsupport::get_u32(map, off), testsupport::get_u16(map, off + 4)};
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

inline uint16_t status_on_disk(const std::string &name = "news") {
  return testsupport::get_u16(map_bytes(name), VLEN_H_STATUS);
}

inline VlenInfo info_of(VlenFile *f) {
  VlenInfo i{};
  vlen_info(f, &i);
  return i;
}

// Sets the error record to a marker, so a test sees whether an operation
// recorded anything.
inline void clear_error() {
  error_status = ErrorStatus{};
}

#define EXPECT_ERROR(routine_, code_)                         \
  do {                                                        \
    EXPECT_EQ(error_status.routine, (routine_)) << "routine"; \
    EXPECT_EQ(error_status.code, (code_)) << "code";          \
    EXPECT_STREQ(error_status.source_file, ERR_PATH_VLEN3);   \
  } while (0)

class VlenTest : public testsupport::InTempDir {
 protected:
  void SetUp() override {
    plat_calls_reset();
    clear_error();
  }
  void TearDown() override {
    plat_fault_clear();
    if (file_ != nullptr) vlen_close(file_);
  }

  // Creates the news pair and opens it with mode 1.
  VlenFile *open_news() {
    EXPECT_EQ(vlen_create("news", kNewsMin, kNewsMaxLength, kNewsUnit, kNewsUserHeader), 0);
    return reopen();
  }
  VlenFile *reopen(uint16_t mode = 1) {
    if (file_ != nullptr) {
      EXPECT_EQ(vlen_close(file_), 0);
    }
    file_ = vlen_open("news", mode);
    EXPECT_NE(file_, nullptr);
    return file_;
  }
  void close() {
    if (file_ != nullptr) {
      EXPECT_EQ(vlen_close(file_), 0);
    }
    file_ = nullptr;
  }
  // New record with data of length n.
  int32_t add(size_t n, uint8_t seed = 1) {
    const int32_t number = vlen_new_record(file_);
    EXPECT_GT(number, 0);
    const auto data = pattern(n, seed);
    EXPECT_EQ(vlen_write(file_, number, data.data(), static_cast<uint16_t>(n)),
              static_cast<int32_t>(n));
    return number;
  }
  std::vector<uint8_t> read(int32_t number) {
    std::vector<uint8_t> buf(10000);
    const int32_t n = vlen_read(file_, number, buf.data(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  uint32_t entry_link(int32_t number) {
    return entry_of(map_bytes(), static_cast<uint32_t>(number), kNewsMapBase).link;
  }

  VlenFile *file_ = nullptr;
};

}  // namespace vlen3_test

#endif
