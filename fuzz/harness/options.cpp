// An option file from arbitrary bytes: PAGEWIRE.OPT holds the input, the
// conversion runs, and the file left behind must be the option record with
// the kept bytes kept (zeros where the input was short) and the new
// settings set; a second conversion must change nothing.
#include <array>
#include <cstring>
#include <vector>

#include "convfile/convfile.h"
#include "harness.h"
#include "platform/platform.h"

namespace fuzzing {

namespace {

constexpr char kOptionFile[] = "PAGEWIRE.OPT";

std::vector<uint8_t> read_back() {
  std::vector<uint8_t> bytes;
  const int handle = plat_open_read(kOptionFile);
  if (handle < 0) return bytes;
  const int64_t size = plat_size(handle);
  if (size > 0 && size <= static_cast<int64_t>(kMaxInput)) {
    bytes.resize(static_cast<size_t>(size));
    if (plat_read_at(handle, 0, bytes.data(), static_cast<uint32_t>(size)) != size) bytes.clear();
  }
  plat_close(handle);
  return bytes;
}

// The record the conversion must leave for the given old file content.
std::array<uint8_t, OPTION_RECORD_SIZE> converted(std::span<const uint8_t> old) {
  std::array<uint8_t, OPTION_RECORD_SIZE> r{};
  if (!old.empty())
    std::memcpy(r.data(), old.data(), old.size() < r.size() ? old.size() : r.size());
  r[119] = 'N';
  r[120] = 0;
  r[133] = 30;
  r[134] = 0;
  std::memset(&r[135], 0, 10);
  std::memset(&r[145], ' ', 5);
  return r;
}

}  // namespace

OptionsOutcome replay_options(std::span<const uint8_t> data) {
  OptionsOutcome out;
  if (data.size() > kMaxInput) return out;
  const int handles = lowest_free_handle();
  if (write_file(kOptionFile, data)) {
    cv_convert_options();
    const std::vector<uint8_t> first = read_back();
    const auto expected = converted(data);
    out.record_as_expected = first.size() == expected.size() &&
                             std::memcmp(first.data(), expected.data(), expected.size()) == 0;
    cv_convert_options();
    out.second_run_identical = read_back() == first;
  }
  out.handle_leaked = lowest_free_handle() != handles;
  out.files_left = !clean_directory();
  return out;
}

}  // namespace fuzzing
