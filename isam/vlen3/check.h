// Structural check of an open map and store pair, shared by the tests and
// the tools: walks every delete heap list and the freed-number chain, reads
// every map entry, and checks that the blocks named by entries and lists lie
// in the store, carry the right size word or freed image, never overlap, and
// that the header's counters agree with what the walk found.
#ifndef ISAM_VLEN3_CHECK_H
#define ISAM_VLEN3_CHECK_H

#include <cstdint>
#include <string>

#include "isam/vlen3.h"

namespace vlen3 {

struct CheckReport {
  bool ok = true;
  std::string problem;             // the first problem found, empty when ok
  uint32_t live_records = 0;       // map entries with data
  uint32_t empty_records = 0;      // numbers given out, no data yet
  uint32_t freed_numbers = 0;      // numbers on the freed-number chain
  uint32_t heap_blocks = 0;        // blocks on the delete heap lists
  uint64_t heap_bytes_walked = 0;  // their sizes added up
};

// Reads only; changes neither the files nor the handle (a failed transfer
// is recorded in the error record as the operations record it). A walk is
// bounded by what the files can hold, so a looped chain ends as a problem.
// Blocks are held against the header's store_end: on a pair opened
// read-only after an unclean close the header is stale, and the check says
// so.
CheckReport check_pair(VlenFile *file);

}  // namespace vlen3

#endif
