// The part of a database replay that does not depend on the kind of data
// file: every reading operation of an open database, the record changes and
// the added key, and the structural check of the index file.
#ifndef FUZZ_HARNESS_DATABASE_H
#define FUZZ_HARNESS_DATABASE_H

#include <initializer_list>

#include "harness.h"
#include "isam/isamv3.h"

namespace fuzzing {

// Mode word of every open of a replay.
uint16_t open_mode(uint8_t flags);

// Both passes over every key, seeks in every mode with a few keys, reads by
// address, record lengths, key lookups and browse pages in both directions.
void exercise_database(IsamDb *db, DatabaseOutcome &out);

// Deletes the first record of key 0 and adds it again, rewrites the last
// one, flushes, and passes over key 0 once more.
void change_database(IsamDb *db, DatabaseOutcome &out);

// Adds a key with duplicates into the pending index file, passes over it and
// drops it again.
void add_and_drop_key(IsamDb *db, DatabaseOutcome &out);

// Writes the pending index file FZ.nx$ when its piece is not empty; false
// when it cannot.
bool write_pending_file(std::span<const uint8_t> bytes);

// Opens FZ.nx (and FZ.nx$ when there is one) read-only and runs the B-tree
// checker on every defined slot.
void check_index_files(DatabaseOutcome &out);

// Opens the database FZ, drives it as the flags ask and closes it.
void replay_database(uint8_t flags, DatabaseOutcome &out);

// A whole replay: data cut into the data files' pieces (data_files, in
// order), FZ.nx and FZ.nx$; read_data_files reads the data files on their
// own, then the index files are checked and the database replayed; handles
// and files left behind are noted.
DatabaseOutcome replay_database_files(std::span<const uint8_t> data,
                                      std::initializer_list<const char *> data_files,
                                      void (*read_data_files)(DatabaseOutcome &));

}  // namespace fuzzing

#endif
