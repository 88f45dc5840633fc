// Several files packed into one input: a flags byte, the uint16 lengths of
// all files but the last, then the files (layout in harness.h). Lengths are
// cut to the bytes that follow, so every byte string unpacks to something.
#include "harness.h"
#include "isam/bytes.h"

namespace fuzzing {

Packed unpack(std::span<const uint8_t> data, size_t count) {
  Packed p;
  size_t at = 0;
  if (at < data.size()) p.flags = data[at++];
  std::vector<size_t> lengths;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t length = 0;
    if (at + 2 <= data.size()) {
      length = isam::get_u16(data.data() + at);
      at += 2;
    } else {
      at = data.size();
    }
    lengths.push_back(length);
  }
  for (size_t length : lengths) {
    const size_t take = length < data.size() - at ? length : data.size() - at;
    p.files.push_back(data.subspan(at, take));
    at += take;
  }
  p.files.push_back(data.subspan(at));
  return p;
}

std::vector<uint8_t> pack(uint8_t flags, const std::vector<std::vector<uint8_t>> &files) {
  std::vector<uint8_t> out{flags};
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    uint8_t word[2];
    isam::put_u16(word, static_cast<uint16_t>(files[i].size()));
    out.insert(out.end(), word, word + 2);
  }
  for (const auto &file : files) out.insert(out.end(), file.begin(), file.end());
  return out;
}

}  // namespace fuzzing
