// A database opened for looking only (see isam_inspect_open in
// isam/isamv3.h): every file with the read-only mode word, so no header is
// ever rewritten, not even at close, and nothing the layer would refuse
// (a data file not closed cleanly, indexes out of step, a damaged
// definition block) keeps the files from being read.
#include <new>
#include <string>

#include "isam/isamv3/internal.h"
#include "platform/platform.h"

namespace isam {
namespace {

constexpr uint32_t kStoreUserHeaderAt = 6;  // after the store's copy of the block sizes

void read_user_header(IsamInspect &db) {
  uint32_t size = 0;
  int32_t got = 0;
  if (db.fixed_file != nullptr) {
    size = get_u16(db.fixed_file->header + FLEN_H_USER_HEADER_SIZE);
    db.user_header_at = FLEN_SLOT_SIZE;
  } else {
    size = get_u16(db.var_file->header + VLEN_H_USER_HEADER_SIZE);
    db.user_header_at = kStoreUserHeaderAt;
  }
  db.user_header_size = size;
  db.user_header = size == 0 ? nullptr : new (std::nothrow) uint8_t[size]();
  if (size != 0 && db.user_header == nullptr) {
    db.user_header_failed = 1;
  } else if (size != 0) {
    got = db.fixed_file != nullptr ? flen_read_user_header(db.fixed_file, db.user_header)
                                   : vlen_read_user_header(db.var_file, db.user_header);
    if (got != static_cast<int32_t>(size)) db.user_header_failed = 1;
  }
  if (db.user_header_failed != 0) {
    delete[] db.user_header;
    db.user_header = nullptr;
  }
  isam_inspect_definition(db.user_header, db.user_header_failed != 0 ? 0 : size, &db.definition);
}

// N".nx" first; N".nx$" when the keys reach past the slots of N".nx".
void open_indexes(IsamInspect &db, const std::string &name) {
  const std::string index = name + ".nx";
  const std::string pending = name + ".nx$";
  if (!plat_exists(index.c_str())) {
    db.index_state = ISAM_INSPECT_MISSING;
    return;
  }
  db.index_file = flen_open(index.c_str(), FLEN_MODE_READ_ONLY);
  if (db.index_file == nullptr) {
    db.index_state = ISAM_INSPECT_UNOPENED;
    return;
  }
  if (flen_kind(db.index_file) == FLEN_KIND_DATA) {
    db.index_state = ISAM_INSPECT_NOT_ITS_KIND;
    return;
  }
  if (db.definition.key_count > static_cast<int32_t>(flen_slots_used(db.index_file)) &&
      plat_exists(pending.c_str())) {
    db.pending_file = flen_open(pending.c_str(), FLEN_MODE_READ_ONLY);
    if (db.pending_file == nullptr) {
      db.index_state = ISAM_INSPECT_PENDING_UNOPENED;
      return;
    }
  }
  db.index_state = ISAM_INSPECT_OPEN;
}

}  // namespace
}  // namespace isam

using namespace isam;

IsamInspect *isam_inspect_open(const char *name) {
  if (name == nullptr) {
    ISAM_FAIL(kRoutineOpen, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  auto *db = new (std::nothrow) IsamInspect{};
  if (db == nullptr) {
    ISAM_FAIL(kRoutineOpen, ERR_NO_MEMORY);
    return nullptr;
  }
  const std::string base = name;
  db->index_state = ISAM_INSPECT_MISSING;
  // The database layer's own rule: a .dt file makes it fixed-length.
  if (plat_exists((base + ".dt").c_str())) {
    db->data_kind = ISAM_INSPECT_FIXED;
    db->fixed_file = flen_open((base + ".dt").c_str(), FLEN_MODE_READ_ONLY);
    if (db->fixed_file == nullptr) {
      db->data_state = ISAM_INSPECT_UNOPENED;
      return db;
    }
    if (flen_kind(db->fixed_file) != FLEN_KIND_DATA) {
      db->data_state = ISAM_INSPECT_NOT_ITS_KIND;
      return db;
    }
  } else if (plat_exists((base + ".st").c_str())) {
    db->data_kind = ISAM_INSPECT_VARIABLE;
    db->var_file = vlen_open(base.c_str(), VLEN_MODE_READ_ONLY);
    if (db->var_file == nullptr) {
      db->data_state = ISAM_INSPECT_UNOPENED;
      return db;
    }
  } else {
    db->data_state = ISAM_INSPECT_MISSING;
    return db;
  }
  db->data_state = ISAM_INSPECT_OPEN;
  read_user_header(*db);
  open_indexes(*db, base);
  return db;
}

int16_t isam_inspect_close(IsamInspect *db) {
  if (db == nullptr) return 0;
  int16_t result = 0;
  if (db->pending_file != nullptr && flen_close(db->pending_file) < 0) result = -1;
  if (db->index_file != nullptr && flen_close(db->index_file) < 0) result = -1;
  if (db->fixed_file != nullptr && flen_close(db->fixed_file) < 0) result = -1;
  if (db->var_file != nullptr && vlen_close(db->var_file) < 0) result = -1;
  delete[] db->user_header;
  delete db;
  return result;
}
