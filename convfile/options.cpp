// Option record conversion: PAGEWIRE.OPT gains the new version's settings.
//
// PAGEWIRE.OPT is one 150-byte option record, nothing else
// (convfile/option_record.h draws it and holds the new settings).
//
// A file of at most 150 bytes is rewritten in place: one write of the whole
// record, which leaves the file exactly 150 bytes long. A longer file must
// also lose its tail, and a rewrite followed by a cut could be stopped
// between the two; so its new record is written to PAGEWIRE.OP$ and put in
// place of PAGEWIRE.OPT in one step (made with its permission bits, and
// where the process may its owner and group). A stop part way leaves
// PAGEWIRE.OPT old or new, whole, and perhaps the PAGEWIRE.OP$ of the
// stopped run, which the next run overwrites (a regular file only: a link
// or anything else at that name stops the step, and is not opened). The new
// file is on disk before it takes the old one's place, so a crash of the
// machine right after cannot leave the name on an empty file; when it
// cannot be put there, the step fails as a failed write does. A write that
// fails never leaves the file emptier than it was.
#include <array>
#include <cstdint>

#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/option_record.h"
#include "platform/platform.h"

namespace {

constexpr char kFileName[] = "PAGEWIRE.OPT";
constexpr int16_t kPauseTicks = 15;

using Record = std::array<uint8_t, OPTION_RECORD_SIZE>;

// Reads the record; what the file lacks stays zero. The file's size, or -1
// when the read brought fewer bytes than the file holds.
int64_t read_record(int handle, Record &r) {
  const int64_t size = plat_size(handle);
  if (size < 0) return -1;
  const int32_t expected =
      size < OPTION_RECORD_SIZE ? static_cast<int32_t>(size) : OPTION_RECORD_SIZE;
  return plat_read_at(handle, 0, r.data(), OPTION_RECORD_SIZE) == expected ? size : -1;
}

// Makes CV_OPTIONS_NEW with the option file's permission bits (and, where
// the process may, its owner and group) before a byte of it is written. A
// new one is made new; a regular file left by a stopped run is emptied and
// given them; a link or anything else at the name is never opened. -1 when
// it cannot be made.
int make_new_file() {
  if (!plat_exists(CV_OPTIONS_NEW)) {
    plat_create_new_like(nullptr, kFileName);
    const int handle = plat_create(CV_OPTIONS_NEW);
    plat_create_plain();
    return handle;
  }
  const int handle = plat_create(CV_OPTIONS_NEW);
  if (handle < 0) return -1;
  if (plat_copy_attributes(handle, kFileName) != 0) {
    plat_close(handle);
    plat_delete(CV_OPTIONS_NEW);
    return -1;
  }
  return handle;
}

// Writes the record as the whole of CV_OPTIONS_NEW; nothing of it is left
// when that fails. in_the_way is set when the name holds something this
// program did not make (a link, dangling or not, or not a file at all).
bool write_new_file(const Record &r, bool &in_the_way) {
  in_the_way = false;
  const int handle = make_new_file();
  if (handle < 0) {
    in_the_way = plat_matches(CV_OPTIONS_NEW, nullptr, nullptr, 0) > 0;
    return false;
  }
  const bool written = plat_write_at(handle, 0, r.data(), OPTION_RECORD_SIZE) == OPTION_RECORD_SIZE;
  const bool closed = plat_close(handle) == 0;
  if (written && closed) return true;
  plat_delete(CV_OPTIONS_NEW);
  return false;
}

// Shows why the update did not happen; the result of the box is of no use.
void report(const char *text) {
  con_error_box(text);
}

}  // namespace

extern "C" void cv_convert_options(void) {
  con_printf("\n\nOption Record conversion \n");
  con_key_wait(kPauseTicks);

  const int handle = plat_open(kFileName);
  if (handle < 0) {
    // A missing file is no concern of this step. One that is there but will
    // not open for writing keeps its old settings, and the user is told.
    const int probe = plat_open_read(kFileName);
    if (probe >= 0) {
      plat_close(probe);
      report("PAGEWIRE.OPT cannot be opened for writing; options not updated");
    }
    return;
  }

  Record record{};
  const int64_t size = read_record(handle, record);
  if (size < 0) {
    plat_close(handle);
    report("PAGEWIRE.OPT cannot be read; options not updated");
    return;
  }
  cv_option_new_settings(record.data());

  if (size > OPTION_RECORD_SIZE) {
    // Only read through this handle: how it closes changes nothing.
    plat_close(handle);
    bool in_the_way = false;
    if (!write_new_file(record, in_the_way)) {
      report(in_the_way ? "PAGEWIRE.OP$ is in the way (a link, or not a file); options not updated"
                        : "Writing PAGEWIRE.OPT failed; options not updated");
      return;
    }
    if (plat_replace(CV_OPTIONS_NEW, kFileName) != 0) {
      plat_delete(CV_OPTIONS_NEW);
      report("Writing PAGEWIRE.OPT failed; options not updated");
      return;
    }
  } else {
    if (plat_write_at(handle, 0, record.data(), OPTION_RECORD_SIZE) != OPTION_RECORD_SIZE) {
      plat_close(handle);
      report("Writing PAGEWIRE.OPT failed; options not updated");
      return;
    }
    if (plat_close(handle) != 0) {
      report("Closing PAGEWIRE.OPT failed; options may not be updated");
      return;
    }
  }

  con_printf("Option Record successuflly updated");
  con_key_wait(kPauseTicks);
}
