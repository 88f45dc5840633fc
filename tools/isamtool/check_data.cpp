// The data file half of the check: a fixed-length data file (.dt) or a map
// and store pair (.mp, .st).
#include <cstdint>

#include "tools/isamtool/check.h"

namespace isamtool {

void add_finding(void *context, const char *file, int64_t offset, int16_t, const char *text) {
  static_cast<Findings *>(context)->add(file, offset, text);
}

void check_fixed_data(const Database &db, Findings &out) {
  flen_check_data(db.fixed(), db.data_path().c_str(), add_finding, &out);
}

void check_var_data(const Database &db, Findings &out) {
  const char *map = db.data_path().c_str();
  const char *store = db.store_path().c_str();
  vlen_check_files(db.var(), map, store, add_finding, &out);
  vlen_check(db.var(), map, store, add_finding, &out, nullptr);
}

}  // namespace isamtool
