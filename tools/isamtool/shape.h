// What a database is made of, apart from its records: fixed- or
// variable-length, the record or block sizes, the keys and the index
// orders. Read from a database's own files (trusting only what checks out),
// carried as the first line of a JSON dump, and used to create an empty
// database of the same make.
//
// JSON form (one object):
//   {"definition": {"data": "fixed", "record_length": R,
//                   "keys": [{"type": T, "segments": [[offset, length], ...]}, ...],
//                   "orders": [m0, m1, ...]}}
//   {"definition": {"data": "variable", "min_block": B, "max_block": X, "unit": U, ...}}
// T is the key's type word (comparison type, 0x40 descending, 0x80
// duplicates); orders may be left out, and an order of 0 means the
// engine's own choice.
#ifndef TOOLS_ISAMTOOL_SHAPE_H
#define TOOLS_ISAMTOOL_SHAPE_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/isamtool/database.h"

namespace isamtool {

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
// Orders from db's index slots (0 for each key when db is null).
void take_orders(const Database *db, DatabaseShape &shape);

nlohmann::ordered_json shape_to_json(const DatabaseShape &shape);
// False with `why` when the object is not a definition this tool can make.
bool shape_from_json(const nlohmann::ordered_json &j, DatabaseShape &shape, std::string &why);

// Creates the empty database `name` of this make (its first index with the
// first order given; the others take the engine's rule). False with `why`.
bool create_shaped(const std::string &name, const DatabaseShape &shape, std::string &why);

// The orders the created database's indexes got, against those asked for:
// one sentence per key that differs.
std::vector<std::string> order_differences(const std::string &name, const DatabaseShape &shape);

}  // namespace isamtool

#endif
