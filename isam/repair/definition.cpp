/*
 * Turns the raw definition block into a Definition: the inspection calls decode a private copy of
 * the bytes, and each key's segments are then fetched one by one into vectors.
 */
#include "isam/repair/definition.h"

#include <string>

#include "isam/isamv3.h"

namespace repair {

Definition parse_definition(const uint8_t *block, size_t size) {
  Definition def;
  def.block.assign(block, block + size);
  const auto bytes = static_cast<uint32_t>(def.block.size());
  IsamDefinitionView view;
  isam_inspect_definition(def.block.data(), bytes, &view);
  for (int16_t k = 0; k < view.key_count; ++k) {
    KeyDefinition key;
    key.view = view.keys[k];
    key.kind = key.view.kind;
    key.total = static_cast<uint32_t>(key.view.total);
    for (int16_t s = 0; s < key.view.segments; ++s) {
      int16_t offset = 0, length = 0;
      isam_inspect_segment(def.block.data(), bytes, &key.view, s, &offset, &length);
      key.segments.push_back({static_cast<uint16_t>(offset), static_cast<uint16_t>(length)});
    }
    def.keys.push_back(key);
  }
  // problem_at is negative when the block has no fault; the keys gathered above stay in def either
  // way.
  if (view.problem_at >= 0) {
    def.problem = view.problem;
    def.problem_at = static_cast<size_t>(view.problem_at);
  }
  return def;
}

}  // namespace repair
