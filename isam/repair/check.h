// The whole check of a database: everything about it that can be verified
// from its files, each problem reported with the module whose rule it
// breaks, that module's finding code, the file, the byte offset it
// concerns and a plain sentence. It only reads. The checks are the file
// modules' own, one per file kind; this module puts them in order and adds
// what only a database as a whole shows:
//
//   data file      flen_check_data (fixed), or vlen_check_files and
//                  vlen_check (a map and store pair)
//   definition     the definition block (isam_inspect_definition), its
//                  segments against the record, every index slot against
//                  its key (isam_slot_mismatch)
//   indexes        flen_check_index_file on every index file, bt_check_each
//                  on every index, key_count against the live records,
//                  bt_check_pages on every index file, isam_check_entries
//
// Index slots behind the ones the keys use (left by a failed add-key) are
// passed over, as the database layer passes over them.
#ifndef ISAM_REPAIR_CHECK_H
#define ISAM_REPAIR_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/repair.h"
#include "isam/repair/database.h"

namespace repair {

// A number as the findings write it.
inline std::string num(uint64_t v) {
  return std::to_string(v);
}

struct Finding {
  int16_t module = REPAIR_MODULE_REPAIR;
  int16_t code = 0;
  std::string file;
  int64_t offset = -1;  // -1: the file as a whole
  std::string text;
};

// "file @offset: text", or "file: text".
std::string format_finding(const Finding &f);

// Every finding is counted and weighed; the first `keep` are kept (0: all).
class Findings {
 public:
  explicit Findings(uint32_t keep = 0) : keep_(keep) {}
  void add(int16_t module, int16_t code, const std::string &file, int64_t offset,
           const std::string &text);
  const std::vector<Finding> &list() const { return list_; }
  uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // True when every finding is a file's status saying it was not closed
  // cleanly (and there is at least one).
  bool only_unclean() const { return count_ != 0 && only_unclean_; }

 private:
  uint32_t keep_;
  uint32_t count_ = 0;
  bool only_unclean_ = true;
  std::vector<Finding> list_;
};

// The engine checkers' callbacks, one per module tag (context: the Findings).
void add_flen_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text);
void add_bt_finding(void *context, const char *file, int64_t offset, int16_t code,
                    const char *text);
void add_vlen_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text);
void add_isam_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text);

// The parts of the check; each appends what it finds.
void check_fixed_data(const Database &db, Findings &out);
void check_var_data(const Database &db, Findings &out);
void check_definition(const Database &db, Findings &out);
void check_indexes(const Database &db, Findings &out);

// The whole check of an open database.
void check_database(const Database &db, Findings &out);

// True when database `name` opens and the check finds nothing; otherwise
// false, and why (when given) says why: the reason it does not open, or the
// first finding and how many there are.
bool passes_check(const std::string &name, std::string *why);

}  // namespace repair

#endif
