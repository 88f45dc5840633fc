/*
 * Gives a test a uniquely named directory under the system's temporary path and moves the process
 * into it, so bare file names land there; the destructor moves back before it removes the tree.
 * The working directory belongs to the whole process, so TempDir objects that overlap must nest,
 * the inner one destroyed first.
 */
#include "support/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

TempDir::TempDir() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  std::string tmpl = (std::filesystem::temp_directory_path() / "convfile-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  char *made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
  if (::chdir(path_.c_str()) != 0) std::abort();
}

TempDir::~TempDir() {
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the directory is removed anyway.
  }
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
