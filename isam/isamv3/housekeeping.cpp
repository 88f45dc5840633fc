// Record buffers, open modes, index buffer pools, the caller's key
// comparison and the text of the last error.
//
// A record buffer carries, in front of the address the caller holds, the
// record's 4-byte serial and before that the size of its user part, so
// that reads never write more than the buffer holds (see internal.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/isamv3/internal.h"

namespace isam {

namespace {

// isam_set_mode tests these three groups in this order and stops at the first match, so a bit for
// both files outweighs a bit for one side.
constexpr uint16_t kBothFilesBits = FLEN_MODE_WRITE_CLEAN | FLEN_MODE_OPEN | FLEN_MODE_RECOVERY;
constexpr uint16_t kIndexOnlyBits = FLEN_MODE_WRITE_THROUGH;
constexpr uint16_t kDataOnlyBits = ISAM_MODE_PLAIN | FLEN_MODE_READ_ONLY | ISAM_MODE_DATA_ONLY;

}  // namespace

// The block starts with its user size, and the pointer returned lies kBufferPrefix bytes further
// on, so it must go back through isam_free_record and not straight to free. All bytes after the
// size start as zero, the serial included.
uint8_t *new_record_buffer(uint32_t size) {
  auto *block = static_cast<uint8_t *>(std::calloc(1, kBufferPrefix + static_cast<size_t>(size)));
  if (block == nullptr) return nullptr;
  put_u32(block, size);
  return block + kBufferPrefix;
}

// Length counted from the serial. For a variable database it must also reach the end of the
// furthest key: with keys extending to byte 30 and a 4-byte serial, an image_length of 20 gives
// 34.
int32_t kept_length(const IsamDb *db) {
  if (is_fixed(db)) return db->image_length;
  int32_t keys = keys_extent(db) + kSerialSize;
  return keys > db->image_length ? keys : db->image_length;
}

// The wipe starts at the serial, so the buffer's size in front of it survives.
void clear_position(IsamDb *db) {
  db->current_address = 0;
  db->record_state = 0;
  db->position_status = ISAM_POSITIONED;
  std::memset(serial_bytes(db->current_buffer), 0, static_cast<size_t>(kept_length(db)));
}

}  // namespace isam

using namespace isam;

// A fixed database ignores size. A variable one takes 0 as its largest block and raises a smaller
// request to image_length: with 40 there, 10 becomes 40 and 100 stays 100.
extern "C" void *isam_alloc_record(IsamDb *db, uint16_t size) {
  uint32_t user_size = size;
  if (db == nullptr) {
    if (size == 0) {
      ISAM_FAIL(kRoutineAllocRecord, ERR_NO_MEMORY);
      return nullptr;
    }
  } else if (is_fixed(db)) {
    user_size = static_cast<uint32_t>(db->image_length);
  } else if (size == 0) {
    user_size = store_max_block(db);
  } else if (user_size < static_cast<uint32_t>(db->image_length)) {
    user_size = static_cast<uint32_t>(db->image_length);
  }
  return new_record_buffer(user_size);
}

extern "C" int32_t isam_record_room(const IsamDb *db) {
  if (db == nullptr) return 0;
  return is_fixed(db) ? db->image_length : store_max_block(db);
}

extern "C" int16_t isam_free_record(void *record) {
  if (record != nullptr) std::free(static_cast<uint8_t *>(record) - kBufferPrefix);
  return 0;
}

// Returns the mode as given, even when it holds none of the grouped bits and nothing is changed.
// The data file is switched first, so a failure at the indexes leaves it in the new mode.
extern "C" int32_t isam_set_mode(IsamDb *db, uint16_t mode) {
  if (db == nullptr) return ISAM_FAIL(kRoutineSetMode, ERR_BAD_ARGUMENT);
  bool data = false;
  bool indexes = false;
  if (mode & kBothFilesBits) {
    data = indexes = true;
  } else if (mode & kIndexOnlyBits) {
    indexes = true;
  } else if (mode & kDataOnlyBits) {
    data = true;
  }
  if (data) {
    if (is_fixed(db)) {
      if (bt_access_mode(db->fixed_file, mode) < 0)
        return ISAM_FAIL(kRoutineSetMode, ERR_PASSED_UP);
    } else {
      vlen_set_mode(db->var_file, mode);
    }
  }
  if (indexes) {
    // The index side gets ISAM_MODE_PLAIN whether or not the caller set it, and loses
    // ISAM_MODE_DATA_ONLY.
    auto index_mode = static_cast<uint16_t>(
        (mode & ~static_cast<unsigned>(ISAM_MODE_DATA_ONLY | ISAM_MODE_PLAIN)) | ISAM_MODE_PLAIN);
    if (bt_access_mode(db->index_slots[0], index_mode) < 0) {
      return ISAM_FAIL(kRoutineSetMode, ERR_PASSED_UP);
    }
    if (db->pending_file != nullptr && bt_access_mode(db->pending_file, index_mode) < 0) {
      return ISAM_FAIL(kRoutineSetMode, ERR_PASSED_UP);
    }
  }
  return mode;
}

// Without a database the call goes down with a null file. Key -1 means each key in turn, and a
// failure leaves the earlier ones changed.
extern "C" int16_t isam_set_buffers(IsamDb *db, int16_t key, int16_t kind, int16_t count) {
  if (db == nullptr) {
    if (flen_set_buffers(nullptr, kind, count) < 0) {
      return ISAM_FAIL(kRoutineSetBuffers, ERR_PASSED_UP);
    }
    return 0;
  }
  if (data_file_mode(db) & FLEN_MODE_RECOVERY) return ISAM_FAIL(kRoutineSetBuffers, ERR_READ_ONLY);
  if (key == -1) {
    for (int16_t k = 0; k < db->key_total; ++k) {
      if (flen_set_buffers(db->index_slots[k], kind, count) < 0) {
        return ISAM_FAIL(kRoutineSetBuffers, ERR_PASSED_UP);
      }
    }
    return 0;
  }
  if (key < 0 || key >= db->key_total) return ISAM_FAIL(kRoutineSetBuffers, kBadKeyNumber);
  if (flen_set_buffers(db->index_slots[key], kind, count) < 0) {
    return ISAM_FAIL(kRoutineSetBuffers, ERR_PASSED_UP);
  }
  return 0;
}

extern "C" BtCompareFn isam_set_key_compare(BtCompareFn compare) {
  return bt_compare_hook(compare);
}

// The text stays valid until the next call overwrites it, and is cut at 255 characters.
extern "C" const char *isam_error_text(void) {
  // The record's own text, then what its code means.
  static char text[256];
  if (error_status.code == 0) return "no error is recorded";
  const char *sentence = err_describe(error_status.code);
  std::snprintf(text, sizeof text, "%s%s%s", err_text(), sentence != nullptr ? ": " : "",
                sentence != nullptr ? sentence : "");
  return text;
}
