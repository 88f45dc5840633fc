// What every fuzzer program shares: the start in a private directory, and
// the way a violated expectation becomes a finding that libFuzzer saves.
#ifndef FUZZ_TARGET_H
#define FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzing {

// Makes the paths among libFuzzer's arguments absolute (findings go to the
// starting directory unless -artifact_prefix says otherwise) and sends
// standard output, where the converter prints its progress lines, to
// /dev/null.
void start_fuzzing(int *argc, char ***argv);

// Enters a private temporary directory (removed at exit) on the first call;
// every input is replayed there. Done at the first input rather than at the
// start, so that a process of libFuzzer's that only runs others (-jobs,
// -fork) keeps its logs where it was started. Ends the process when the
// directory cannot be made.
void in_private_directory();

// Ends the process with a message when the expectation does not hold, so
// that libFuzzer keeps the input that broke it.
void require(bool holds, const char *what);

inline std::span<const uint8_t> input(const uint8_t *data, size_t size) {
  return size == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size);
}

}  // namespace fuzzing

#endif
