// The definition block a create writes, for callers that rebuild a lost one
// (see isam_definition_block in isam/isamv3.h).
#include <cstring>

#include "isam/isamv3/internal.h"

using namespace isam;

int16_t isam_definition_block(KeySpec description, void *block) {
  if (description == nullptr || block == nullptr) {
    return ISAM_FAIL(kRoutineParseSpec, ERR_BAD_ARGUMENT);
  }
  auto *bytes = static_cast<uint8_t *>(block);
  std::memset(bytes, 0, ISAM_DEFINITION_SIZE);
  return parse_key_spec(description, bytes);
}
