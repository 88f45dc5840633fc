// The data file half of the check: a fixed-length data file (.dt) or a map
// and store pair (.mp, .st).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "platform/platform.h"
#include "tools/isamtool/check.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// The status word says whether the file was closed after its last change.
void check_status(const std::string &file, int offset, uint16_t status, Findings &out) {
  if (status == 42) return;
  out.add(file, offset,
          "status is " + num(status) +
              (status == 38 ? " ('&'): the file was changed and not flushed or closed since"
                            : ", neither 42 (clean) nor 38 (changed)") +
              "; the engine opens it read-only in recovery mode");
}

}  // namespace

void check_fixed_data(const Database &db, Findings &out) {
  const std::string &file = db.data_path();
  // The header as the file holds it, not the copy the open adjusted.
  const std::vector<uint8_t> disk = disk_bytes(db.fixed()->fd, FLEN_SLOT_SIZE);
  const uint8_t *h = disk.empty() ? db.fixed()->header : disk.data();
  check_status(file, FLEN_H_STATUS, h16(h, FLEN_H_STATUS), out);
  if (h32(h, FLEN_H_MAGIC) != FLEN_MAGIC) {
    out.add(file, FLEN_H_MAGIC, "magic is " + num(h32(h, FLEN_H_MAGIC)) + ", not 310");
  }
  if (h32(h, FLEN_H_HEADER_AREA) != FLEN_SLOT_SIZE) {
    out.add(file, FLEN_H_HEADER_AREA,
            "header_area is " + num(h32(h, FLEN_H_HEADER_AREA)) + ", not 250");
  }
  if (h32(h, FLEN_H_SLOTS_USED) != 1) {
    out.add(file, FLEN_H_SLOTS_USED,
            "slots_used is " + num(h32(h, FLEN_H_SLOTS_USED)) + ", not 1 as in every data file");
  }
  if (h16(h, FLEN_H_SLOT_COUNT) != 1) {
    out.add(file, FLEN_H_SLOT_COUNT,
            "slot_count is " + num(h16(h, FLEN_H_SLOT_COUNT)) + ", not 1 as in every data file");
  }
  const uint32_t length = h16(h, FLEN_H_RECORD_LENGTH);
  const uint32_t first = FLEN_SLOT_SIZE + h16(h, FLEN_H_USER_HEADER_SIZE);
  const uint32_t end = h32(h, FLEN_H_END_OFFSET);
  const uint32_t in_use = h32(h, FLEN_H_IN_USE);
  const uint32_t free_count = h32(h, FLEN_H_FREE_COUNT);
  if (length < 5) {
    out.add(file, FLEN_H_RECORD_LENGTH,
            "record_length is " + num(length) + ", too short for a serial and one byte");
    return;
  }
  if (end < first || (end - first) % length != 0) {
    out.add(file, FLEN_H_END_OFFSET,
            "end_offset is " + num(end) + ", not the end of a whole record after the " +
                num(first) + " bytes of header and user header");
  }
  check_file_end(file, db.fixed()->fd, end, "end_offset", FLEN_H_END_OFFSET, "the last record",
                 out);
  check_lock_count(file, FLEN_H_LOCK_COUNT, h16(h, FLEN_H_LOCK_COUNT), out);

  // The free chain, newest first, through bytes 5..8 of each freed record.
  const uint32_t units = db.record_slots();
  std::vector<bool> chained(static_cast<size_t>(units) + 1, false);
  uint32_t n = h32(h, FLEN_H_FREE_HEAD);
  uint32_t link_at = FLEN_H_FREE_HEAD;
  uint32_t walked = 0;
  bool chain_sound = true;
  while (n != 0) {
    if (n > units) {
      out.add(file, link_at,
              "the free chain names record " + num(n) + ", past the last record " + num(units));
      chain_sound = false;
      break;
    }
    if (chained[n]) {
      out.add(file, link_at, "the free chain loops back to record " + num(n));
      chain_sound = false;
      break;
    }
    if (walked == free_count) {
      out.add(file, FLEN_H_FREE_COUNT,
              "the free chain is longer than its free_count " + num(free_count));
      chain_sound = false;
      break;
    }
    const Record r = db.read(n);
    if (r.state != RecordState::kFree) {
      out.add(file, db.record_offset(n),
              "record " + num(n) + " is on the free chain but carries no deletion mark");
      chain_sound = false;
      break;
    }
    chained[n] = true;
    ++walked;
    link_at = db.record_offset(n) + 5;
    n = isam::get_u32(r.stored.data() + 5);
  }
  if (chain_sound && walked != free_count) {
    out.add(file, FLEN_H_FREE_COUNT,
            "free_count is " + num(free_count) + ", but the free chain holds " + num(walked) +
                " records");
  }

  const uint32_t counter = h32(h, FLEN_H_SERIAL);
  uint32_t live = 0;
  for (uint32_t a = 1; a <= units; ++a) {
    const Record r = db.read(a);
    switch (r.state) {
      case RecordState::kLive:
        ++live;
        if (r.serial() > counter) {
          out.add(file, db.record_offset(a),
                  "record " + num(a) + " has serial " + num(r.serial()) +
                      ", above the file's serial counter " + num(counter));
        }
        break;
      case RecordState::kFree:
        if (chain_sound && !chained[a]) {
          out.add(file, db.record_offset(a),
                  "record " + num(a) + " carries the deletion mark but is not on the free chain");
        }
        break;
      case RecordState::kNoData:
        break;
      case RecordState::kDamaged:
        out.add(file, db.record_offset(a), "record " + num(a) + " " + r.problem);
        break;
    }
  }
  if (in_use != live) {
    out.add(file, FLEN_H_IN_USE,
            "in_use is " + num(in_use) + ", but the file holds " + num(live) + " live records");
  }
}

namespace {

// A finding of the record module's checks, as the tool lists it.
void add_finding(void *context, const char *file, int64_t offset, int16_t, const char *text) {
  static_cast<Findings *>(context)->add(file, offset, text);
}

}  // namespace

void check_var_data(const Database &db, Findings &out) {
  const char *map = db.data_path().c_str();
  const char *store = db.store_path().c_str();
  vlen_check_files(db.var(), map, store, add_finding, &out);
  vlen_check(db.var(), map, store, add_finding, &out, nullptr);
}

}  // namespace isamtool
