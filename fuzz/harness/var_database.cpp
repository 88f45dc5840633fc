// A variable-length database from arbitrary bytes: FZ.mp, FZ.st, FZ.nx and,
// when its piece is not empty, the pending index file FZ.nx$.
// The map and store pair is first opened on its own, checked with the
// structural checker and read record by record, so that a damaged pair is
// exercised even when the database open refuses it.
#include <vector>

#include "database.h"
#include "isam/vlen3.h"

namespace fuzzing {

namespace {

constexpr uint16_t kReadOnly = 0x0002;

// Sound when the structural check finds nothing but numbers waiting for
// their data and store room left to no one, which the pair allows.
bool pair_sound(VlenFile *file) {
  int32_t faults = 0;
  const auto count = [](void *context, const char *, int64_t, int16_t code, const char *) {
    if (code != VLEN_FINDING_UNFILLED && code != VLEN_FINDING_GAP)
      ++*static_cast<int32_t *>(context);
  };
  return vlen_check(file, "FZ.mp", "FZ.st", count, &faults, nullptr) >= 0 && faults == 0;
}

void read_pair(DatabaseOutcome &out) {
  VlenFile *file = vlen_open(kBaseName, kReadOnly);
  if (file == nullptr) return;
  out.file_level_opened = true;
  out.file_check_ok = pair_sound(file);
  VlenInfo info{};
  if (vlen_info(file, &info) != nullptr) {
    std::vector<uint8_t> buffer(info.max_block);
    const uint32_t highest = info.highest < kMaxSteps ? info.highest : kMaxSteps;
    for (uint32_t n = 0; n <= highest + 1; ++n) {
      vlen_read(file, static_cast<int32_t>(n), nullptr, 0);
      vlen_read(file, static_cast<int32_t>(n), buffer.data(), 0);
    }
  }
  vlen_record_count(file);
  vlen_close(file);
}

}  // namespace

DatabaseOutcome replay_var_database(std::span<const uint8_t> data) {
  return replay_database_files(data, {"FZ.mp", "FZ.st"}, read_pair);
}

}  // namespace fuzzing
