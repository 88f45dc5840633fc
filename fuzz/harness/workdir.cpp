// The directory the replays work in, the files they write, and the probe
// that tells whether a replay left a file handle open.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/platform.h"

namespace fuzzing {

namespace {

// Stays set until exit, since the atexit handler takes no argument and reads the path from here.
std::string private_directory;

void remove_private_directory() {
  if (private_directory.empty()) return;
  // rmdir takes only an empty directory, so the files go first; a foreign file left inside keeps
  // the directory in place.
  clean_directory();
  if (::chdir("/") == 0) ::rmdir(private_directory.c_str());
}

// A name shorter than the prefix fails at its terminating NUL, before anything past it is read:
// "FZ" against "FZ." differs at the third character.
bool starts_with_no_case(const char *name, const char *prefix) {
  for (; *prefix != '\0'; ++name, ++prefix) {
    if (std::toupper(static_cast<unsigned char>(*name)) !=
        std::toupper(static_cast<unsigned char>(*prefix)))
      return false;
  }
  return true;
}

bool is_replay_file(const char *name) {
  return starts_with_no_case(name, "FZ.") || strcasecmp(name, "PAGEWIRE.OPT") == 0;
}

}  // namespace

bool enter_private_directory() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/convfile-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return false;
  if (::chdir(buffer.data()) != 0) return false;
  private_directory = buffer.data();
  std::atexit(remove_private_directory);
  return true;
}

int lowest_free_handle() {
  // open hands out the lowest unused descriptor: with 0 to 4 taken this gives 5, and if a replay
  // leaks descriptor 5, the next probe gives 6.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

bool write_file(const char *name, std::span<const uint8_t> bytes) {
  const int handle = plat_create(name);
  if (handle < 0) return false;
  bool ok = true;
  if (!bytes.empty()) {
    ok = plat_write_at(handle, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
         static_cast<int32_t>(bytes.size());
  }
  return plat_close(handle) == 0 && ok;
}

bool clean_directory() {
  DIR *dir = ::opendir(".");
  if (dir == nullptr) return false;
  // Names are gathered first and unlinked after the scan, because removing entries during readdir
  // may change what it returns.
  std::vector<std::string> doomed;
  bool others = false;
  while (const dirent *entry = ::readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (is_replay_file(name)) {
      doomed.emplace_back(name);
    } else {
      others = true;
    }
  }
  ::closedir(dir);
  bool removed = true;
  // &= does not short-circuit, so after one failed unlink the remaining files are still tried.
  for (const std::string &name : doomed) removed &= ::unlink(name.c_str()) == 0;
  return removed && !others;
}

}  // namespace fuzzing
