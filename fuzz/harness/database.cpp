// Drives an open database the way an application would: both passes over
// every key, seeks in every mode, reads by address, key lookups, browse
// pages, and (when the input asks) record changes and an added key. Every
// result is allowed to be a failure; what matters is that the engine gets
// there without a crash, a leak or an endless loop.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "database.h"
#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/errstat.h"
#include "platform/platform.h"

namespace fuzzing {

namespace {

// The work starts in replay_database_files, which cuts the input into files, has the caller's
// callback read the data files on their own, checks the index files and only then opens the whole
// database. On the open handle the reading operations run first, so the per-key walks describe the
// files as they came, and the record changes and the added key follow. All steps report into one
// DatabaseOutcome, whose failure flags are set and not cleared again. The files sit under fixed
// names in the current directory, so replays must run one after another there.
constexpr uint16_t kReadWrite = ISAM_MODE_STANDARD;
constexpr uint16_t kReadOnly = ISAM_FILE_MODE_READ_ONLY;

// A record buffer from the engine, released on every way out.
class Record {
 public:
  // The allocation can fail, so each user tests get() for null before touching the bytes. Copying
  // is deleted because two owners would free the same buffer twice.
  explicit Record(IsamDb *db) : bytes_(static_cast<uint8_t *>(isam_alloc_record(db, 0))) {}
  ~Record() { isam_free_record(bytes_); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  uint8_t *get() const { return bytes_; }

 private:
  uint8_t *bytes_;
};

// Bytes in the user part of a buffer from isam_alloc_record(db, 0).
size_t record_capacity(IsamDb *db) {
  // A result of 0 means the size is unknown, and exercise_database then skips every step that
  // fills or copies a buffer.
  if (db->fixed_file != nullptr) return static_cast<size_t>(db->image_length);
  VlenInfo info{};
  if (vlen_info(db->var_file, &info) == nullptr) return 0;
  return info.max_block;
}

// One pass over the active order; the record where it starts is read into
// start, the others into step.
uint32_t pass(IsamDb *db, bool forwards, uint8_t *start, uint8_t *step, KeyWalk &walk) {
  // Past the last record the engine hands out that record once more with a positive result, and
  // only the status tells it from a new one. With three records the fourth call returns the third
  // again with the end status, and met stays 3.
  const int16_t end = forwards ? ISAM_AT_END : ISAM_AT_START;
  uint32_t met = 0;
  int32_t r = forwards ? isam_first(db, start) : isam_last(db, start);
  while (r > 0) {
    // Damaged links can form a loop, so the count is capped: the pass stops with met at 8192 and
    // marks the walk as bounded, not failed.
    if (++met >= kMaxSteps) {
      walk.bounded = true;
      break;
    }
    r = forwards ? isam_next(db, step) : isam_prev(db, step);
    if (r > 0 && isam_status(db) == end) break;
  }
  // Zero is an empty order and no failure; a negative result counts whether it came from the first
  // read or from a later step.
  if (r < 0) walk.failed = true;
  return met;
}

// The value of key k of a record, as isam_key_address takes it.
std::vector<uint8_t> key_value(IsamDb *db, int16_t k, const uint8_t *record, size_t capacity) {
  std::vector<uint8_t> value;
  // Segments are pairs of offset and length, ended by an offset of -1. Going through uint16_t
  // keeps a negative word from becoming a huge size_t: -2 gives 65534.
  for (const int16_t *segment = db->key_table[k]; segment[0] != -1; segment += 2) {
    const size_t offset = static_cast<uint16_t>(segment[0]);
    const size_t length = static_cast<uint16_t>(segment[1]);
    // A segment may reach past the record, and the bytes out there count as zero. With capacity
    // 32, offset 30 and length 4 give bytes 30 and 31, then two zeros.
    for (size_t i = 0; i < length && value.size() < BT_MAX_KEY; ++i)
      value.push_back(offset + i < capacity ? record[offset + i] : 0);
  }
  // The padding gives every value the same full size, with at least one zero byte after the
  // longest key.
  value.resize(BT_MAX_KEY + 1, 0);
  return value;
}

void browse([[maybe_unused]] IsamDb *db, [[maybe_unused]] int16_t direction,
            [[maybe_unused]] KeyWalk &walk) {
#ifdef FUZZ_HAVE_ISAM_FETCH_PAGE
  constexpr int16_t kPageCapacity = 5;
  // 8192 / 5 gives 1638 pages, which bounds the loop even if the pages never run short.
  constexpr uint32_t kMaxPages = kMaxSteps / kPageCapacity;
  IsamPage *page = isam_alloc_page(kPageCapacity);
  if (page == nullptr) return;
  page->scan_direction = direction;
  for (uint32_t fetched = 0; fetched < kMaxPages; ++fetched) {
    const int16_t filled = isam_fetch_page(db, page);
    if (filled < 0) walk.failed = true;
    // A failed fetch is negative and so leaves the loop here as well.
    if (filled < kPageCapacity) break;
  }
  isam_free_page(page);
#endif
}

void seek_all_modes(IsamDb *db, const uint8_t *probe, uint8_t *work, size_t capacity,
                    KeyWalk &walk) {
  // Every mode and one past them.
  for (uint16_t mode = ISAM_SEEK_BEFORE; mode <= ISAM_SEEK_NOT_BELOW + 1; ++mode) {
    for (const uint16_t position_only :
         std::initializer_list<uint16_t>{0, ISAM_SEEK_POSITION_ONLY}) {
      // A seek can overwrite work with the record it found, so each one starts from a fresh copy
      // of the probe.
      std::memcpy(work, probe, capacity);
      // The mode one past the last is there to be refused, so its failure is not counted.
      if (isam_seek(db, work, static_cast<uint16_t>(mode | position_only)) < 0 &&
          mode <= ISAM_SEEK_NOT_BELOW)
        walk.failed = true;
    }
  }
}

void exercise_key(IsamDb *db, int16_t k, size_t capacity, KeyWalk &walk) {
  Record first(db), last(db), step(db), zeros(db), ones(db);
  if (first.get() == nullptr || last.get() == nullptr || step.get() == nullptr ||
      zeros.get() == nullptr || ones.get() == nullptr) {
    walk.failed = true;
    return;
  }
  // In an empty order the passes leave these two buffers unfilled, yet both serve as probes below;
  // clearing them keeps the probes defined.
  std::memset(first.get(), 0, capacity);
  std::memset(last.get(), 0, capacity);
  std::memset(zeros.get(), 0, capacity);
  std::memset(ones.get(), 0xFF, capacity);
  if (isam_select_key(db, k) < 0) {
    walk.failed = true;
    return;
  }
  walk.forward = pass(db, true, first.get(), step.get(), walk);
  walk.backward = pass(db, false, last.get(), step.get(), walk);

  for (const uint8_t *probe : {first.get(), last.get(), zeros.get(), ones.get()}) {
    seek_all_modes(db, probe, step.get(), capacity, walk);
    const std::vector<uint8_t> value = key_value(db, k, probe, capacity);
    if (isam_key_address(db, k, value.data()) < 0) walk.failed = true;
  }
  // A step right after a seek continues from where the seek left the index.
  std::memcpy(step.get(), first.get(), capacity);
  // The step is taken only when the seek found a record, since otherwise there is no position to
  // continue from.
  if (isam_find_ge(db, step.get()) > 0 && isam_next(db, step.get()) < 0) walk.failed = true;
  std::memcpy(step.get(), last.get(), capacity);
  if (isam_find(db, step.get()) > 0 && isam_prev(db, step.get()) < 0) walk.failed = true;

  browse(db, 1, walk);
  browse(db, -1, walk);
}

void read_by_address(IsamDb *db, size_t capacity) {
  Record buffer(db);
  if (buffer.get() == nullptr) return;
  const int32_t count = isam_record_count(db);
  for (int32_t address : {0, 1, 2, count, count + 1, -5, 0x7FFFFFFF}) {
    std::memset(buffer.get(), 0, capacity);
    isam_goto(db, address, buffer.get());
    isam_goto(db, address, nullptr);
    isam_record_length(db, address);
  }
}

}  // namespace

uint16_t open_mode(uint8_t flags) {
  return (flags & kFlagReadOnly) != 0 ? kReadOnly : kReadWrite;
}

void exercise_database(IsamDb *db, DatabaseOutcome &out) {
  const size_t capacity = record_capacity(db);
  out.record_count = isam_record_count(db);
  // key_total comes from the opened database; the clamp keeps a negative value from turning into
  // an enormous size.
  out.keys.assign(static_cast<size_t>(std::clamp<int16_t>(db->key_total, 0, ISAM_MAX_KEYS)), {});
  if (capacity == 0) return;
  for (int16_t k = 0; k < static_cast<int16_t>(out.keys.size()); ++k)
    exercise_key(db, k, capacity, out.keys[static_cast<size_t>(k)]);
  read_by_address(db, capacity);
  isam_select_key(db, 0);
}

void change_database(IsamDb *db, DatabaseOutcome &out) {
  Record record(db);
  if (record.get() == nullptr || isam_select_key(db, 0) < 0) {
    out.changes_failed = true;
    return;
  }
  const bool fixed = db->fixed_file != nullptr;
  int32_t length = isam_first(db, record.get());
  if (length > 0) {
    if (isam_delete(db) < 0) out.changes_failed = true;
    const int32_t added = fixed ? isam_add_fixed(db, record.get())
                                : isam_add_var(db, record.get(), static_cast<int16_t>(length));
    if (added < 0) out.changes_failed = true;
  }
  length = isam_last(db, record.get());
  if (length > 0) {
    // XOR with a nonzero value is certain to change the byte (0x41 becomes 0x14), so the update
    // has something to write.
    record.get()[length - 1] ^= 0x55;
    const int32_t updated = fixed ? isam_update_fixed(db, record.get())
                                  : isam_update_var(db, record.get(), static_cast<int16_t>(length));
    if (updated < 0) out.changes_failed = true;
  }
  if (isam_flush(db) < 0) out.changes_failed = true;
  Record step(db);
  if (step.get() == nullptr) return;
  // A separate walk keeps the counts taken before the changes intact; only its failure is carried
  // over.
  KeyWalk again;
  pass(db, true, record.get(), step.get(), again);
  if (again.failed) out.changes_failed = true;
}

void add_and_drop_key([[maybe_unused]] IsamDb *db, [[maybe_unused]] DatabaseOutcome &out) {
#ifdef FUZZ_HAVE_ISAM_ADD_KEY
  // The first two bytes, without regard to case, duplicates allowed (so
  // every record can enter it).
  static constexpr int16_t kAddedKey[] = {0, 2, 5 | 0x80, -1};
  if (isam_add_key(db, kAddedKey, 0, nullptr) < 0) {
    out.changes_failed = true;
    return;
  }
  Record first(db), step(db);
  if (first.get() != nullptr && step.get() != nullptr &&
      isam_select_key(db, static_cast<int16_t>(db->key_total - 1)) == 0) {
    KeyWalk walk;
    pass(db, true, first.get(), step.get(), walk);
    if (walk.failed) out.changes_failed = true;
  }
  // Key 0 is made active again first, so that the key about to be dropped is not the current
  // order.
  isam_select_key(db, 0);
  if (isam_drop_pending_keys(db) < 0) out.changes_failed = true;
#endif
}

bool write_pending_file(std::span<const uint8_t> bytes) {
  return bytes.empty() || write_file("FZ.nx$", bytes);
}

static void check_index_file(const char *name, DatabaseOutcome &out) {
  FlenFile *file = flen_open(name, kReadOnly);
  if (file == nullptr) return;
  const uint32_t defined = isam::get_u32(file->header + FLEN_H_SLOTS_USED);
  const uint32_t slots = isam::get_u16(file->header + FLEN_H_SLOT_COUNT);
  // Both numbers come from the file header, so the smaller one limits the index: 9 defined slots
  // in a table of 4 check only 4.
  for (uint32_t i = 0; i < defined && i < slots; ++i) {
    char message[160];
    out.index_check_ok.push_back(bt_check(&file[i], message, sizeof message) == 0);
  }
  flen_close(file);
}

void check_index_files(DatabaseOutcome &out) {
  check_index_file("FZ.nx", out);
  if (plat_exists("FZ.nx$")) check_index_file("FZ.nx$", out);
}

void replay_database(uint8_t flags, DatabaseOutcome &out) {
  // Clearing the status first keeps open_code from showing an error left by an earlier replay.
  error_status = ErrorStatus{0, 0, 0, nullptr};
  IsamDb *db = isam_open(kBaseName, open_mode(flags));
  if (db == nullptr) {
    out.open_code = error_status.code;
    return;
  }
  out.opened = true;
  exercise_database(db, out);
  // Read-only wins over the other flags: 0x06 runs both kinds of change, 0x07 neither.
  if ((flags & kFlagReadOnly) == 0) {
    if ((flags & kFlagChanges) != 0) change_database(db, out);
    if ((flags & kFlagAddKey) != 0) add_and_drop_key(db, out);
  }
  out.closed_ok = isam_close(db) == 0;
}

DatabaseOutcome replay_database_files(std::span<const uint8_t> data,
                                      std::initializer_list<const char *> data_files,
                                      void (*read_data_files)(DatabaseOutcome &)) {
  DatabaseOutcome out;
  if (data.size() > kMaxInput) return out;
  // Taken before any file is opened, so that the comparison at the end sees only handles this
  // replay left open.
  const int handles = lowest_free_handle();
  // The two extra pieces are the index file and the pending one. For a single data file the pieces
  // are 0 for data, 1 for FZ.nx and 2 for FZ.nx$.
  const Packed p = unpack(data, data_files.size() + 2);
  size_t piece = 0;
  bool written = true;
  for (const char *name : data_files) written = written && write_file(name, p.files[piece++]);
  if (written && write_file("FZ.nx", p.files[piece]) && write_pending_file(p.files[piece + 1])) {
    read_data_files(out);
    check_index_files(out);
    replay_database(p.flags, out);
  }
  out.handle_leaked = lowest_free_handle() != handles;
  // Cleaning runs even when a write failed, so a partly written set does not reach the next input.
  out.files_left = !clean_directory();
  return out;
}

}  // namespace fuzzing
