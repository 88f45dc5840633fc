// Creating, removing and probing databases.
//
// A database N is N".dt" (fixed) or N".mp" + N".st" (variable), with the
// index file N".nx" (room for 10 index slots, one per key) and possibly the
// pending index file N".nx$". Create writes the index file first, then the
// data file, whose 1024-byte user header receives the definition block.
// Every key is checked before the first file is made, so a refused
// description leaves nothing on disk.
#include <cstdlib>

#include "isam/isamv3/internal.h"
#include "platform/platform.h"

namespace isam {

int16_t check_key(const KeyShape &key, int32_t record_length, int16_t routine) {
  if (key.total < 1 || key.total > kMaxKeyBytes || key.total > record_length ||
      key.extent > record_length) {
    return ISAM_FAIL(routine, kBadKeySpec);
  }
  if ((key.kind & ISAM_KEY_DUPLICATES) && key.total > kMaxDupKeyBytes) {
    return ISAM_FAIL(routine, FLEN_ERR_KEY_TOO_LONG);
  }
  uint16_t type = key.kind & ISAM_KEY_TYPE_MASK;
  // The index file refuses kind 2 alone (with duplicates its kind carries
  // 0x10 and is taken, compared by the caller's routine); 6 is the data-file
  // kind and cannot mark an index.
  if ((type == 2 && !(key.kind & ISAM_KEY_DUPLICATES)) || type == FLEN_KIND_DATA) {
    return ISAM_FAIL(routine, FLEN_ERR_KEY_KIND_2);
  }
  // An integer index without duplicates stores as many bytes as its integer
  // whatever the segments total: the first bytes of a longer key, but a key
  // shorter than that would leave bytes of the index entry undefined.
  if (stored_key_length(key) > index_key_length(key)) return ISAM_FAIL(routine, kBadKeySpec);
  return 0;
}

namespace {

constexpr int16_t kUserHeaderSize = kDefinitionSize;
// Smallest user record of a fixed-length file. Records of 1 to 4 user bytes
// are stored in fewer than the 9 bytes of a freed unit: they can be added,
// read and rewritten, but the data file refuses to free them, so they
// cannot be deleted.
constexpr int16_t kSmallestFixedRecord = 1;

const char *const kDatabaseExtensions[] = {".dt", ".nx", ".nx$", ".mp", ".st"};

// Parses the description into block and creates N".nx" with one index slot
// per key (routine 319).
int16_t create_index_file(const char *name, KeySpec description, int32_t record_length,
                          uint8_t *block) {
  if (parse_key_spec(description, block) < 0) return ISAM_FAIL(kRoutineCreateIndex, ERR_PASSED_UP);
  Definition def;
  if (describe_definition(block, def) != DefinitionCheck::kSound) {
    // The parse only writes well-formed blocks; what remains is the count.
    return ISAM_FAIL(kRoutineCreateIndex, kBadKeyCount);
  }
  for (int k = 0; k < def.key_count; ++k) {
    if (check_key(def.keys[k], record_length, kRoutineCreateIndex) < 0) return -1;
  }
  char path[ISAM_NAME_SIZE];
  if (!make_file_name(path, name, ".nx")) return ISAM_FAIL(kRoutineCreateIndex, ERR_BAD_ARGUMENT);
  const KeyShape &first = def.keys[0];
  if (flen_create(path, index_key_length(first), index_key_kind(first), 0, kIndexSlotsPerFile) <
      0) {
    return ISAM_FAIL(kRoutineCreateIndex, ERR_PASSED_UP);
  }
  FlenFile *file = flen_open(path, ISAM_MODE_STANDARD);
  if (file == nullptr) return ISAM_FAIL(kRoutineCreateIndex, ERR_PASSED_UP);
  for (int k = 1; k < def.key_count; ++k) {
    const KeyShape &key = def.keys[k];
    if (bt_order(node_order_for(key)) < 0 ||
        flen_add_index(file, index_key_length(key), index_key_kind(key)) < 0) {
      flen_close(file);
      return ISAM_FAIL(kRoutineCreateIndex, ERR_PASSED_UP);
    }
  }
  if (flen_close(file) < 0) return ISAM_FAIL(kRoutineCreateIndex, ERR_PASSED_UP);
  return 0;
}

// Frees the block on every way out of a create.
struct BlockOwner {
  uint8_t *block;
  ~BlockOwner() { std::free(block); }
};

}  // namespace

}  // namespace isam

