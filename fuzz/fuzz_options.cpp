// Fuzzer: the option record conversion on a PAGEWIRE.OPT of mutated bytes.
#include "fuzz/harness/harness.h"
#include "target.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzing::start_fuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::in_private_directory();
  const fuzzing::OptionsOutcome out = fuzzing::replay_options(fuzzing::input(data, size));
  // The replay passes over an input longer than kMaxInput, so record_as_expected and
  // second_run_identical would still hold their initial false and the checks below would stop the
  // fuzzer over an input that was not converted at all.
  if (size > fuzzing::kMaxInput) return 0;
  fuzzing::require(out.record_as_expected, "the converted record is not as expected");
  fuzzing::require(out.second_run_identical, "a second conversion changed the record");
  fuzzing::require(!out.handle_leaked, "a file handle was left open");
  fuzzing::require(!out.files_left, "files were left behind");
  return 0;
}
