// The checks of a paged file (see flen_check_data and flen_check_index_file
// in isam/flen3.h). They read the header block as the file holds it (an open
// adjusts its own copy of some fields) and read units straight from the
// file; nothing is written.
#include <cstring>
#include <string>
#include <vector>

#include "isam/errstat.h"
#include "isam/flen3/internal.h"
#include "platform/platform.h"

namespace flen {

namespace {

std::string num(uint64_t v) {
  return std::to_string(v);
}

// The count picks the noun, so findings read "1 byte" but "0 bytes" and "2 bytes".
std::string counted(uint64_t n, const char *one, const char *many) {
  return num(n) + " " + (n == 1 ? one : many);
}

// Hands findings to the caller's function and counts them.
class Reporter {
 public:
  // Only the name pointer is kept, so the caller's string has to outlive the reporter. A null name
  // is replaced by "file".
  Reporter(FlenCheckFn fn, void *context, const char *name)
      : fn_(fn), context_(context), name_(name != nullptr ? name : "file") {}
  void add(int64_t offset, int16_t code, const std::string &text) {
    // Counted before the null test, so a caller that passes no function still gets the right
    // total.
    ++count_;
    if (fn_ != nullptr) fn_(context_, name_, offset, code, text.c_str());
  }
  int32_t count() const { return count_; }

 private:
  FlenCheckFn fn_;
  void *context_;
  const char *name_;
  int32_t count_ = 0;
};

uint16_t u16(const uint8_t *h, int off) {
  return isam::get_u16(h + off);
}
uint32_t u32(const uint8_t *h, int off) {
  return isam::get_u32(h + off);
}

// Slot 0 as the file holds it, or the handle's copy when it cannot be read.
std::vector<uint8_t> slot_zero(const FlenFile *f) {
  std::vector<uint8_t> b(FLEN_SLOT_SIZE);
  if (plat_read_at(f->fd, 0, b.data(), FLEN_SLOT_SIZE) != FLEN_SLOT_SIZE) {
    std::memcpy(b.data(), f->header, FLEN_SLOT_SIZE);
  }
  return b;
}

void check_status(const uint8_t *h, Reporter &out) {
  const uint16_t status = u16(h, FLEN_H_STATUS);
  if (status == FLEN_STATUS_CLEAN) return;
  out.add(FLEN_H_STATUS, FLEN_FINDING_STATUS,
          "status is " + num(status) +
              (status == FLEN_STATUS_CHANGED
                   ? " ('&'): the file was changed and not flushed or closed since"
                   : ", neither 42 (clean) nor 38 (changed)") +
              "; the engine opens it read-only in recovery mode");
}

void check_magic(const uint8_t *h, Reporter &out) {
  if (u32(h, FLEN_H_MAGIC) == FLEN_MAGIC) return;
  out.add(FLEN_H_MAGIC, FLEN_FINDING_HEADER, "magic is " + num(u32(h, FLEN_H_MAGIC)) + ", not 310");
}

// The file's size against the end_offset its header gives (`after`: what
// ends there); bytes past it are only reported when `tail_is_findings`.
void check_end(int32_t fd, uint32_t end, const char *after, bool tail_is_finding, Reporter &out) {
  const int64_t got = plat_size(fd);
  // A size that cannot be had (negative) is taken as 0, which then shows up as a file shorter than
  // its end_offset.
  const uint64_t size = got < 0 ? 0 : static_cast<uint64_t>(got);
  if (size < end) {
    out.add(FLEN_H_END_OFFSET, FLEN_FINDING_FILE_SIZE,
            "end_offset is " + num(end) + ", but the file holds only " +
                counted(size, "byte", "bytes"));
  } else if (size > end && tail_is_finding) {
    // Nothing the engine writes lies there: every write is inside the end
    // its header gives.
    out.add(static_cast<int64_t>(end), FLEN_FINDING_FILE_SIZE,
            "bytes " + num(end) + ".." + num(size - 1) + " (" +
                counted(size - end, "byte", "bytes") + ") lie past end_offset " + num(end) +
                ", after " + after + ": nothing the header describes is there");
  }
}

void check_lock_count(const uint8_t *h, Reporter &out) {
  const uint16_t count = u16(h, FLEN_H_LOCK_COUNT);
  // A full table, with count equal to FLEN_LOCK_ENTRIES, is still valid.
  if (count <= FLEN_LOCK_ENTRIES) return;
  out.add(FLEN_H_LOCK_COUNT, FLEN_FINDING_LOCK_COUNT,
          "lock_count is " + num(count) + ", more than the " + num(FLEN_LOCK_ENTRIES) +
              " entries of the sharing table");
}

std::string engine_error() {
  // The first call, with no buffer, only asks for the length. The second may write one byte more
  // than size() because a std::string keeps room for its terminator there.
  std::string text(err_report(nullptr, 0), '\0');
  err_report(text.data(), text.size() + 1);
  return text;
}

// What read() makes of one unit: kFree starts with the deletion mark, kDamaged could not be read
// in full, and kLive is everything else.
enum class Unit { kLive, kFree, kDamaged };

// Checks a data file in one pass over its header, then its free chain, then every record. The
// order matters: free_chain() fills chained_ and chain_sound_, which records() consults to find
// freed records that the chain misses. Header fields are judged from the copy on disk, while the
// units are counted and read through the open handle. Use one object for one run, since the chain
// state is not reset.
class DataChecker {
 public:
  DataChecker(FlenFile *f, Reporter &out) : f_(f), out_(out) {}

