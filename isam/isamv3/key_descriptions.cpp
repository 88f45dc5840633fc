// Key descriptions, the definition block that stores them in the data file,
// the key table rebuilt from it, and the node order of each index.
//
// Definition block (1024 bytes, 16-bit little-endian words, zeros after the
// last word):
//
//   word 0                     key count K
//   per key k:  kind           type word of its first triple, 0x20 and 0x10 clear
//               off, len       one pair per segment, in key order
//               0xFFFF         end of key k
//   then        0xFFFF         end of the list
//
// The converter's key {0, 9, 1, -1} gives 1, 1, 0, 9, 0xFFFF, 0xFFFF, zeros.
#include <cstdlib>
#include <cstring>

#include "isam/isamv3/definition_read.h"
#include "isam/isamv3/internal.h"

namespace isam {

namespace {

constexpr int kNodeSizeLimit = 1800;
constexpr int kFirstOrderTried = 5;
constexpr int kLastOrderTried = 11;
constexpr int kLargestOrder = 12;

int16_t word_at(const uint8_t *block, int index) {
  return get_i16(block + 2 * index);
}
void put_word(uint8_t *block, int index, int16_t value) {
  put_i16(block + 2 * index, value);
}

}  // namespace

bool name_fits(const char *name) {
  if (name == nullptr) return false;
  size_t length = std::strlen(name);
  return length > 0 && length <= ISAM_MAX_NAME;
}

bool make_file_name(char (&out)[ISAM_NAME_SIZE], const char *name, const char *ext) {
  if (name == nullptr || ext == nullptr) return false;
  const size_t name_length = std::strlen(name);
  const size_t ext_length = std::strlen(ext);
  if (name_length + ext_length + 1 > sizeof out) return false;
  std::memcpy(out, name, name_length);
  std::memcpy(out + name_length, ext, ext_length + 1);
  return true;
}

int16_t parse_key_spec(KeySpec description, uint8_t *block) {
  std::memset(block, 0, kDefinitionSize);
  if (description == nullptr) return ISAM_FAIL(kRoutineParseSpec, kBadKeySpec);
  int next = 1;      // next free word
  int key_end = -1;  // word holding the current key's closing 0xFFFF
  int16_t keys = 0;
  // Every triple writes at least two words, so the block filling up also
  // bounds how far an unterminated description is read.
  for (size_t at = 0;; at += 3) {
    int16_t offset = description[at];
    if (offset == kEndWord) break;
    int16_t length = description[at + 1];
    uint16_t type = static_cast<uint16_t>(description[at + 2]);
    if (offset < 0 || length < 0 || length > kMaxKeyBytes) {
      return ISAM_FAIL(kRoutineParseSpec, kBadKeySpec);
    }
    if (type & ISAM_KEY_CONTINUES) {
      if (key_end < 0) return ISAM_FAIL(kRoutineParseSpec, kBadKeySpec);
      // offset, length and the new end word, with room left for the final word
      if (key_end + 3 >= kDefinitionWords) return ISAM_FAIL(kRoutineParseSpec, kBadKeySpec);
      put_word(block, key_end, offset);
      put_word(block, key_end + 1, length);
      put_word(block, key_end + 2, kEndWord);
      key_end += 2;
      next = key_end + 1;
    } else {
      // kind, offset, length, end word, and the final word after them
      if (next + 4 >= kDefinitionWords) return ISAM_FAIL(kRoutineParseSpec, kBadKeySpec);
      uint16_t kind = type & static_cast<uint16_t>(~(ISAM_KEY_CONTINUES | ISAM_KEY_SERIAL_FIRST));
      put_u16(block + 2 * next, kind);
      put_word(block, next + 1, offset);
      put_word(block, next + 2, length);
      put_word(block, next + 3, kEndWord);
      key_end = next + 3;
      next += 4;
      ++keys;
    }
  }
  put_word(block, next, kEndWord);
  put_word(block, 0, keys);
  return keys;
}

DefinitionCheck read_definition(const uint8_t *block, int words, Definition &out,
                                DefinitionFault *fault) {
  out = Definition{};
  DefinitionFault ignored;
  DefinitionFault &f = fault != nullptr ? *fault : ignored;
  f = DefinitionFault{};
  auto faulty = [&](DefinitionFault::Kind kind, int word, int key) {
    f.kind = kind;
    f.word = word;
    f.key = key;
    return kind == DefinitionFault::kCount || kind == DefinitionFault::kMissing
               ? DefinitionCheck::kBadCount
               : DefinitionCheck::kMalformed;
  };
  if (words < 1) return faulty(DefinitionFault::kMissing, 0, 0);
  int16_t count = word_at(block, 0);
  if (count < 1 || count > kMaxKeys) return faulty(DefinitionFault::kCount, 0, 0);
  out.key_count = count;
  int at = 1;
  for (int k = 0; k < count; ++k) {
    f.keys_read = k;
    if (at >= words) return faulty(DefinitionFault::kEndsInKey, at, k);
    KeyShape &key = out.keys[k];
    key.kind = get_u16(block + 2 * at);
    if (key.kind & (ISAM_KEY_CONTINUES | ISAM_KEY_SERIAL_FIRST)) {
      // never stored; also rules out 0xFFFF
      return faulty(DefinitionFault::kKindWord, at, k);
    }
    const int kind_at = at;
    ++at;
    key.first_word = static_cast<int16_t>(at);
    for (;;) {
      if (at >= words) return faulty(DefinitionFault::kEndsInKey, at, k);
      int16_t offset = word_at(block, at);
      if (offset == kEndWord) break;
      if (at + 1 >= words) return faulty(DefinitionFault::kEndsInKey, at, k);
      int16_t length = word_at(block, at + 1);
      if (offset < 0 || length < 0 || length > kMaxKeyBytes) {
        f.offset = offset;
        f.length = length;
        return faulty(DefinitionFault::kSegment, at, k);
      }
      key.total += length;
      if (offset + length > key.extent) key.extent = offset + length;
      ++key.segments;
      at += 2;
    }
    ++at;
    if (key.segments == 0) return faulty(DefinitionFault::kNoSegments, kind_at, k);
  }
  f.keys_read = count;
  if (at >= words || word_at(block, at) != kEndWord) {
    return faulty(DefinitionFault::kNoEnd, at, count);
  }
  return DefinitionCheck::kSound;
}

DefinitionCheck describe_definition(const uint8_t *block, Definition &out) {
  return read_definition(block, kDefinitionWords, out, nullptr);
}

size_t definition_to_key_spec(const uint8_t *block, const Definition &def, int16_t *out,
                              size_t out_words) {
  size_t needed = 1;
  for (int k = 0; k < def.key_count; ++k) needed += 3 * static_cast<size_t>(def.keys[k].segments);
  if (out == nullptr || out_words < needed) return 0;
  size_t w = 0;
  for (int k = 0; k < def.key_count; ++k) {
    const KeyShape &key = def.keys[k];
    for (int s = 0; s < key.segments; ++s) {
      out[w++] = word_at(block, key.first_word + 2 * s);
      out[w++] = word_at(block, key.first_word + 2 * s + 1);
      out[w++] = static_cast<int16_t>(s == 0 ? key.kind : ISAM_KEY_CONTINUES);
    }
  }
  out[w++] = kEndWord;
  return w;
}

int16_t node_order_for(const KeyShape &key) {
  // The serial is counted twice here, as the index file has always sized it.
  int counted = key.total + ((key.kind & ISAM_KEY_DUPLICATES) ? 2 * kSerialSize : 0);
  for (int order = kFirstOrderTried; order <= kLastOrderTried; ++order) {
    if (2 * order * (counted + 8) + 6 > kNodeSizeLimit) return static_cast<int16_t>(order - 1);
  }
  return kLargestOrder;
}

int16_t **build_key_table(const uint8_t *block, const Definition &def) {
  size_t words = 0;
  for (int k = 0; k < def.key_count; ++k)
    words += 2 * static_cast<size_t>(def.keys[k].segments) + 1;
  size_t pointers_size = sizeof(int16_t *) * static_cast<size_t>(def.key_count);
  void *memory = std::malloc(pointers_size + sizeof(int16_t) * words);
  if (memory == nullptr) return nullptr;
  auto **table = static_cast<int16_t **>(memory);
  auto *list = reinterpret_cast<int16_t *>(static_cast<uint8_t *>(memory) + pointers_size);
  for (int k = 0; k < def.key_count; ++k) {
    const KeyShape &key = def.keys[k];
    table[k] = list;
    for (int w = 0; w < 2 * key.segments; ++w) *list++ = word_at(block, key.first_word + w);
    *list++ = kEndWord;
  }
  return table;
}

void free_key_table(int16_t **table) {
  std::free(table);
}

}  // namespace isam
