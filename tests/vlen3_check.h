// The pair checker as the record tests use it: the structure of an open
// pair, sound when nothing was found but numbers waiting for their data and
// store room that a failed change left to no one (lost room, which no read
// can be misled by).
#ifndef TESTS_VLEN3_CHECK_H
#define TESTS_VLEN3_CHECK_H

#include <string>

#include "isam/vlen3.h"

namespace vlen3_test {

struct PairCheck {
  bool ok = true;
  std::string problem;  // every finding, one per line
  VlenCheckCounts counts{};
};

inline PairCheck check_pair(VlenFile *file) {
  PairCheck r;
  const auto collect = [](void *context, const char *name, int64_t offset, int16_t code,
                          const char *text) {
    if (code == VLEN_FINDING_UNFILLED || code == VLEN_FINDING_GAP) return;
    auto &check = *static_cast<PairCheck *>(context);
    check.ok = false;
    check.problem += std::string(name) + " @" + std::to_string(offset) + ": " + text + "\n";
  };
  if (vlen_check(file, "map", "store", collect, &r, &r.counts) < 0) {
    r.ok = false;
    r.problem = "not an open handle";
  }
  return r;
}

}  // namespace vlen3_test

#endif
