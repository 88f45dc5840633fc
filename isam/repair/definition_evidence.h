// A definition block rebuilt when the data file's own is gone (wiped,
// damaged, unreadable), from what the other files of the database still
// show, or taken from another database of the same layout and checked
// against them. Evidence, most trusted first:
//
//   index slots   N".nx" (then N".nx$"): one slot per key, in key order;
//                 each slot's key_length, duplicates, direction and kind
//                 give the key's length and its kind word
//                   kind  = (slot kind & 0x0F) | 0x80 with duplicates
//                           | 0x40 when direction is -1
//                   bytes = key_length, less 4 with duplicates (the serial
//                           the index keeps in front of the user key)
//                 a slot behind slot 0 that holds no entry while slot 0
//                 holds some is left over from an add-key whose build
//                 failed, and is no key
//   index entries each entry's key against the record it names (read by
//                 the salvage readers): the segment offsets are those at
//                 which every sampled record gives the entry's key under
//                 the key's own comparison (letter case folded, text ending
//                 at its zero byte). One segment when exactly one offset
//                 fits; when none does, the fewest segments that fit, when
//                 only one such reading exists; else the key is named as
//                 not rebuildable, never guessed
//   another database's block (given by the caller): used as it is, after
//                 it is checked against the slots and entries above where
//                 they can be read
#ifndef ISAM_REPAIR_DEFINITION_EVIDENCE_H
#define ISAM_REPAIR_DEFINITION_EVIDENCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/repair/database.h"
#include "isam/repair/definition.h"

namespace repair {

// What a rebuilt definition must fit: the data file of the database.
struct DataLimits {
  DataKind kind = DataKind::kFixed;
  std::string user_header_path;  // the file the block belongs in
  uint32_t record_length = 0;    // fixed: user bytes per record
  uint32_t fixed_part = 0;       // variable: the store's smallest block (the fixed part)
};

struct RebuiltDefinition {
  Definition definition;
  std::vector<uint16_t> orders;   // per key, from its slot; 0: none fits
  std::vector<std::string> said;  // what was rebuilt, from what: one sentence each
};

// The definition of database `name` rebuilt from its index files and its
// records. `was` says what was wrong with the data file's own block. False
// with why (naming each key that cannot be rebuilt) when it cannot be.
bool definition_from_index(const std::string &name, const DataLimits &limits,
                           const std::string &was, RebuiltDefinition &out, std::string &why);

// The definition block of database `other`, read by the database layer's
// reader, checked against what the index files and records of `name` show
// (where they can be read). False with why when it does not fit them.
bool definition_from_other(const std::string &name, const std::string &other,
                           const DataLimits &limits, const std::string &was, RebuiltDefinition &out,
                           std::string &why);

// The stored record length (serial included) of the fixed data file of
// `name` whose header gives none (zeroed, say), from index 0: the one
// length at which the records its sampled entries name hold the entries'
// keys at one offset. False with why.
bool record_length_from_index(const std::string &name, uint16_t &stored, std::string &why);

// The record numbers index 0 of `name` names whose units, at this stored
// length, hold only zeros: records wiped, where no header counts them.
std::vector<uint32_t> wiped_records(const std::string &name, uint16_t stored);

// Whether a definition read from a data file can be used to rebuild its
// database; when not, why (empty when it can).
std::string definition_fault(const Definition &def, const std::string &user_header_error,
                             const DataLimits &limits);

}  // namespace repair

#endif
