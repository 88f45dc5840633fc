// The checker behind `isamtool check`: everything about a database that can
// be verified from its files, each problem reported with the file, the byte
// offset it concerns and a plain sentence. It only reads. The checks are
// the engine's own, one per file kind, each in its module; this tool puts
// them in order and adds what only a database as a whole shows:
//
//   data file      flen_check_data (fixed), or vlen_check_files and
//                  vlen_check (a map and store pair)
//   definition     the definition block (isam_inspect_definition), its
//                  segments against the record, every index slot against
//                  its key
//   indexes        flen_check_index_file on every index file, bt_check_each
//                  on every index, key_count against the live records,
//                  bt_check_pages on every index file, isam_check_entries
//
// Index slots behind the ones the keys use (left by a failed add-key) are
// passed over, as the database layer passes over them.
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