  void run() {
    const std::vector<uint8_t> disk = slot_zero(f_);
    const uint8_t *h = disk.data();
    check_status(h, out_);
    check_magic(h, out_);
    if (u32(h, FLEN_H_HEADER_AREA) != FLEN_SLOT_SIZE) {
      out_.add(FLEN_H_HEADER_AREA, FLEN_FINDING_HEADER,
               "header_area is " + num(u32(h, FLEN_H_HEADER_AREA)) + ", not 250");
    }
    if (u32(h, FLEN_H_SLOTS_USED) != 1) {
      out_.add(FLEN_H_SLOTS_USED, FLEN_FINDING_HEADER,
               "slots_used is " + num(u32(h, FLEN_H_SLOTS_USED)) + ", not 1 as in every data file");
    }
    if (u16(h, FLEN_H_SLOT_COUNT) != 1) {
      out_.add(FLEN_H_SLOT_COUNT, FLEN_FINDING_HEADER,
               "slot_count is " + num(u16(h, FLEN_H_SLOT_COUNT)) + ", not 1 as in every data file");
    }
    length_ = u16(h, FLEN_H_RECORD_LENGTH);
    first_ = FLEN_SLOT_SIZE + u16(h, FLEN_H_USER_HEADER_SIZE);
    const uint32_t end = u32(h, FLEN_H_END_OFFSET);
    // Going on would make no sense without a usable length, and a length of 0 would divide by zero
    // in the test below. Shorter records therefore end the check here, with the findings so far.
    if (length_ < 5) {
      out_.add(FLEN_H_RECORD_LENGTH, FLEN_FINDING_HEADER,
               "record_length is " + num(length_) + ", too short for a serial and one byte");
      return;
    }
    // With 50 bytes of user header and records of 100, first_ is 300: an end of 1500 fits 12
    // records, while 1520 leaves 20 bytes over and is reported. Testing end < first_ first keeps
    // the subtraction from wrapping. The check goes on after this finding.
    if (end < first_ || (end - first_) % length_ != 0) {
      out_.add(FLEN_H_END_OFFSET, FLEN_FINDING_HEADER,
               "end_offset is " + num(end) + ", not the end of a whole record after the " +
                   num(first_) + " bytes of header and user header");
    }
    check_end(f_->fd, end, "the last record", true, out_);
    check_lock_count(h, out_);
    // Capped by the real file size, so an end_offset that is far too large cannot send the walks
    // below past the end of the file.
    units_ = flen_units_held(f_);
    unit_.assign(length_, 0);
    free_chain(h);
    records(h);
  }

