// Fuzzer: a variable-length database (map, store and index file) made of
// mutated bytes, opened, checked, walked, searched and changed.
#include "fuzz/harness/harness.h"
#include "target.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzing::start_fuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::in_private_directory();
  const fuzzing::DatabaseOutcome out = fuzzing::replay_var_database(fuzzing::input(data, size));
  fuzzing::require(!out.handle_leaked, "a file handle was left open");
  fuzzing::require(!out.files_left, "files were left behind");
  return 0;
}
