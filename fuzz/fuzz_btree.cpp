// Fuzzer: an index file made of mutated bytes, checked, walked and changed
// by a program of B-tree operations.
#include <string>

#include "fuzz/harness/harness.h"
#include "target.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzing::start_fuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::in_private_directory();
  const fuzzing::IndexOutcome out = fuzzing::replay_index_file(fuzzing::input(data, size));
  const std::string broken = "operations broke a sound tree: " + out.broken_message;
  fuzzing::require(!out.sound_tree_broken, broken.c_str());
  fuzzing::require(!out.handle_leaked, "a file handle was left open");
  fuzzing::require(!out.files_left, "files were left behind");
  return 0;
}
