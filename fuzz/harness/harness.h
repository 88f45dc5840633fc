// Replays of arbitrary bytes through the engine and the converter, shared by
// the libFuzzer programs (which run them on mutated inputs) and by the
// regression test (which runs them on the seed corpus and on inputs that once
// went wrong). Each replay writes its files into the current directory,
// drives the operations, closes what it opened, deletes what it wrote and
// tells what happened, so that a caller can hold the engine to the rule that
// a damaged file gives an error, never a crash, a leak or a hang.
//
// A database input packs several files into one byte string:
//
//   off  size  content
//     0     1  flags (kFlag*)
//     1     2  uint16 length of the first file (cut to what follows)
//     3     2  uint16 length of the second file, and so on for all but
//              the last one
//     .     .  the files in order; the last one takes the rest
//
//   variable-length database  FZ.mp, FZ.st, FZ.nx, FZ.nx$
//   fixed-length database     FZ.dt, FZ.nx, FZ.nx$
//   index file                FZ.nx, then the rest is a program of B-tree
//                             operations (see index_file.cpp)
//
// The pending index file FZ.nx$ is written only when its piece is not
// empty.
//
// Inputs longer than kMaxInput are passed over whole.
#ifndef FUZZ_HARNESS_HARNESS_H
#define FUZZ_HARNESS_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzing {

// Files written per input stay small: no header value can then ask for more
// than a bounded walk.
inline constexpr size_t kMaxInput = 64 * 1024;

// A pass over one order stops after this many steps; a 64 KiB index holds
// fewer entries, so only a loop reaches it.
inline constexpr uint32_t kMaxSteps = 8192;

// Flags of a database input.
inline constexpr uint8_t kFlagReadOnly = 0x01;  // open read-only, else ISAM_MODE_STANDARD
inline constexpr uint8_t kFlagChanges = 0x02;   // delete, re-add and update records
inline constexpr uint8_t kFlagAddKey = 0x04;    // add a pending key and drop it again

// The base name of the database every replay writes.
inline constexpr char kBaseName[] = "FZ";

// One input cut into its files (and, for an index file input, the operation
// program after it).
struct Packed {
  uint8_t flags = 0;
  std::vector<std::span<const uint8_t>> files;
};

// Cuts data into `count` pieces as laid out above (count >= 1): count - 1
// length words, then the pieces. Missing bytes make short or empty pieces.
Packed unpack(std::span<const uint8_t> data, size_t count);

// The inverse, for the corpus maker and the tests: flags, the lengths of all
// files but the last, then the files.
std::vector<uint8_t> pack(uint8_t flags, const std::vector<std::vector<uint8_t>> &files);

// How one pass over one key's order went.
struct KeyWalk {
  uint32_t forward = 0;   // records met from the first one on
  uint32_t backward = 0;  // records met from the last one back
  bool failed = false;    // a step, a seek or a page fetch returned -1
  bool bounded = false;   // a pass hit kMaxSteps
};

// What a replay of a database input saw.
struct DatabaseOutcome {
  bool file_level_opened = false;    // the data file alone (vlen_open / flen_open)
  bool file_check_ok = false;        // vlen_check or flen_check_data on it
  bool opened = false;               // isam_open gave a handle
  int16_t open_code = 0;             // error code recorded when it did not
  int32_t record_count = 0;          // isam_record_count after the open
  std::vector<KeyWalk> keys;         // one per key of the opened database
  std::vector<bool> index_check_ok;  // bt_check per index slot of FZ.nx, then FZ.nx$
  bool changes_failed = false;       // one of the changes returned -1
  bool closed_ok = false;            // isam_close returned 0
  bool handle_leaked = false;        // a file handle was still open afterwards
  bool files_left = false;           // the directory was not empty afterwards
};

DatabaseOutcome replay_var_database(std::span<const uint8_t> data);
DatabaseOutcome replay_fixed_database(std::span<const uint8_t> data);

// What a replay of an index file input saw.
struct IndexOutcome {
  bool opened = false;
  int16_t open_code = 0;
  std::vector<bool> check_before;  // bt_check per slot, as the file came
  std::vector<bool> check_after;   // bt_check per slot after the operations and a flush
  std::vector<KeyWalk> walks;      // per slot, before the operations
  uint32_t operations = 0;         // operations of the program carried out
  // A slot that was sound, and whose every change went through, no longer
  // passes the check: the operations themselves broke the tree.
  bool sound_tree_broken = false;
  std::string broken_message;
  bool handle_leaked = false;
  bool files_left = false;
};

IndexOutcome replay_index_file(std::span<const uint8_t> data);

// What converting an option file holding the input did.
struct OptionsOutcome {
  bool record_as_expected = false;  // 150 bytes: kept bytes kept, new settings set
  bool second_run_identical = false;
  bool handle_leaked = false;
  bool files_left = false;
};

OptionsOutcome replay_options(std::span<const uint8_t> data);

// What the date routines made of the input as a text.
struct DateOutcome {
  int16_t month = 0, day = 0, year = 0;
  int32_t day_number = 0;
  int32_t expected_day_number = 0;  // the same formula in exact integer arithmetic
  bool trimmed = false;             // the text came back without outer blanks
  bool null_results_ok = false;     // null result pointers are taken
};

DateOutcome replay_date(std::span<const uint8_t> data);

// ---- the working directory ----

// Makes a private temporary directory and makes it the current one; the
// fuzzer programs call this once before the first input. Returns false
// when it cannot.
bool enter_private_directory();

// The lowest file handle the process would get next: a handle left open by a
// replay shows as a change of this number.
int lowest_free_handle();

// Writes bytes as a file in the current directory; false when it cannot.
bool write_file(const char *name, std::span<const uint8_t> bytes);

// Deletes every file the replays write or the engine makes beside them
// (FZ.* and PAGEWIRE.OPT, in any letter case); true when the current
// directory is then empty.
bool clean_directory();

}  // namespace fuzzing

#endif
