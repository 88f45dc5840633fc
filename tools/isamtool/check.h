// The checker behind `isamtool check`: everything about a database that can
// be verified from its files, each problem reported with the file, the byte
// offset it concerns and a plain sentence. It only reads.
//
// Verified:
//   data file      header fields and geometry, the file sizes against the
//                  ends the headers give; fixed: the free chain (no
//                  cycle, every unit on it marked, every marked unit on it,
//                  counts agree); variable: the freed-number chain, every
//                  map entry against the store, the delete heap lists (no
//                  cycle, freed images of the list's size, no block on two
//                  lists), no two blocks overlapping, heap_bytes, and the
//                  map/store pair checker of the record module
//   definition     the definition block, and every index slot against its key
//   indexes        the structural checker of the index module on every index;
//                  key_count against the live records; every live record
//                  present once in every index under the key built from it,
//                  and no entry for anything else; no page of an index file
//                  on two trees or chains, and none lost from all of them
#ifndef TOOLS_ISAMTOOL_CHECK_H
#define TOOLS_ISAMTOOL_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/isamtool/database.h"

namespace isamtool {

// A number as the findings write it.
inline std::string num(uint64_t v) {
  return std::to_string(v);
}

struct Finding {
  std::string file;
  int64_t offset = -1;  // -1: the file as a whole
  std::string text;
};

// "file @offset: text", or "file: text".
std::string format_finding(const Finding &f);

class Findings {
 public:
  void add(const std::string &file, int64_t offset, const std::string &text) {
    list_.push_back({file, offset, text});
  }
  const std::vector<Finding> &list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Finding> list_;
};

// Appends a finding of an engine checker (context: the Findings).
void add_finding(void *context, const char *file, int64_t offset, int16_t code, const char *text);

// The parts of the check; each appends what it finds.
void check_fixed_data(const Database &db, Findings &out);
void check_var_data(const Database &db, Findings &out);
void check_definition(const Database &db, Findings &out);
void check_indexes(const Database &db, Findings &out);

// The whole check of an open database.
Findings check_database(const Database &db);

}  // namespace isamtool

#endif
