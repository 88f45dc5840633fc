// The news text database conversion: NEWSTEXT is moved aside as OLDNEWS and
// rebuilt record by record with the longer fixed part (both layouts are
// drawn in news/record.h).
//
// What old records may hold that the layout does not allow is handled so
// that no copy runs past a field or buffer and nothing is lost from view:
//   - a text field without its zero byte is copied over its whole width
//     (the bytes stay as they were) and the title is printed only as far as
//     its width;
//   - a memo without 0x1A inside its record is copied to the record's end
//     and given its 0x1A;
//   - a record whose new length would pass NEWS_RECORD_MAX has its memo cut
//     to fit, and a line says so;
//   - a record shorter than its fixed part reads as zeros past its end.
// The old records themselves stay untouched in OLDNEWS.
//
// A damaged old database must never pass for converted. The walk fails when
// a step cannot be trusted (the engine refuses keys out of order and entries
// naming no record), a record reached a second time stops it, and at the end
// the records it handled (converted, or passed over as duplicates) must
// number exactly the old database's live records. Any of these stops the
// run with the fatal error of a failed read, after a line that tells the
// user how to get a sound old database back. An old database that was not
// closed cleanly is read all the same, under the same guard.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/news.h"
#include "convfile/progress.h"
#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "news/record.h"
#include "platform/platform.h"

namespace {

constexpr int kOldFixed = NEWS_OLD_FIXED;

// Lines given to the fatal report for the failures this step stops on.
constexpr int16_t kLineCreate = 177;
constexpr int16_t kLineOpenNew = 179;
constexpr int16_t kLineBuffers = 183;
constexpr int16_t kLineRead = 200;
// The checks of what the walk handled (a record reached twice, a count that
// differs from the live records): a line of their own, so that database.err
// tells an index out of step with the data from a read that failed.
constexpr int16_t kLineWalk = 224;
// What those checks record, so that the log line says why: the index led to
// another set of records than the data file holds.
constexpr int16_t kCodeOutOfStep = 361;
constexpr int16_t kLineAdd = 219;
constexpr int16_t kLineFlush = 221;
// The close of the new database and the syncs after the loop, which must
// have succeeded before the run may end with status 0.
constexpr int16_t kLineCloseNew = 242;
constexpr int16_t kLineSync = 243;
constexpr const char *kModule = "convfile";

// Both are zero when the program starts and reused for every record: bytes
// after a field's terminator keep what an earlier record left there.
uint8_t old_fixed[kOldFixed];
uint8_t staging[NEWS_FIXED];

// Room for the largest record the old database can hold, and at least
// NEWS_RECORD_MAX bytes.
uint16_t old_record_room(const IsamDb *old) {
  uint32_t room = NEWS_RECORD_MAX;
  room = std::max<uint32_t>(room, static_cast<uint32_t>(isam_record_room(old)));
  return static_cast<uint16_t>(std::min<uint32_t>(room, 0xFFFF));
}

// True when the old database's files say they were not closed cleanly.
bool left_unclean(const IsamDb *old) {
  if (old->var_file != nullptr && vlen_status(old->var_file) != VLEN_STATUS_CLEAN) return true;
  return flen_status(old->index_slots[0]) != FLEN_STATUS_CLEAN;
}

// Stops the run: the old database could not be read whole.
[[noreturn]] void old_news_unreadable(int16_t line) {
  con_printf("%s", CV_OLD_NEWS_UNREADABLE);
  cv_fatal(line, kModule, "Reading Old News Text");
}

// Stops the run: the walk did not handle each live record once.
[[noreturn]] void old_news_out_of_step() {
  err_set(kModule, 0, kCodeOutOfStep, kLineWalk);
  old_news_unreadable(kLineWalk);
}

// The old records the walk has handled, each once.
class Handled {
 public:
  // False when the record at address was handled before.
  bool add(int32_t address) {
    if (address <= 0) return false;
    const auto at = static_cast<size_t>(address);
    if (at >= seen_.size()) seen_.resize(std::max(at + 1, seen_.size() * 2));
    if (seen_[at]) return false;
    seen_[at] = true;
    ++count_;
    return true;
  }
  int32_t count() const { return count_; }

