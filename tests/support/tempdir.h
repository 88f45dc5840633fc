// Test support: a fresh temporary directory per test, made the current
// directory for the test's duration, and small file helpers.
#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// A fixture that runs each test inside its own temporary directory.
class InTempDir : public ::testing::Test {
 protected:
  TempDir dir_;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);
// The whole file as text ("" when it does not open); a file written anew.
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

inline uint16_t get_u16(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}
inline uint32_t get_u32(const std::vector<uint8_t> &b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
         (static_cast<uint32_t>(b.at(off + 2)) << 16) |
         (static_cast<uint32_t>(b.at(off + 3)) << 24);
}

}  // namespace testsupport

#endif
