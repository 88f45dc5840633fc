// Fuzzer: date texts of mutated bytes through the parse and the day number.
#include "fuzz/harness/harness.h"
#include "target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzzing::DateOutcome out = fuzzing::replay_date(fuzzing::input(data, size));
  fuzzing::require(out.day_number == out.expected_day_number,
                   "the day number differs from the exact formula");
  fuzzing::require(out.trimmed, "the text did not come back trimmed");
  fuzzing::require(out.null_results_ok, "a parse with null results gave another month");
  return 0;
}
