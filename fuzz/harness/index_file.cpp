// An index file from arbitrary bytes (FZ.nx) and a program of B-tree
// operations to run on it.
//
// Program, after the file (one operation per step, at most kMaxOperations):
//
//   byte 0       high nibble: slot (modulo the defined slots)
//                low nibble: operation
//                  0-2 insert   3-4 delete   5 find      6 find_ge
//                  7 locate (whole key)      8 locate (user part)
//                  9 first     10 next      11 last     12 prev
//                 13 find_record            14 check    15 flush
//   insert, find_record: byte 1 is the record pointer (+1), the key follows
//   other operations that take a key: the key follows
//   a key is the slot's compared length of bytes (zeros where the program
//   ends)
//
// Every slot is checked before and after the program (the file flushed
// first, as the checker reads the file itself). When every slot was sound
// and every change of the program went through, every slot must still be
// sound: a change that breaks a sound tree is a fault of the B-tree, not of
// the input.
#include <algorithm>
#include <array>
#include <cstring>

#include "harness.h"
#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"

namespace fuzzing {

namespace {

constexpr uint32_t kMaxOperations = 256;
constexpr size_t kKeyArea = BT_MAX_KEY + 8;

using Key = std::array<uint8_t, kKeyArea>;

struct Program {
  std::span<const uint8_t> bytes;
  size_t at = 0;

  bool done() const { return at >= bytes.size(); }
  uint8_t byte() { return at < bytes.size() ? bytes[at++] : 0; }
  Key key(size_t length) {
    Key k{};
    for (size_t i = 0; i < length; ++i) k[i] = byte();
    return k;
  }
};

size_t compared_length(const BtIndex *ix) {
  return static_cast<size_t>(std::clamp<int16_t>(ix->compared_length, 0, BT_MAX_KEY));
}

bool check(BtIndex *ix, std::string *message) {
  char text[200] = {};
  const bool ok = bt_check(ix, text, sizeof text) == 0;
  if (!ok && message != nullptr) *message = text;
  return ok;
}

KeyWalk walk(BtIndex *ix) {
  KeyWalk w;
  Key key{};
  int32_t previous = bt_first(ix, key.data());
  if (previous < 0) w.failed = true;
  if (previous > 0) {
    for (w.forward = 1; w.forward < kMaxSteps; ++w.forward) {
      const int32_t r = bt_next(ix, key.data());
      if (r < 0) w.failed = true;
      if (r <= 0 || r == previous) break;
      previous = r;
    }
    w.bounded = w.forward >= kMaxSteps;
  }
  previous = bt_last(ix, key.data());
  if (previous < 0) w.failed = true;
  if (previous > 0) {
    for (w.backward = 1; w.backward < kMaxSteps; ++w.backward) {
      const int32_t r = bt_prev(ix, key.data());
      if (r < 0) w.failed = true;
      if (r <= 0 || r == previous) break;
      previous = r;
    }
    w.bounded = w.bounded || w.backward >= kMaxSteps;
  }
  return w;
}

// Runs one operation; false when it was a change and it failed.
bool run_operation(FlenFile *file, uint32_t slots, Program &program) {
  const uint8_t op = program.byte();
  BtIndex *ix = &file[(op >> 4) % slots];
  const size_t length = compared_length(ix);
  Key out{};
  switch (op & 0x0F) {
    case 0:
    case 1:
    case 2: {
      const int32_t record = program.byte() + 1;
      const Key key = program.key(length);
      return bt_insert(ix, key.data(), record) >= 0;
    }
    case 3:
    case 4: {
      const Key key = program.key(length);
      return bt_delete(ix, key.data()) >= 0;
    }
    case 5: {
      const Key key = program.key(length);
      bt_find(ix, key.data());
      return true;
    }
    case 6: {
      const Key key = program.key(length);
      bt_find_ge(ix, key.data(), out.data());
      return true;
    }
    case 7:
    case 8: {
      const Key key = program.key(length);
      bt_locate(ix, key.data(), out.data(), (op & 0x0F) == 7 ? 1 : 0);
      return true;
    }
    case 9:
      bt_first(ix, out.data());
      return true;
    case 10:
      bt_next(ix, out.data());
      return true;
    case 11:
      bt_last(ix, out.data());
      return true;
    case 12:
      bt_prev(ix, out.data());
      return true;
    case 13: {
      const int32_t record = program.byte() + 1;
      const Key key = program.key(length);
      bt_find_record(ix, key.data(), record);
      return true;
    }
    case 14:
      check(ix, nullptr);
      return true;
    default:
      return flen_flush(file) >= 0;
  }
}

}  // namespace

IndexOutcome replay_index_file(std::span<const uint8_t> data) {
  IndexOutcome out;
  if (data.size() > kMaxInput) return out;
  const int handles = lowest_free_handle();
  const Packed p = unpack(data, 2);
  if (write_file("FZ.nx", p.files[0])) {
    error_status = ErrorStatus{0, 0, 0, nullptr};
    FlenFile *file = flen_open(
        "FZ.nx", (p.flags & kFlagReadOnly) != 0 ? FLEN_MODE_READ_ONLY : ISAM_MODE_STANDARD);
    if (file == nullptr) {
      out.open_code = error_status.code;
    } else {
      out.opened = true;
      const uint32_t defined = isam::get_u32(file->header + FLEN_H_SLOTS_USED);
      const uint32_t slots =
          std::min<uint32_t>(defined, isam::get_u16(file->header + FLEN_H_SLOT_COUNT));
      bool all_sound = true;
      for (uint32_t i = 0; i < slots; ++i) {
        out.check_before.push_back(check(&file[i], nullptr));
        all_sound = all_sound && out.check_before.back();
        out.walks.push_back(walk(&file[i]));
      }
      bool changes_ok = true;
      if (slots > 0) {
        Program program{p.files[1]};
        for (; !program.done() && out.operations < kMaxOperations; ++out.operations)
          changes_ok = run_operation(file, slots, program) && changes_ok;
      }
      changes_ok = flen_flush(file) >= 0 && changes_ok;
      for (uint32_t i = 0; i < slots; ++i) {
        std::string message;
        out.check_after.push_back(check(&file[i], &message));
        if (all_sound && changes_ok && !out.check_after.back() && !out.sound_tree_broken) {
          out.sound_tree_broken = true;
          out.broken_message = "slot " + std::to_string(i) + ": " + message;
        }
      }
      flen_close(file);
    }
  }
  out.handle_leaked = lowest_free_handle() != handles;
  out.files_left = !clean_directory();
  return out;
}

}  // namespace fuzzing