using namespace isam;

extern "C" int16_t isam_create_fixed(const char *name, int16_t record_length, KeySpec description) {
  if (!name_fits(name)) return ISAM_FAIL(kRoutineCreateFixed, ERR_BAD_ARGUMENT);
  if (record_length < kSmallestFixedRecord || record_length > INT16_MAX - kSerialSize) {
    return ISAM_FAIL(kRoutineCreateFixed, ERR_BAD_ARGUMENT);
  }
  BlockOwner owner{static_cast<uint8_t *>(std::malloc(kDefinitionSize))};
  if (owner.block == nullptr) return ISAM_FAIL(kRoutineCreateFixed, ERR_NO_MEMORY);
  if (create_index_file(name, description, record_length, owner.block) < 0) {
    return ISAM_FAIL(kRoutineCreateFixed, ERR_PASSED_UP);
  }
  char path[ISAM_NAME_SIZE];
  make_file_name(path, name, ".dt");
  auto stored_length = static_cast<int16_t>(record_length + kSerialSize);
  if (flen_create(path, stored_length, FLEN_KIND_DATA, kUserHeaderSize, 1) < 0) {
    return ISAM_FAIL(kRoutineCreateFixed, ERR_PASSED_UP);
  }
  FlenFile *file = flen_open(path, ISAM_MODE_STANDARD);
  if (file == nullptr) return ISAM_FAIL(kRoutineCreateFixed, ERR_PASSED_UP);
  int32_t written = flen_write_user_header(file, owner.block);
  if (written != kUserHeaderSize) {
    flen_close(file);
    return ISAM_FAIL(kRoutineCreateFixed, written < 0 ? ERR_PASSED_UP : ERR_LOWER_STEP);
  }
  if (flen_close(file) < 0) return ISAM_FAIL(kRoutineCreateFixed, ERR_PASSED_UP);
  return 0;
}

extern "C" int16_t isam_create_var(const char *name, KeySpec description, int16_t fixed_length,
                                   int16_t max_length, int16_t unit) {
  if (!name_fits(name)) return ISAM_FAIL(kRoutineCreateVar, ERR_BAD_ARGUMENT);
  if (fixed_length < 1 || max_length < 0) return ISAM_FAIL(kRoutineCreateVar, ERR_BAD_ARGUMENT);
  BlockOwner owner{static_cast<uint8_t *>(std::malloc(kDefinitionSize))};
  if (owner.block == nullptr) return ISAM_FAIL(kRoutineCreateVar, ERR_NO_MEMORY);
  if (create_index_file(name, description, fixed_length, owner.block) < 0) {
    return ISAM_FAIL(kRoutineCreateVar, ERR_PASSED_UP);
  }
  // The store holds the serial in front of every record.
  auto largest = static_cast<uint16_t>(max_length + kSerialSize);
  if (vlen_create(name, static_cast<uint16_t>(fixed_length), largest, static_cast<uint16_t>(unit),
                  kUserHeaderSize) < 0) {
    return ISAM_FAIL(kRoutineCreateVar, ERR_PASSED_UP);
  }
  VlenFile *file = vlen_open(name, 1);
  if (file == nullptr) return ISAM_FAIL(kRoutineCreateVar, ERR_PASSED_UP);
  int32_t written = vlen_write_user_header(file, owner.block);
  if (written != kUserHeaderSize) {
    vlen_close(file);
    return ISAM_FAIL(kRoutineCreateVar, written < 0 ? ERR_PASSED_UP : ERR_LOWER_STEP);
  }
  if (vlen_close(file) < 0) return ISAM_FAIL(kRoutineCreateVar, ERR_PASSED_UP);
  return 0;
}

extern "C" int16_t isam_remove(const char *name) {
  if (!name_fits(name)) return 0;
  for (const char *ext : kDatabaseExtensions) {
    char path[ISAM_NAME_SIZE];
    if (make_file_name(path, name, ext) && plat_exists(path)) plat_delete(path);
  }
  return 0;
}

extern "C" int16_t isam_exists(const char *name) {
  char path[ISAM_NAME_SIZE];
  if (!name_fits(name)) return 0;
  if (make_file_name(path, name, ".dt") && plat_exists(path)) return 1;
  if (make_file_name(path, name, ".mp") && plat_exists(path)) return 2;
  return 0;
}