 private:
  std::vector<bool> seen_;
  int32_t count_ = 0;
};

// The day number of the day of the run for a record converted now. The
// date is read from the clock as for every record, but worked out again
// only when the clock's second has moved on: within one second it cannot
// change.
int32_t day_number_now() {
  static std::time_t worked_out_at = static_cast<std::time_t>(-1);
  static int32_t day = 0;
  const std::time_t now = std::time(nullptr);
  if (now != worked_out_at || now == static_cast<std::time_t>(-1)) {
    day = cv_day_number(con_date_text(5));
    worked_out_at = now;
  }
  return day;
}

// Converts the record in b (user length old_length) into a and adds it.
void convert_record(IsamDb *old, IsamDb *news, uint8_t *a, uint8_t *b, int32_t old_length) {
  // A record shorter than its fixed part reads as zeros past its end.
  if (old_length < kOldFixed + 1)
    std::memset(b + std::max<int32_t>(old_length, 0), 0,
                static_cast<size_t>(kOldFixed + 1 - std::max<int32_t>(old_length, 0)));

  std::memcpy(old_fixed, b, kOldFixed);
  news_copy_text(a + NEWS_KEY_OFFSET, old_fixed + NEWS_KEY_OFFSET, NEWS_KEY_WIDTH);
  if (isam_find(news, a) > 0) return;  // an earlier record had an equal key

  news_renew_fixed(staging, old_fixed, day_number_now());

  char line[convfile::kProgressLineRoom];
  const size_t line_length = convfile::progress_line(
      line, isam::get_i16(staging + NEWS_CONFERENCE_OFFSET), staging + NEWS_TITLE_OFFSET);
  con_write_text(line, line_length);
  con_key_wait(15);

  std::memcpy(a, staging, NEWS_FIXED);

  // The length the old store gives the record: its user length and the
  // serial and size word in front (a fixed-length file gives none).
  const int32_t stored = isam_record_length(old, isam_position(old));
  const int32_t store_length =
      old->var_file == nullptr ? -1 : stored - ISAM_SERIAL_SIZE - VLEN_SIZE_WORD;
  size_t memo_length = 0;
  int cut = 0;
  const int32_t new_length = news_renew_memo(a, b, old_length, store_length, &memo_length, &cut);
  if (cut != 0) {
    con_printf("Memo cut to %d bytes to fit the new record\n", static_cast<int>(memo_length));
  }

  const int32_t added = isam_add_var(news, a, static_cast<int16_t>(new_length));
  if (added == 0 || added == -1) cv_fatal(kLineAdd, kModule, "Error writing News memo");
  if (isam_flush(news) == -1) cv_fatal(kLineFlush, kModule, "File out of Sync");
}

// The new database's files, then the directory (the renames and the new
// names), on disk once at the end: a run that ends with status 0 leaves the
// conversion where a power cut cannot take it.
[[noreturn]] void not_on_disk() {
  // The writes did not all reach the disk: the log line says so.
  err_set(kModule, 0, ERR_SHORT_WRITE, kLineSync);
  cv_fatal(kLineSync, kModule, "News Text V-File could not be put on disk");
}

void put_on_disk() {
  for (const char *name : {"NEWSTEXT.st", "NEWSTEXT.mp", "NEWSTEXT.nx"}) {
    if (plat_sync_file(name) != 0) not_on_disk();
  }
  if (plat_sync_directory("NEWSTEXT.st") != 0) not_on_disk();
}

}  // namespace

extern "C" void cv_convert_news(void) {
  con_printf("\n\nNews text database conversion \n");
  con_key_wait(5);

  // The probe only proves that the database is there. It opens read-only:
  // a close of a writable pair counts down its sharing field, and a run that
  // stops later must leave an already converted NEWSTEXT byte for byte.
  IsamDb *probe = isam_open("NEWSTEXT", ISAM_MODE_STANDARD | VLEN_MODE_READ_ONLY);
  if (probe == nullptr) {
    con_error_box("No news text has been created");
    return;
  }
  isam_close(probe);

  con_printf("Renaming existing news files to OLDNEWS\n");
  con_key_wait(15);
  // A rename that fails leaves its file where it was; the open below tells.
  plat_rename("newstext.st", "oldnews.st");
  plat_rename("newstext.mp", "oldnews.mp");
  plat_rename("newstext.nx", "oldnews.nx");

  // The old database is only read, and so it is opened: a writable close
  // would count down its sharing field and rewrite its headers, and a
  // write-protected one could not be opened at all.
  IsamDb *old = isam_open("OLDNEWS", ISAM_MODE_STANDARD | VLEN_MODE_READ_ONLY);
  if (old == nullptr) {
    con_error_box("Major problem--can't open renamed files");
    return;
  }

  // The new files are made new (no name of any kind in their place is
  // opened, a link least of all) and each takes the permission bits, and
  // where the process may the owner and group, of its old counterpart.
  plat_create_new_like("oldnews", "oldnews.st");
  const int16_t created =
      isam_create_var("NEWSTEXT", news_key_list, NEWS_FIXED, NEWS_RECORD_MAX, NEWS_STORE_UNIT);
  plat_create_plain();
  if (created == -1) cv_fatal(kLineCreate, kModule, "Creating News Text V-File");
  IsamDb *news = isam_open("NEWSTEXT", ISAM_MODE_STANDARD);
  if (news == nullptr) cv_fatal(kLineOpenNew, kModule, "Opening News Text V-File");

  const uint16_t room = old_record_room(old);
  auto *a = static_cast<uint8_t *>(isam_alloc_record(nullptr, NEWS_RECORD_MAX));
  auto *b = static_cast<uint8_t *>(isam_alloc_record(nullptr, room));
  if (a == nullptr || b == nullptr) cv_fatal(kLineBuffers, kModule, "Allocating record buffers");
  std::memset(a - 4, 0, NEWS_RECORD_MAX + 4);
  std::memset(b - 4, 0, static_cast<size_t>(room) + 4);

  con_printf("Existing files opened. New files created sucessfully\n");
  con_key_wait(15);
  if (left_unclean(old))
    con_printf("Old news text was not closed cleanly: reading what can be read\n");

  Handled handled;
  int32_t got = isam_first(old, b);
  if (got == -1) old_news_unreadable(kLineRead);
  // An empty index leaves no current record; a record itself may be empty
  // (result 0), so only the status tells the end.
  if (isam_position(old) != 0) {
    for (;;) {
      if (!handled.add(isam_position(old))) old_news_out_of_step();
      convert_record(old, news, a, b, got);
      got = isam_next(old, b);
      // A failed read must end the loop too, and must not pass for the end.
      if (got == -1) old_news_unreadable(kLineRead);
      if (isam_status(old) == ISAM_AT_END) break;
    }
  }
  if (handled.count() != isam_record_count(old)) old_news_out_of_step();

  if (isam_close(news) == -1) cv_fatal(kLineCloseNew, kModule, "Closing News Text V-File");
  isam_free_record(a);
  isam_close(old);
  isam_free_record(b);
  put_on_disk();
}
