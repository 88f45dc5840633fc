// A fixed-length database from arbitrary bytes: FZ.dt, FZ.nx and, when its
// piece is not empty, the pending index file FZ.nx$. The data
// file is first opened on its own, checked with the data file checker and
// read record by record, so that a damaged data file is exercised even when
// the database open refuses it.
#include <vector>

#include "database.h"
#include "isam/bytes.h"
#include "isam/flen3.h"

namespace fuzzing {

namespace {

constexpr uint16_t kReadOnly = 0x0002;

void read_data_file(DatabaseOutcome &out) {
  FlenFile *file = flen_open("FZ.dt", kReadOnly);
  if (file == nullptr) return;
  out.file_level_opened = true;
  out.file_check_ok = flen_check_data(file, "FZ.dt", nullptr, nullptr) == 0;
  std::vector<uint8_t> buffer(isam::get_u16(file->header + FLEN_H_RECORD_LENGTH));
  std::vector<uint8_t> user_header(isam::get_u16(file->header + FLEN_H_USER_HEADER_SIZE) + 1u);
  flen_read_user_header(file, user_header.data());
  const uint32_t units = flen_record_count(file) + isam::get_u32(file->header + FLEN_H_FREE_COUNT);
  const uint32_t last = units < kMaxSteps ? units : kMaxSteps;
  if (!buffer.empty()) {
    for (uint32_t n = 0; n <= last + 1; ++n)
      flen_read(file, static_cast<int32_t>(n), buffer.data());
  }
  flen_close(file);
}

}  // namespace

DatabaseOutcome replay_fixed_database(std::span<const uint8_t> data) {
  return replay_database_files(data, {"FZ.dt"}, read_data_file);
}

}  // namespace fuzzing
