// The data file half of the check: a fixed-length data file (.dt) or a map
// and store pair (.mp, .st).
#include <cstdint>

#include "isam/repair/check.h"

namespace repair {

namespace {

// The context must be a pointer to Findings, as the checks pass with &out, and is cast back here.
// Findings::add takes the code before the file, so the arguments change order.
void add_tagged(void *context, int16_t module, const char *file, int64_t offset, int16_t code,
                const char *text) {
  static_cast<Findings *>(context)->add(module, code, file, offset, text);
}

}  // namespace

void Findings::add(int16_t module, int16_t code, const std::string &file, int64_t offset,
                   const std::string &text) {
  // The count rises even when the list is full, so it gives the total and not the listed number.
  ++count_;
  const bool status = (module == REPAIR_MODULE_FLEN3 && code == FLEN_FINDING_STATUS) ||
                      (module == REPAIR_MODULE_VLEN3 && code == VLEN_FINDING_STATUS);
  // One finding of another kind turns the flag off for good; later status findings cannot set it
  // again.
  only_unclean_ = only_unclean_ && status;
  // A keep_ of 0 sets no limit; with a keep_ of 2 the third finding is counted but not listed.
  if (keep_ == 0 || list_.size() < keep_) list_.push_back({module, code, file, offset, text});
}

void add_flen_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text) {
  add_tagged(context, REPAIR_MODULE_FLEN3, file, offset, code, text);
}
void add_bt_finding(void *context, const char *file, int64_t offset, int16_t code,
                    const char *text) {
  add_tagged(context, REPAIR_MODULE_BTREEV33, file, offset, code, text);
}
void add_vlen_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text) {
  add_tagged(context, REPAIR_MODULE_VLEN3, file, offset, code, text);
}
void add_isam_finding(void *context, const char *file, int64_t offset, int16_t code,
                      const char *text) {
  add_tagged(context, REPAIR_MODULE_ISAMV3, file, offset, code, text);
}

void check_fixed_data(const Database &db, Findings &out) {
  flen_check_data(db.fixed(), db.data_path().c_str(), add_flen_finding, &out);
}

void check_var_data(const Database &db, Findings &out) {
  const char *map = db.data_path().c_str();
  const char *store = db.store_path().c_str();
  // Both passes report into the same Findings, those of the file check first.
  vlen_check_files(db.var(), map, store, add_vlen_finding, &out);
  vlen_check(db.var(), map, store, add_vlen_finding, &out, nullptr);
}

}  // namespace repair
