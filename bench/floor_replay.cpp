// The floor of a recorded run: replays the file-changing calls of a trace
// (floor_trace.h) in the current directory with nothing else in the process,
// the same calls on the same files, offsets, lengths and order, through the
// system calls the platform's POSIX table makes for them. The bytes written
// are zeros: what a write costs does not depend on them. The trace is read
// and parsed first; only the replay is timed, and its seconds go to standard
// output.
//
//   floor_replay TRACE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "floor_trace.h"

namespace {

using namespace bench;

struct Call {
  FloorOp op;
  int32_t handle;
  uint32_t offset, count;
  std::string first, second;
  bool replayed = true;  // opens and closes of handles never written are left out
};

[[noreturn]] void die(const char *what, const std::string &detail) {
  std::fprintf(stderr, "floor_replay: %s %s\n", what, detail.c_str());
  std::exit(1);
}

std::vector<Call> load(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) die("cannot open", path);
  char magic[sizeof kFloorMagic];
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic ||
      std::memcmp(magic, kFloorMagic, sizeof magic) != 0) {
    die("not a trace:", path);
  }
  std::vector<Call> calls;
  // Per recorded handle: the open now in force, and whether it was written.
  std::vector<long> open_at(65536, -1);
  std::vector<bool> written(65536, false);
  uint8_t entry[kFloorEntrySize];
  while (std::fread(entry, 1, sizeof entry, f) == sizeof entry) {
    Call c;
    uint16_t first = 0, second = 0;
    c.op = static_cast<FloorOp>(entry[0]);
    std::memcpy(&first, entry + 2, 2);
    std::memcpy(&c.handle, entry + 4, 4);
    std::memcpy(&c.offset, entry + 8, 4);
    std::memcpy(&c.count, entry + 12, 4);
    std::memcpy(&second, entry + 16, 2);
    c.first.resize(first);
    c.second.resize(second);
    if (std::fread(c.first.data(), 1, first, f) != first ||
        std::fread(c.second.data(), 1, second, f) != second) {
      die("cut short:", path);
    }
    const bool file_handle = c.op == kFloorCreate || c.op == kFloorOpen || c.op == kFloorWrite ||
                             c.op == kFloorTruncate || c.op == kFloorClose;
    if (file_handle && (c.handle < 0 || c.handle >= 65536)) die("bad handle in", path);
    const auto h = static_cast<size_t>(c.handle);
    if (c.op == kFloorCreate || c.op == kFloorOpen) {
      open_at[h] = static_cast<long>(calls.size());
      written[h] = c.op == kFloorCreate;
    } else if (c.op == kFloorWrite || c.op == kFloorTruncate) {
      if (open_at[h] < 0) die("a write on a handle never opened in", path);
      written[h] = true;
      calls[static_cast<size_t>(open_at[h])].replayed = true;
    } else if (c.op == kFloorClose) {
      c.replayed = open_at[h] >= 0 && written[h];
      if (open_at[h] >= 0 && !written[h]) calls[static_cast<size_t>(open_at[h])].replayed = false;
      open_at[h] = -1;
    }
    if (c.op == kFloorOpen) c.replayed = false;  // until a write shows it is needed
    calls.push_back(std::move(c));
  }
  std::fclose(f);
  return calls;
}

int open_flags(int flags) {
  return flags | O_CLOEXEC | O_NOATIME;
}

void sync_and_close(int fd) {
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_replay TRACE\n");
    return 2;
  }
  const std::vector<Call> calls = load(argv[1]);
  uint32_t largest = 1;
  for (const Call &c : calls) largest = std::max(largest, c.count);
  std::vector<uint8_t> zeros(largest);
  std::vector<int> fds(65536, -1);
  std::vector<FILE *> streams(calls.size() + 1, nullptr);

  const auto start = std::chrono::steady_clock::now();
  for (const Call &c : calls) {
    if (!c.replayed) continue;
    const auto h = static_cast<size_t>(c.handle);
    switch (c.op) {
      case kFloorCreate:
        fds[h] = ::open(c.first.c_str(), open_flags(O_RDWR | O_CREAT | O_TRUNC), 0666);
        if (fds[h] < 0) die("cannot create", c.first);
        break;
      case kFloorOpen:
        fds[h] = ::open(c.first.c_str(), open_flags(O_RDWR));
        if (fds[h] < 0) die("cannot open", c.first);
        break;
      case kFloorWrite:
        if (::pwrite(fds[h], zeros.data(), c.count, c.offset) != static_cast<ssize_t>(c.count)) {
          die("short write to", std::to_string(c.handle));
        }
        break;
      case kFloorTruncate:
        if (::ftruncate(fds[h], c.offset) != 0) die("cannot truncate", std::to_string(c.handle));
        break;
      case kFloorClose:
        ::close(fds[h]);
        fds[h] = -1;
        break;
      case kFloorDelete:
        ::unlink(c.first.c_str());
        break;
      case kFloorRename:
        if (::renameat2(AT_FDCWD, c.first.c_str(), AT_FDCWD, c.second.c_str(), RENAME_NOREPLACE) !=
            0) {
          die("cannot rename", c.first);
        }
        break;
      case kFloorReplace: {
        // As the platform's replace: the bits of the file replaced, the new
        // file's bytes on disk, the rename, then the directory.
        struct stat st;
        if (::stat(c.second.c_str(), &st) == 0) ::chmod(c.first.c_str(), st.st_mode & 07777);
        sync_and_close(::open(c.first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (::rename(c.first.c_str(), c.second.c_str()) != 0) die("cannot replace", c.second);
        sync_and_close(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        break;
      }
      case kFloorStreamOpen:
        if (h < streams.size()) streams[h] = std::fopen(c.first.c_str(), c.count ? "a" : "wb");
        break;
      case kFloorStreamWrite:
        if (h < streams.size() && streams[h] != nullptr) {
          std::fwrite(zeros.data(), 1, c.count, streams[h]);
        }
        break;
      case kFloorStreamClose:
        if (h < streams.size() && streams[h] != nullptr) std::fclose(streams[h]);
        break;
      case kFloorSyncFile:
        sync_and_close(::open(c.first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        break;
      case kFloorSyncFolder: {
        const size_t slash = c.first.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : c.first.substr(0, slash + 1);
        sync_and_close(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        break;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long writes = 0;
  for (const Call &c : calls) writes += c.op == kFloorWrite ? 1 : 0;
  std::printf("%.6f %ld\n", seconds, writes);
  return 0;
}