 private:
  // The units walked lie within the file, so every one has an offset.
  uint32_t offset_of(uint32_t n) const {
    uint32_t at = 0;
    unit_offset(f_, static_cast<int32_t>(n), at);
    return at;
  }
  // Reads unit n into unit_.
  Unit read(uint32_t n) {
    const uint16_t length = get16(f_, FLEN_H_RECORD_LENGTH);
    unit_.assign(length, 0);
    // On failure problem_ keeps the engine's error text at once, for records() to put in its
    // finding.
    if (length == 0 || flen_read(f_, static_cast<int32_t>(n), unit_.data()) != length) {
      problem_ = "cannot be read: " + engine_error();
      return Unit::kDamaged;
    }
    // The length test comes first so that the comparison never reads past a unit shorter than the
    // mark.
    if (length >= sizeof isam::kDeletionMark &&
        std::memcmp(unit_.data(), isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
      return Unit::kFree;
    }
    return Unit::kLive;
  }

  // The free chain, newest first, through bytes 5..8 of each freed record.
  void free_chain(const uint8_t *h) {
    const uint32_t free_count = u32(h, FLEN_H_FREE_COUNT);
    // Records are numbered from 1, so entry 0 stays unused and record units_ still has its own
    // entry.
    chained_.assign(static_cast<size_t>(units_) + 1, false);
    uint32_t n = u32(h, FLEN_H_FREE_HEAD);
    // Offset of the field that n was read from: first the header, later the link inside the
    // previous record. A bad number is reported at the place that holds it, not at the record it
    // names.
    uint32_t link_at = FLEN_H_FREE_HEAD;
    uint32_t walked = 0;
    while (n != 0) {
      // Has to come before the chained_ lookup, which n would otherwise index out of range.
      if (n > units_) {
        out_.add(link_at, FLEN_FINDING_FREE_CHAIN,
                 "the free chain names record " + num(n) + ", past the last record " + num(units_));
        chain_sound_ = false;
        break;
      }
      // Tested before the count so that a loop is named as one: with free_count 2 and the chain 3,
      // 7, 3, the third step reports the loop and not a chain that is too long.
      if (chained_[n]) {
        out_.add(link_at, FLEN_FINDING_FREE_CHAIN, "the free chain loops back to record " + num(n));
        chain_sound_ = false;
        break;
      }
      if (walked == free_count) {
        out_.add(FLEN_H_FREE_COUNT, FLEN_FINDING_FREE_CHAIN,
                 "the free chain is longer than its free_count " + num(free_count));
        chain_sound_ = false;
        break;
      }
      // Besides testing the mark, this loads the record into unit_, from which the next link is
      // taken below.
      if (read(n) != Unit::kFree) {
        out_.add(offset_of(n), FLEN_FINDING_FREE_CHAIN,
                 "record " + num(n) + " is on the free chain but carries no deletion mark");
        chain_sound_ = false;
        break;
      }
      chained_[n] = true;
      ++walked;
      link_at = offset_of(n) + 5;
      n = isam::get_u32(unit_.data() + 5);
    }
    // A walk that was cut short has already been reported, and its count means nothing. In a sound
    // chain walked cannot exceed free_count, so a difference here means too few records.
    if (chain_sound_ && walked != free_count) {
      out_.add(FLEN_H_FREE_COUNT, FLEN_FINDING_FREE_CHAIN,
               "free_count is " + num(free_count) + ", but the free chain holds " + num(walked) +
                   " records");
    }
  }

  void records(const uint8_t *h) {
    const uint32_t counter = u32(h, FLEN_H_SERIAL);
    uint32_t live = 0;
    for (uint32_t a = 1; a <= units_; ++a) {
      switch (read(a)) {
        case Unit::kLive: {
          ++live;
          // The serial is the first four bytes of a live record. The size is tested again because
          // unit_ follows the handle's record length, while run() tested the one on disk.
          const uint32_t serial = unit_.size() >= 4 ? isam::get_u32(unit_.data()) : 0;
          // A serial equal to the counter is valid; only one above it is a finding.
          if (serial > counter) {
            out_.add(offset_of(a), FLEN_FINDING_RECORD,
                     "record " + num(a) + " has serial " + num(serial) +
                         ", above the file's serial counter " + num(counter));
          }
          break;
        }
        case Unit::kFree:
          // After a broken chain the entries behind the break are unset, and every freed record
          // there would be reported for the same cause.
          if (chain_sound_ && !chained_[a]) {
            out_.add(
                offset_of(a), FLEN_FINDING_FREE_CHAIN,
                "record " + num(a) + " carries the deletion mark but is not on the free chain");
          }
          break;
        // Such a unit is not added to live, so it can also make the in_use comparison below
        // differ.
        case Unit::kDamaged:
          out_.add(offset_of(a), FLEN_FINDING_UNREADABLE, "record " + num(a) + " " + problem_);
          break;
      }
    }
    const uint32_t in_use = u32(h, FLEN_H_IN_USE);
    if (in_use != live) {
      out_.add(FLEN_H_IN_USE, FLEN_FINDING_IN_USE,
               "in_use is " + num(in_use) + ", but the file holds " + num(live) + " live records");
    }
  }

  FlenFile *f_;
  Reporter &out_;
  uint32_t length_ = 0, first_ = 0, units_ = 0;
  // Holds the unit read last; each read() overwrites it.
  std::vector<uint8_t> unit_;
  std::string problem_;
  std::vector<bool> chained_;
  // Cleared when the chain walk stops early, which means chained_ is incomplete.
  bool chain_sound_ = true;
};

}  // namespace

}  // namespace flen

using namespace flen;

// Works from the handle's header and gives 0 for anything but the open slot 0 of a data file. The
// division drops a partial last record: first 300, end 1520 and length 100 give 12.
uint32_t flen_units_promised(const FlenFile *file) {
  if (!is_open_slot(file) || file->primary != file || !is_data_file(file)) return 0;
  const uint32_t length = get16(file, FLEN_H_RECORD_LENGTH);
  const uint32_t first = FLEN_SLOT_SIZE + get16(file, FLEN_H_USER_HEADER_SIZE);
  const uint32_t end = get32(file, FLEN_H_END_OFFSET);
  if (length == 0 || end < first) return 0;
  return (end - first) / length;
}

uint32_t flen_units_held(FlenFile *file) {
  // What the header promises, never more than the file holds.
  uint32_t n = flen_units_promised(file);
  if (n == 0) return 0;
  // Cannot be 0 here, because a zero length already made the promised count 0.
  const uint32_t length = get16(file, FLEN_H_RECORD_LENGTH);
  const uint32_t first = FLEN_SLOT_SIZE + get16(file, FLEN_H_USER_HEADER_SIZE);
  const int64_t size = plat_size(file->fd);
  // If 12 records of 100 bytes are promised after byte 300 but the file has 1250 bytes, 9 whole
  // ones are held. A failed size query is negative and so yields 0.
  const int64_t held = size > first ? (size - first) / length : 0;
  if (held < n) n = static_cast<uint32_t>(held);
  return n;
}

// Returns the number of findings, 0 if there are none; a handle that is not the open slot 0 of a
// data file is refused with an engine error instead.
int32_t flen_check_data(FlenFile *file, const char *name, FlenCheckFn report, void *context) {
  if (!is_open_slot(file) || file->primary != file || !is_data_file(file)) {
    return FLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  Reporter out(report, context, name);
  DataChecker(file, out).run();
  return out.count();
}

// Judges only the first header slot and the file size; no page is read. Unlike the data check it
// does not fall back on the handle's header: if the slot cannot be read, that is the single
// finding.
int32_t flen_check_index_file(FlenFile *file, const char *name, uint16_t flags, FlenCheckFn report,
                              void *context) {
  if (!is_open_slot(file) || file->primary != file || is_data_file(file)) {
    return FLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  Reporter out(report, context, name);
  std::vector<uint8_t> disk(FLEN_SLOT_SIZE);
  if (plat_read_at(file->fd, 0, disk.data(), FLEN_SLOT_SIZE) != FLEN_SLOT_SIZE) {
    out.add(0, FLEN_FINDING_UNREADABLE, "the first header slot cannot be read");
    return out.count();
  }
  const uint8_t *h = disk.data();
  check_status(h, out);
  check_magic(h, out);
  const uint32_t slots = u16(h, FLEN_H_SLOT_COUNT);
  const uint32_t area = u32(h, FLEN_H_HEADER_AREA);
  // Four slots, for example, need a header_area of 4 x 250 = 1000.
  if (area != slots * FLEN_SLOT_SIZE) {
    out.add(FLEN_H_HEADER_AREA, FLEN_FINDING_HEADER,
            "header_area is " + num(area) + ", but " + num(slots) + " slots take " +
                num(slots * FLEN_SLOT_SIZE) + " bytes");
  }
  // Fewer used than present is normal, as flen_add_index defines the slots one by one.
  if (u32(h, FLEN_H_SLOTS_USED) > slots) {
    out.add(FLEN_H_SLOTS_USED, FLEN_FINDING_HEADER,
            "slots_used is " + num(u32(h, FLEN_H_SLOTS_USED)) + ", more than the " + num(slots) +
                " slots of the file");
  }
  const uint32_t end = u32(h, FLEN_H_END_OFFSET);
  // An end equal to the header area is valid: that is an index file without pages yet, as
  // flen_add_index sets it up.
  if (end < slots * FLEN_SLOT_SIZE) {
    out.add(FLEN_H_END_OFFSET, FLEN_FINDING_HEADER,
            "end_offset is " + num(end) + ", inside the header area");
  }
  // FLEN_CHECK_TAIL_UNUSED silences only the bytes past the end; a file that is too short is still
  // reported.
  check_end(file->fd, end, "the last page", (flags & FLEN_CHECK_TAIL_UNUSED) == 0, out);
  check_lock_count(h, out);
  return out.count();
}
