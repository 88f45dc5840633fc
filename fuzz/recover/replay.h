// Replays of arbitrary bytes through the engine's recover (repair_recover,
// isam/repair.h): the bytes become a database's files, recover writes a new
// database beside them, and the replay tells whether it kept to its
// promises: a status of 0, 1 or 2 (2: recover's -1, nothing put in place),
// the files it was given left as they were, nothing written outside the new
// database's names, and a new database (when it made one) that passes the
// full check (repair_check).
//
// Input: one byte whose bit 0 selects a fixed-length database (FZ.dt, FZ.nx,
// FZ.nx$) over a variable-length one (FZ.mp, FZ.st, FZ.nx, FZ.nx$), then the
// files packed as the database replays pack them (harness.h).
#ifndef FUZZ_RECOVER_REPLAY_H
#define FUZZ_RECOVER_REPLAY_H

#include <cstdint>
#include <span>
#include <string>

namespace fuzzing {

// The name recover writes under; its files begin with the replays' prefix,
// so that cleaning the directory removes them.
inline constexpr char kRecoveredName[] = "FZ.out";

struct RecoverOutcome {
  bool written = false;  // the input's files could be written
  int status = -1;
  bool inputs_changed = false;
  std::string written_elsewhere;  // a file recover should not have made
  bool made_database = false;
  std::string unsound;  // why the new database fails the check, "" when it passes
  bool files_left = false;

  bool kept_promises() const {
    return (status == 0 || status == 1 || status == 2) && !inputs_changed &&
           written_elsewhere.empty() && unsound.empty() && !files_left &&
           (status == 2 || made_database);
  }
};

RecoverOutcome replay_recover(std::span<const uint8_t> data);

}  // namespace fuzzing

#endif
