// Inspection of a definition block (see isam_inspect_definition in
// isam/isamv3.h): the block read as the layer reads it, with the first fault
// placed and said in a sentence instead of refused, and keys built from a
// stored record without trusting its length.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "isam/isamv3/definition_read.h"
#include "isam/isamv3/internal.h"

namespace isam {
namespace {

std::string num(int64_t v) {
  return std::to_string(v);
}

// The longest segments a key may have in all: the stored key holds 100
// bytes, the serial's 4 of them when duplicates are allowed.
int32_t key_bytes_allowed(uint16_t kind) {
  return kMaxKeyBytes - ((kind & ISAM_KEY_DUPLICATES) ? kSerialSize : 0);
}

std::string fault_sentence(const DefinitionFault &f, const uint8_t *block) {
  const std::string key = "key " + num(f.key);
  switch (f.kind) {
    case DefinitionFault::kNone:
      return "";
    case DefinitionFault::kMissing:
      return "the definition block is missing";
    case DefinitionFault::kCount:
      return "the definition block gives " + num(get_u16(block)) + " keys; a database has 1 to " +
             num(kMaxKeys);
    case DefinitionFault::kEndsInKey:
      return "the definition block ends inside " + key;
    case DefinitionFault::kKindWord:
      return key + " has the kind word " + num(get_u16(block + 2 * f.word)) +
             ", which no key description gives";
    case DefinitionFault::kSegment:
      return key + " has a segment at offset " + num(f.offset) + " of length " + num(f.length);
    case DefinitionFault::kNoSegments:
      return key + " has segments of 0 bytes in all; 1 to " +
             num(key_bytes_allowed(get_u16(block + 2 * f.word))) + " are allowed";
    case DefinitionFault::kNoEnd:
      return "the definition block does not end with 0xFFFF after its last key";
  }
  return "";
}

void set_problem(IsamDefinitionView *view, int word, const std::string &text) {
  view->problem_at = 2 * word;
  std::snprintf(view->problem, sizeof view->problem, "%s", text.c_str());
}

}  // namespace
}  // namespace isam

using namespace isam;

int16_t isam_inspect_definition(const void *block, uint32_t size, IsamDefinitionView *view) {
  if (view == nullptr || (block == nullptr && size != 0)) {
    return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  }
  std::memset(view, 0, sizeof *view);
  view->problem_at = -1;
  const auto *bytes = static_cast<const uint8_t *>(block);
  const int words = static_cast<int>(std::min<uint32_t>(size, kDefinitionSize) / 2);
  Definition def;
  DefinitionFault fault;
  const bool sound = read_definition(bytes, words, def, &fault) == DefinitionCheck::kSound;
  int16_t read = static_cast<int16_t>(fault.keys_read);
  if (!sound) set_problem(view, fault.word, fault_sentence(fault, bytes));
  // Totals the layer judges against the record; here against the stored
  // key alone. The first key past them ends the keys kept.
  for (int16_t k = 0; k < read; ++k) {
    const KeyShape &key = def.keys[k];
    const int32_t allowed = key_bytes_allowed(key.kind);
    if (key.total < 1 || key.total > allowed) {
      set_problem(view, key.first_word - 1,
                  "key " + num(k) + " has segments of " + num(key.total) + " bytes in all; 1 to " +
                      num(allowed) + " are allowed");
      read = k;
      break;
    }
  }
  for (int16_t k = 0; k < read; ++k) {
    const KeyShape &key = def.keys[k];
    view->keys[k] =
        IsamKeyView{key.kind, key.segments, key.total, key.first_word, stored_key_length(key)};
  }
  view->key_count = read;
  return view->problem_at < 0 ? read : static_cast<int16_t>(-1);
}

int16_t isam_inspect_segment(const void *block, uint32_t size, const IsamKeyView *key,
                             int16_t segment, int16_t *offset, int16_t *length) {
  if (block == nullptr || key == nullptr || segment < 0 || segment >= key->segments ||
      key->first_word < 1) {
    return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  }
  const uint32_t at = 2u * static_cast<uint32_t>(key->first_word + 2 * segment);
  if (at + 4 > size) return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  const auto *bytes = static_cast<const uint8_t *>(block);
  if (offset != nullptr) *offset = get_i16(bytes + at);
  if (length != nullptr) *length = get_i16(bytes + at + 2);
  return 0;
}

int32_t isam_inspect_build_key(const void *block, uint32_t size, const IsamKeyView *key,
                               const BtIndex *ix, const void *stored, uint32_t stored_size,
                               void *out, uint32_t out_size) {
  if (key == nullptr || ix == nullptr || ix->header == nullptr || out == nullptr ||
      (stored == nullptr && stored_size != 0)) {
    return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  }
  const auto length = static_cast<uint32_t>(flen_key_length(ix) < 0 ? 0 : flen_key_length(ix));
  if (out_size < length) return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  const auto *record = static_cast<const uint8_t *>(stored);
  // Bytes past the stored record read as zeros.
  auto at = [&](size_t i) { return i < stored_size ? record[i] : uint8_t{0}; };
  std::vector<uint8_t> built;
  // The serial stands in front of the segments in an index of kind 0x10.
  if (flen_key_kind(ix) & ISAM_KEY_SERIAL_FIRST) {
    for (size_t i = 0; i < kSerialSize; ++i) built.push_back(at(i));
  }
  for (int16_t s = 0; s < key->segments; ++s) {
    int16_t offset = 0, count = 0;
    if (isam_inspect_segment(block, size, key, s, &offset, &count) < 0) return -1;
    for (int16_t i = 0; i < count; ++i) {
      built.push_back(at(kSerialSize + static_cast<size_t>(offset) + static_cast<size_t>(i)));
    }
  }
  built.resize(length, 0);
  if (length != 0) std::memcpy(out, built.data(), length);
  return static_cast<int32_t>(length);
}
