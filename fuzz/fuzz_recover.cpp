// Fuzzer: isamtool recover on a database made of mutated bytes (fixed- or
// variable-length, by the first byte), writing a new database beside it.
#include "fuzz/recover/replay.h"
#include "target.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzing::start_fuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::in_private_directory();
  const fuzzing::RecoverOutcome out = fuzzing::replay_recover(fuzzing::input(data, size));
  fuzzing::require(out.status >= 0 && out.status <= 2, "an exit status other than 0, 1 or 2");
  fuzzing::require(!out.inputs_changed, "the damaged database was changed");
  fuzzing::require(out.written_elsewhere.empty(), "a file was written outside the new names");
  fuzzing::require(out.unsound.empty(), "the recovered database fails the check");
  fuzzing::require(out.status == 2 || out.made_database, "success without a database");
  fuzzing::require(!out.files_left, "files were left behind");
  return 0;
}
