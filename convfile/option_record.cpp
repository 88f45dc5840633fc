// The new settings of the option record (drawn in convfile/option_record.h).
#include "convfile/option_record.h"

#include <cstring>

#include "isam/bytes.h"

namespace {

constexpr size_t kFlagOffset = 119;
constexpr uint8_t kFlagValue = 'N';
constexpr size_t kFlagClearOffset = 120;
constexpr size_t kCountOffset = 133;
constexpr uint16_t kCountValue = 30;
constexpr size_t kZerosOffset = 135;
constexpr size_t kZerosLength = 10;
constexpr size_t kBlanksOffset = 145;
constexpr size_t kBlanksLength = 5;
// The blanks end the record exactly: 145 + 5 = 150, so the last fill cannot run past it.
static_assert(kBlanksOffset + kBlanksLength == OPTION_RECORD_SIZE);

}  // namespace

// Stores constants without reading the record, so a second pass changes nothing;
// cv_option_converted relies on this.
extern "C" void cv_option_new_settings(uint8_t record[OPTION_RECORD_SIZE]) {
  record[kFlagOffset] = kFlagValue;
  record[kFlagClearOffset] = 0x00;
  isam::put_u16(&record[kCountOffset], kCountValue);
  std::memset(&record[kZerosOffset], 0x00, kZerosLength);
  std::memset(&record[kBlanksOffset], ' ', kBlanksLength);
}

extern "C" int cv_option_converted(const uint8_t *bytes, size_t size) {
  // Must come before the copy, which reads 150 bytes whatever size says.
  if (bytes == nullptr || size != OPTION_RECORD_SIZE) return 0;
  uint8_t converted[OPTION_RECORD_SIZE];
  std::memcpy(converted, bytes, OPTION_RECORD_SIZE);
  // Applied to the copy only: a 'Y' at offset 119 becomes 'N' there, the comparison differs and
  // the result is 0.
  cv_option_new_settings(converted);
  return std::memcmp(converted, bytes, OPTION_RECORD_SIZE) == 0 ? 1 : 0;
}
