/*
 * Turns input bytes into database files, runs the engine's recover on them and judges it by what
 * the directory held before and after. Both snapshots map file names to whole contents, so
 * changed, removed and newly made files show up by comparison. Only then is a recovered database
 * checked, and the directory is cleaned last.
 */
#include "fuzz/recover/replay.h"

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harness/harness.h"
#include "isam/repair.h"

namespace fuzzing {

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

Files directory() {
  Files files;
  DIR *dir = ::opendir(".");
  if (dir == nullptr) return files;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(name, std::ios::binary);
    files[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::closedir(dir);
  return files;
}

}  // namespace

RecoverOutcome replay_recover(std::span<const uint8_t> data) {
  RecoverOutcome out;
  if (data.size() > kMaxInput) {
    // Oversized input counts as refused: the default status of -1 would fail kept_promises().
    out.status = 2;
    out.written = true;
    return out;
  }
  const bool fixed = !data.empty() && (data[0] & 1) != 0;
  const std::vector<const char *> names =
      fixed ? std::vector<const char *>{"FZ.dt", "FZ.nx", "FZ.nx$"}
            : std::vector<const char *>{"FZ.mp", "FZ.st", "FZ.nx", "FZ.nx$"};
  // The selector byte is dropped and unpack takes its own flags byte next, unused here: 01 00 03
  // 00 02 00 gives a fixed database with pieces of 3 and 2 bytes, the rest being FZ.nx$.
  const Packed packed = unpack(data.empty() ? data : data.subspan(1), names.size());
  out.written = true;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool pending = i + 1 == names.size();
    // An empty last piece means no pending index file at all, not one of zero length.
    if (pending && packed.files[i].empty()) continue;
    out.written &= write_file(names[i], packed.files[i]);
  }
  if (out.written) {
    const Files before = directory();
    // The engine's recover itself, as a program embedding it calls it.
    RepairRecoverOptions options{};
    options.size = sizeof options;
    options.into = kRecoveredName;
    RepairRecoverResult result{};
    result.size = sizeof result;
    const int16_t got = repair_recover("FZ", &options, &result);
    out.status = got < 0 ? 2 : got;
    Files after = directory();
    // With the dot, a file named just "FZ.out" counts as written elsewhere.
    const std::string prefix = std::string(kRecoveredName) + ".";
    for (const auto &[name, bytes] : after) {
      auto was = before.find(name);
      if (was != before.end()) {
        out.inputs_changed |= was->second != bytes;
      } else if (name.rfind(prefix, 0) == 0) {
        out.made_database = true;
      } else {
        out.written_elsewhere = name;
      }
    }
    // The loop above sees only files that still exist, so deleted inputs are caught here.
    for (const auto &[name, bytes] : before) out.inputs_changed |= after.count(name) == 0;
    if (out.status != 2 && out.made_database) {
      RepairSummary summary{};
      summary.size = sizeof summary;
      if (repair_check(kRecoveredName, nullptr, &summary) != REPAIR_SOUND) {
        out.unsound = "fails the check (verdict " + std::to_string(summary.verdict) + ", " +
                      std::to_string(summary.findings) + " findings)";
      }
    }
  }
  out.files_left = !clean_directory();
  return out;
}

}  // namespace fuzzing
