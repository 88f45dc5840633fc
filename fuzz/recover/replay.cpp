/*
 * Turns one input into the files of a database, runs the recover command on them within this
 * process and judges it by comparing the directory before and after. Both snapshots hold names and
 * full contents, so changed, deleted and stray files show up. The current directory must already
 * be the private one, since its entries are all read and the replay files in it are deleted at the
 * end.
 */
#include "fuzz/recover/replay.h"

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "fuzz/harness/harness.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/passes_check.h"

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
    out.status = 2;
    // Status 2 with written set makes kept_promises() true, so an oversized input counts as
    // skipped, not as a finding.
    out.written = true;
    return out;
  }
  const bool fixed = !data.empty() && (data[0] & 1) != 0;
  const std::vector<const char *> names =
      fixed ? std::vector<const char *>{"FZ.dt", "FZ.nx", "FZ.nx$"}
            : std::vector<const char *>{"FZ.mp", "FZ.st", "FZ.nx", "FZ.nx$"};
  const Packed packed = unpack(data.empty() ? data : data.subspan(1), names.size());
  out.written = true;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool pending = i + 1 == names.size();
    if (pending && packed.files[i].empty()) continue;
    out.written &= write_file(names[i], packed.files[i]);
  }
  if (out.written) {
    const Files before = directory();
    const char *argv[] = {"isamtool", "recover", "FZ", "--into", kRecoveredName};
    std::ostringstream report, errors;
    out.status = isamtool::isamtool_main(5, argv, report, errors);
    Files after = directory();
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
    // A file that recover deleted never comes up in the loop above, so the old names are looked up
    // in the new snapshot too.
    for (const auto &[name, bytes] : before) out.inputs_changed |= after.count(name) == 0;
    // A failed check must leave some text in unsound, because kept_promises() looks at nothing
    // else to learn of it.
    if (out.status != 2 && out.made_database &&
        !isamtool::database_passes_check(kRecoveredName, &out.unsound) && out.unsound.empty()) {
      out.unsound = "fails the check";
    }
  }
  out.files_left = !clean_directory();
  return out;
}

}  // namespace fuzzing
