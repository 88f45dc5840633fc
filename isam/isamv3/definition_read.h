// The definition block read back with the place and kind of its first
// fault, for the inspection of databases the layer refuses to open.
#ifndef ISAM_ISAMV3_DEFINITION_READ_H
#define ISAM_ISAMV3_DEFINITION_READ_H

#include "isam/isamv3/internal.h"

namespace isam {

struct DefinitionFault {
  enum Kind {
    kNone,
    kMissing,     // not even the key count
    kCount,       // the key count is outside 1..10
    kEndsInKey,   // the block ends inside key `key`
    kKindWord,    // key `key` has a kind word with 0x20 or 0x10
    kSegment,     // key `key` has the segment (offset, length) no key can have
    kNoSegments,  // key `key` has no segment (word: its kind word)
    kNoEnd,       // no 0xFFFF after the last key
  };
  Kind kind = kNone;
  int word = 0;  // the word that shows it
  int key = 0;
  int keys_read = 0;  // keys complete before it
  int16_t offset = 0, length = 0;
};

// describe_definition over the first `words` words of block, saying where
// it stopped.
DefinitionCheck read_definition(const uint8_t *block, int words, Definition &out,
                                DefinitionFault *fault);

}  // namespace isam

#endif
