// What a database is made of, apart from its records: fixed- or
// variable-length, the record or block sizes, the keys and the index
// orders. Read from a database's own files (trusting only what checks out),
// and used to create an empty database of the same make; RepairShape is its
// C form. An order of 0 means the engine's own choice.
#ifndef ISAM_REPAIR_SHAPE_H
#define ISAM_REPAIR_SHAPE_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/repair.h"
#include "isam/repair/database.h"

namespace repair {

class Salvage;

struct DatabaseShape {
  DataKind kind = DataKind::kFixed;
  uint16_t record_length = 0;  // fixed: user bytes per record
  uint16_t min_block = 0;      // variable: the store's block sizes
  uint16_t max_block = 0;
  uint16_t unit = 0;
  std::vector<KeyDefinition> keys;
  std::vector<uint16_t> orders;  // per key; 0 or missing: the engine's choice

  // The key description the database layer takes: triples ended by -1.
  std::vector<int16_t> key_spec() const;
};

// The make of an open database; false with `why` when its definition block
// or its sizes cannot be used. Orders come from the index slots that carry a
// plausible one.
bool shape_of(const Database &db, DatabaseShape &shape, std::string &why);
// The make as a salvage reads it from the data file alone (the definition
// block, the sizes it settled), with the orders of db's index slots when db
// is not null.
bool shape_of_salvage(const Salvage &found, const Database *db, DatabaseShape &shape,
                      std::string &why);
// The same with a definition from elsewhere (rebuilt, or another
// database's) in place of the data file's own.
bool shape_of_salvage(const Salvage &found, const Definition &def, const Database *db,
                      DatabaseShape &shape, std::string &why);
// The order of an index slot when it fits key (BT_MIN_ORDER..BT_MAX_ORDER and
// the key length the key needs), else 0.
uint16_t slot_order(const BtIndex *ix, const KeyDefinition &key);
// Orders from db's index slots (0, the engine's choice, for each key when
// db is null).
void take_orders(const Database *db, DatabaseShape &shape);

// True when the store's block sizes are ones the record module holds a
// pair to; false with `why`.
bool sound_blocks(const DatabaseShape &shape, std::string &why);

// The C form and back; false with why when the C form is not one a
// database can be made of.
void shape_to_c(const DatabaseShape &shape, RepairShape &out);
bool shape_from_c(const RepairShape &in, DatabaseShape &shape, std::string &why);

// Creates the empty database `name` of this make (its first index with the
// first order given; the others take the engine's rule). False with `why`.
bool create_shaped(const std::string &name, const DatabaseShape &shape, std::string &why);

// The orders the created database's indexes got, against those asked for:
// one sentence per key that differs.
std::vector<std::string> order_differences(const std::string &name, const DatabaseShape &shape);

}  // namespace repair

#endif
