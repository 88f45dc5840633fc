/*
 * Builds a sample news database and option file, runs the converter in child processes, and judges
 * what a run left in its directory. The sample's records pass from the child that builds them to
 * the caller through a length-prefixed file, and from then on they define the expected order,
 * content and output lines. A run is judged by its captured output, its exit status, the new text
 * in database.err and the files on disk, which all have to agree. The final check works on the
 * current directory and ends by moving the OLDNEWS files back, so the new NEWSTEXT must be
 * examined before that, and the directory is then ready for another run.
 */
#include "reliability_news.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "console/console.h"
#include "convfile/convfile.h"
#include "convfile/news.h"
#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "news/record.h"
#include "platform/platform.h"

namespace rel {

namespace {

// The first two numbers match the key field of the sample records: offset 0, nine bytes wide.
const int16_t kOldKey[] = {0, 9, 1, -1};
// Conversion adds 14 bytes to a record (see check_converted), so the longest old record still fits
// NEWS_RECORD_MAX afterwards.
constexpr int16_t kOldRecordMax = NEWS_RECORD_MAX - 14;

// These texts are compared byte for byte with what the converter prints, so line breaks, spacing
// and spelling must stay exactly as the converter has them.
const char *const kOptionsBanner = "\n\nOption Record conversion \n";
const char *const kOptionsDone = "Option Record successuflly updated";
const char *const kNewsBanner = "\n\nNews text database conversion \n";
const char *const kRenaming = "Renaming existing news files to OLDNEWS\n";
const char *const kOpened = "Existing files opened. New files created sucessfully\n";
const char *const kNoNews = "No news text has been created";
const char *const kMajor = "Major problem--can't open renamed files";
const char *const kOldNewsUnreadable = CV_OLD_NEWS_UNREADABLE;

const char *const kExtensions[] = {".st", ".mp", ".nx"};

// One fatal report, looked up by line; module and message must then match as well. The renaming
// line is item 1 and the opened line item 2, so a least_items of 3 means that at least one
// record's line had been printed.
struct Fatal {
  int line;
  const char *message;
  size_t least_items;  // news lines printed before it, at least
  size_t most_items;   // and at most (0 = no limit)
};

// The converter's fatal reports; items count the lines after the news
// banner (renaming, opened, one per converted record).
const Fatal kFatals[] = {
    {177, "Creating News Text V-File", 1, 1},
    {179, "Opening News Text V-File", 1, 1},
    {183, "Allocating record buffers", 1, 1},
    {200, "Reading Old News Text", 2, 0},
    {219, "Error writing News memo", 3, 0},
    {221, "File out of Sync", 3, 0},
    {242, "Closing News Text V-File", 2, 0},
    {243, "News Text V-File could not be put on disk", 2, 0},
};

// Zero-fills the whole field and copies at most width - 1 bytes, so the text always ends in a zero
// and longer text is cut. "NW0012" in a field of 9 gives six characters and three zeros.
void put_text(uint8_t *to, const std::string &text, size_t width) {
  std::memset(to, 0, width);
  std::memcpy(to, text.data(), std::min(text.size(), width - 1));
}

// Reading stops at the first zero, at the field's width or at the end of the record, so a field
// without a terminator or a short record is not overrun.
std::string text_at(const Bytes &r, size_t offset, size_t width) {
  std::string s;
  for (size_t i = offset; i < offset + width && i < r.size() && r[i] != 0; ++i) {
    s += static_cast<char>(r[i]);
  }
  return s;
}

// Must reproduce the converter's own progress line exactly. Sample record 5 gives "Converting news
// for conference -5, Title: News item 5". The title is at most 51 characters, so the line fits the
// buffer uncut.
std::string converting_line(const Bytes &old) {
  char line[160];
  std::snprintf(line, sizeof line, "Converting news for conference %d, Title: %s\n",
                isam::get_i16(old.data() + 9), text_at(old, 32, 51).c_str());
  return line;
}

// The lines after the news banner of a whole run.
std::vector<std::string> news_items(const std::vector<Bytes> &records) {
  // Two fixed lines precede the records, so a count of c matched items, when c is at least 2,
  // stands for c - 2 record lines. check_run relies on that offset.
  std::vector<std::string> items = {kRenaming, kOpened};
  for (const Bytes &r : records) items.push_back(converting_line(r));
  return items;
}

// Splits standard output along the run sequence: the option line (when
// printed) and how many news items follow the news banner. False when the
// output does not follow the sequence.
bool parse_output(const std::string &out, const std::vector<std::string> &items, bool &options,
                  size_t &count) {
  size_t at = 0;
  // Consumes s when the output continues with it and otherwise leaves the position alone, which
  // lets optional pieces be tried without harm.
  auto take = [&](const std::string &s) {
    if (out.compare(at, s.size(), s) != 0) return false;
    at += s.size();
    return true;
  };
  if (!take(kOptionsBanner)) return false;
  options = take(kOptionsDone);
  if (!take(kNewsBanner)) return false;
  // Items are matched strictly in key order up to the first mismatch. A skipped or repeated record
  // line therefore stays unconsumed, and the test for the end of the output fails.
  count = 0;
  while (count < items.size() && take(items[count])) ++count;
  take(kOldNewsUnreadable);  // before the fatal error of a failed read
  return at == out.size();
}

// Checks one converted record against the old one it came from.
std::string check_converted(const Bytes &old, const Bytes &now, int32_t day) {
  // The growth is the same whatever the memo's length, and it includes the spare bytes after
  // MEMO_END: a memo of 10 with two spare bytes is 96 + 10 + 1 + 2 = 109 bytes before and 123
  // after. The later reads at fixed offsets in the new record depend on this check coming first.
  if (now.size() != old.size() + 14) return "converted record has the wrong length";
  if (text_at(old, 0, 9) != text_at(now, 0, 9)) return "key differs";
  if (isam::get_i16(old.data() + 9) != isam::get_i16(now.data() + 9)) return "conference differs";
  if (text_at(old, 11, 21) != text_at(now, 11, 21) ||
      text_at(old, 32, 51) != text_at(now, 32, 51) ||
      text_at(old, 83, 12) != text_at(now, 83, 12) || old[95] != now[95]) {
    return "a fixed field differs";
  }
  const int32_t stored_day = isam::get_i32(now.data() + 96);
  // One day either way is accepted, so a conversion just before midnight that is checked just
  // after it still passes.
  if (stored_day < day - 1 || stored_day > day + 1) return "day number is not today's";
  if (isam::get_u16(now.data() + 100) != 0) return "field at 100 is not 0";
  const auto end = std::find(old.begin() + 96, old.end(), MEMO_END);
  const size_t memo = static_cast<size_t>(end - (old.begin() + 96));
  // The memo starts at 96 in the old record and at 102 in the new one, after the four-byte day
  // number and the two-byte field at 100. Index 102 + memo is at most old.size() + 6, inside the
  // old.size() + 14 bytes established above.
  if (!std::equal(old.begin() + 96, end, now.begin() + 102) || now[102 + memo] != MEMO_END) {
    return "memo differs";
  }
  return "";
}

int32_t today() {
  return cv_day_number(con_date_text(5));
}

// Finds the converted records of old records first..first+count-1 among
// found (matched by key). exact: nothing else may be there.
std::string check_new_records(const std::vector<Bytes> &old, size_t count,
                              const std::vector<StoredRecord> &found, bool exact) {
  const int32_t day = today();
  for (size_t i = 0; i < count; ++i) {
    const std::string key = text_at(old[i], 0, 9);
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const StoredRecord &r) { return text_at(r.user, 0, 9) == key; });
    if (it == found.end()) return "converted record " + key + " is missing from NEWSTEXT";
    const std::string problem = check_converted(old[i], it->user, day);
    if (!problem.empty()) return "converted record " + key + ": " + problem;
  }
  // All the expected keys have been found by now. As the sample's keys are distinct, an equal
  // total leaves no room for a stray or doubled record.
  if (exact && found.size() != count) {
    return "NEWSTEXT holds " + std::to_string(found.size()) + " records, expected " +
           std::to_string(count);
  }
  return "";
}

// Returns part itself, not the line holding it, and "" when it is absent; callers test only for
// empty.
std::string first_line_with(const std::string &text, const std::string &part) {
  return text.find(part) == std::string::npos ? "" : part;
}

// The new NEWSTEXT after a fatal report of the record loop: the records of
// the first `flushed` old records are there for sure, and one more may be.
// Where both files say they were closed cleanly they must agree.
std::string check_partial_news(const NewsSample &sample, size_t flushed) {
  // Looks at the data file first, because the whole database is checked only when both status
  // marks say it was closed cleanly.
  std::vector<StoredRecord> data;
  std::string problem = read_data_file("NEWSTEXT", data);
  if (!problem.empty()) return "new NEWSTEXT: " + problem;
  problem = check_new_records(sample.records, flushed, data, false);
  if (!problem.empty()) return problem;
  if (data.size() > flushed + 1) return "new NEWSTEXT holds records never converted";
  if (disk_status("NEWSTEXT.mp") == 42 && disk_status("NEWSTEXT.nx") == 42) {
    std::vector<StoredRecord> all;
    problem = check_database("NEWSTEXT", all);
    if (!problem.empty()) return "new NEWSTEXT marked clean but unsound: " + problem;
  }
  return "";
}

}  // namespace

std::vector<Bytes> make_news_sample(int count, uint32_t seed) {
  if (isam_create_var("NEWSTEXT", kOldKey, NEWS_OLD_FIXED, kOldRecordMax, NEWS_STORE_UNIT) != 0) {
    std::_Exit(3);
  }
  IsamDb *db = isam_open("NEWSTEXT", 0x4001);
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(nullptr, kOldRecordMax));
  if (db == nullptr || buffer == nullptr) std::_Exit(3);
  std::mt19937 rng(seed);
  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  // The order depends on the seed alone, so the same seed and count repeat the same insertions
  // with the same library.
  std::shuffle(order.begin(), order.end(), rng);
  for (int n : order) {
    std::memset(buffer, 0, kOldRecordMax);
    char key[16];
    // Every seventh key has a lower-case prefix, nw0003 and nw0010 for instance, so keys of both
    // cases share one index.
    std::snprintf(key, sizeof key, n % 7 == 3 ? "nw%04d" : "NW%04d", n);
    put_text(buffer, key, 9);
    // Some conference numbers are negative, to cover the sign in the stored field and in the
    // progress line: record 5 gets -5, while record 45 gets 45 % 40 = 5.
    isam::put_i16(buffer + 9, static_cast<int16_t>(n % 11 == 5 ? -n : n % 40));
    put_text(buffer + 11, "Poster " + std::to_string(n % 13), 21);
    put_text(buffer + 32,
             "News item " + std::to_string(n) + std::string(static_cast<size_t>(n % 5), '*'), 51);
    put_text(buffer + 83, "12/0" + std::to_string(1 + n % 9) + "/92", 12);
    buffer[95] = static_cast<uint8_t>(n % 2 ? 'Y' : 'N');
    // Memos from empty to a few kilobytes, so blocks of many sizes are used.
    size_t memo = n % 10 == 0 ? 0 : rng() % (n % 9 == 0 ? 3000 : 400);
    for (size_t i = 0; i < memo; ++i)
      buffer[96 + i] = static_cast<uint8_t>('a' + (static_cast<size_t>(n) + i) % 26);
    buffer[96 + memo] = MEMO_END;
    // Up to two zero bytes follow the terminator, so the stored length need not end at the memo.
    // An empty memo gives a length of 97 to 99.
    const auto length = static_cast<int16_t>(96 + memo + 1 + rng() % 3);
    if (isam_add_var(db, buffer, length) != length) std::_Exit(3);
  }
  isam_free_record(buffer);
  if (isam_close(db) != 0) std::_Exit(3);

  // Longer than the record, as a file written by some other tool may be:
  // the conversion then writes a new file and puts it in place.
  Bytes options(OPTION_RECORD_SIZE + 50);
  // A repeating pattern makes shifted or lost bytes visible. It also differs from what conversion
  // writes: byte 119 is 0x20 + 29, which is '=', where the converted record has 'N'.
  for (size_t i = 0; i < options.size(); ++i) options[i] = static_cast<uint8_t>(0x20 + i % 90);
  std::ofstream("PAGEWIRE.OPT", std::ios::binary)
      .write(reinterpret_cast<const char *>(options.data()),
             static_cast<std::streamsize>(options.size()));

  // The records are read back instead of being kept from the loop, since the loop adds them in
  // shuffled order and the checks need key order. An unsound sample also ends the process here,
  // before any conversion is judged against it.
  std::vector<StoredRecord> records;
  if (!check_database("NEWSTEXT", records).empty()) std::_Exit(3);
  std::vector<Bytes> users;
  for (StoredRecord &r : records) users.push_back(std::move(r.user));
  return users;
}

// Each record is a four-byte length in the machine's own byte order followed by its bytes. That is
// enough for passing records between a child and its parent, but not for moving the file to
// another kind of machine.
void save_records(const std::string &path, const std::vector<Bytes> &records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Bytes &r : records) {
    const uint32_t n = static_cast<uint32_t>(r.size());
    out.write(reinterpret_cast<const char *>(&n), sizeof n);
    out.write(reinterpret_cast<const char *>(r.data()), static_cast<std::streamsize>(n));
  }
}

std::vector<Bytes> load_records(const std::string &path) {
  const Bytes all = read_bytes(path);
  std::vector<Bytes> records;
  size_t at = 0;
  while (at + 4 <= all.size()) {
    uint32_t n;
    std::memcpy(&n, all.data() + at, sizeof n);
    at += 4;
    // A record cut short at the end of the file is dropped; the whole ones before it are kept.
    if (at + n > all.size()) break;
    records.emplace_back(all.begin() + static_cast<long>(at),
                         all.begin() + static_cast<long>(at + n));
    at += n;
  }
  return records;
}

NewsSample build_news_sample(const std::string &dir, int count, uint32_t seed) {
  NewsSample sample;
  sample.files_dir = dir + "/sample";
  const std::string records_path = dir + "/records.bin";
  std::error_code ec;
  std::filesystem::create_directories(sample.files_dir, ec);
  // The child changes directory before it writes records_path, so dir must be an absolute path for
  // parent and child to mean the same file.
  const Ended made = run_child(
      [&] {
        if (::chdir(sample.files_dir.c_str()) != 0) return 4;
        save_records(records_path, make_news_sample(count, seed));
        return 0;
      },
      60000);
  // Failure is reported as an empty sample, so callers have to check the number of records before
  // using it.
  if (made.exit_status != 0) return NewsSample{};
  sample.records = load_records(records_path);
  sample.options = read_bytes(sample.files_dir + "/PAGEWIRE.OPT");
  return sample;
}

Bytes converted_options(const Bytes &original) {
  Bytes r = original;
  // Cuts the sample's 50 extra bytes, or pads a shorter file with zeros. The fixed offsets below
  // need a record of at least 150 bytes.
  r.resize(OPTION_RECORD_SIZE, 0);
  r[119] = 'N';
  r[120] = 0;
  isam::put_u16(r.data() + 133, 30);
  std::fill(r.begin() + 135, r.begin() + 145, 0);
  std::fill(r.begin() + 145, r.begin() + 150, ' ');
  return r;
}

void convert_here(uint64_t fault_at, PlatFaultKind kind, bool trace) {
  redirect_stdio("out.txt", "err.txt");
  // Static because the exit handler is a plain function pointer and its lambda cannot capture the
  // parameter.
  static bool tracing;
  tracing = trace;
  // Registered before the converter starts, so it also runs when the converter ends itself through
  // exit. A run killed by a signal skips it and leaves neither file.
  std::atexit([] {
    if (plat_fault_fired()) write_text("fired", "");
    if (tracing) {
      const std::vector<PlatOp> &ops = calls_trace();
      write_text("trace.bin", std::string(ops.begin(), ops.end()));
    }
  });
  // Restarting the count after the redirection and just before the converter's first step makes
  // the call numbers of a traced run and a stopped run refer to the same calls.
  calls_restart(trace);
  if (fault_at > 0) plat_fault_on_any(static_cast<uint32_t>(fault_at), kind);
  con_init();
  if (!cv_check_names()) std::exit(CV_EXIT_REFUSED);
  // Options come before news; parse_output expects the two banners in this order.
  cv_convert_options();
  cv_convert_news();
  std::exit(0);
}

namespace {

Ended run_conversion(const std::string &dir, const StopAt &stop, bool trace, int timeout_ms) {
  return run_child(
      [&]() -> int {
        if (::chdir(dir.c_str()) != 0) return 4;
        // Set inside the child, so the kill ends that process and not the test.
        die_before_call(stop.die_before);
        convert_here(stop.fault_at, stop.kind, trace);
      },
      timeout_ms);
}

}  // namespace

Ended convert_in(const std::string &dir, const StopAt &stop, int timeout_ms) {
  return run_conversion(dir, stop, false, timeout_ms);
}

Ended trace_conversion(const NewsSample &sample, const std::string &dir, std::string &trace,
                       int timeout_ms) {
  copy_files(sample.files_dir, dir);
  // An empty StopAt plans neither a fault nor a kill. The length of the resulting trace is the
  // number of calls, which the kill test uses to number its stops.
  const Ended ended = run_conversion(dir, StopAt{}, true, timeout_ms);
  trace = read_text(dir + "/trace.bin");
  return ended;
}

bool anything_renamed() {
  // One file is enough, because a run can be stopped between the three renames.
  for (const char *ext : kExtensions) {
    if (!file_on_disk(std::string("oldnews") + ext).empty()) return true;
  }
  return false;
}

std::string restore_old_news() {
  for (const char *ext : kExtensions) {
    const std::string old_name = std::string("oldnews") + ext;
    const std::string new_name = std::string("newstext") + ext;
    // A part that was never renamed is skipped, and its newstext file, which is still the old one,
    // is left alone. If only .st had been renamed, only .st is moved back. A second call finds
    // nothing to do.
    if (file_on_disk(old_name).empty()) continue;
    if (!file_on_disk(new_name).empty() && plat_delete(new_name.c_str()) != 0) {
      return "cannot delete " + new_name;
    }
    if (plat_rename(old_name.c_str(), new_name.c_str()) != 0) return "cannot rename " + old_name;
  }
  return "";
}

std::string check_old_news_back(const NewsSample &sample, bool allow_close) {
  for (const char *ext : kExtensions) {
    const std::string name = std::string("newstext") + ext;
    const std::string found = file_on_disk(name);
    if (found.empty()) return "the old " + name + " is gone";
    Bytes now = read_bytes(found);
    Bytes before = read_bytes(file_on_disk(sample.files_dir + "/" + name));
    // Closing OLDNEWS (at the end of a run, or when its open fails part way)
    // counts its sharing field down; nothing else may change.
    if (allow_close && std::strcmp(ext, ".mp") == 0 && now.size() == before.size() &&
        now.size() > VLEN_H_OPENERS + 2) {
      std::copy(before.begin() + VLEN_H_OPENERS, before.begin() + VLEN_H_OPENERS + 2,
                now.begin() + VLEN_H_OPENERS);
    }
    if (now != before) return "the old " + name + " was changed";
  }
  // The sharing count was evened out only in the copy in memory, so this also shows that the files
  // open as they really are on disk.
  std::vector<StoredRecord> records;
  std::string problem = check_database("NEWSTEXT", records);
  if (!problem.empty()) return "old NEWSTEXT: " + problem;
  problem = compare_records(sample.records, records);
  return problem.empty() ? "" : "old NEWSTEXT: " + problem;
}

std::string check_run(const NewsSample &sample, const Ended &ended, Expect expect, bool renamed,
                      const std::string &log_before) {
  // A run that hung or died from a signal has no complete output to judge, so this comes before
  // anything is read.
  if (ended.timed_out || ended.signal != 0) return "the run " + ended.describe();
  if (ended.exit_status != 0 && ended.exit_status != CV_EXIT_FATAL) {
    return "the run ended with " + ended.describe();
  }
  const std::string out = read_text("out.txt");
  const std::string err = read_text("err.txt");
  const std::string report = sanitizer_report(err);
  if (!report.empty()) return "sanitizer: " + report;

  const std::vector<std::string> items = news_items(sample.records);
  bool options = false;
  size_t count = 0;
  if (!parse_output(out, items, options, count)) return "output off the run sequence: " + out;

  // The new option file is put in place or deleted by every run that ends.
  if (!file_on_disk(CV_OPTIONS_NEW).empty()) return "the new option file was left behind";
  const Bytes opt = read_bytes(file_on_disk("PAGEWIRE.OPT"));
  const Bytes converted = converted_options(sample.options);
  if (options && opt != converted) return "options reported updated but are not";
  // Without the success line the file may be old or new, but it must be one of them whole.
  if (!options && opt != sample.options && opt != converted) return "PAGEWIRE.OPT damaged";
  if (!options && expect != Expect::kAnyEnd) return "option conversion did not report success";
  if (!options && err.find("PAGEWIRE.OPT") == std::string::npos) {
    return "options not updated and nobody was told";
  }

  std::string log = read_text("database.err");
  // The log must still begin with its earlier text; removing that leaves just what this run added.
  if (log.compare(0, log_before.size(), log_before) != 0) return "earlier database.err lines lost";
  log.erase(0, log_before.size());
  const bool full = count == items.size();
  if (ended.exit_status == CV_EXIT_FATAL) {
    if (log.empty() || log.back() != '\n' || std::count(log.begin(), log.end(), '\n') != 1) {
      return "fatal error without exactly one database.err line: '" + log + "'";
    }
    char message[80] = {}, module[20] = {};
    int line = 0, code = 0;
    // The message holds blanks: it runs up to " in module ".
    const size_t in = log.find(" in module ");
    if (in == std::string::npos || log.compare(0, 6, "Error ") != 0) return "bad log line " + log;
    // The message starts after the six characters of "Error ". For "File out of Sync" the marker
    // is found at 22, so 16 characters are taken.
    std::snprintf(message, sizeof message, "%s", log.substr(6, in - 6).c_str());
    if (std::sscanf(log.c_str() + in, " in module %19[^,], line %d, error %d", module, &line,
                    &code) != 3) {
      return "bad log line " + log;
    }
    const Fatal *fatal = nullptr;
    for (const Fatal &f : kFatals) {
      if (f.line == line) fatal = &f;
    }
    if (fatal == nullptr || std::string(module) != "convfile" ||
        message != std::string(fatal->message)) {
      return "unexpected fatal report " + log;
    }
    if (code == 0) return "fatal report without a recorded code: " + log;
    // This check also keeps the subtractions further down from going below zero.
    if (count < fatal->least_items || (fatal->most_items != 0 && count > fatal->most_items)) {
      return "fatal line " + std::to_string(line) + " after " + std::to_string(count) +
             " news lines";
    }
    if (expect == Expect::kFullRun) return "a run that should succeed ended with " + log;
    if (expect == Expect::kAfterKilled && (!renamed || line != 177)) {
      return "after an interrupted run: " + log;
    }
    // The close of the new database and the syncs come after the loop.
    if ((line == 242 || line == 243) && !full) {
      return "fatal line " + std::to_string(line) + " before every record was converted";
    }
    if (line == 200 || line == 219 || line == 221) {
      // Records converted before the failing one were each flushed.
      const size_t before_failing = count - 2;
      const size_t flushed = line == 200 ? before_failing : before_failing - 1;
      const std::string problem = check_partial_news(sample, flushed);
      if (!problem.empty()) return problem;
      if (line == 200) {
        std::vector<StoredRecord> all;
        const std::string unsound = check_database("NEWSTEXT", all);
        if (!unsound.empty()) return "new NEWSTEXT after every record was flushed: " + unsound;
      }
    }
  } else {
    if (!log.empty()) return "database.err written by a run that ended normally: " + log;
    if (full) {
      std::vector<StoredRecord> all;
      std::string problem = check_database("NEWSTEXT", all);
      if (!problem.empty()) return "new NEWSTEXT after a whole run: " + problem;
      problem = check_new_records(sample.records, sample.records.size(), all, true);
      if (!problem.empty()) return problem;
      if (disk_status("NEWSTEXT.mp") != 42 || disk_status("NEWSTEXT.nx") != 42) {
        return "new NEWSTEXT not closed cleanly after a whole run";
      }
    } else if (count == 0) {
      // With no news line printed, the run stopped before announcing the rename, and the error
      // output must say that no news text was created. A count of 1 means it stopped between
      // renaming and opening, which has its own message.
      if (first_line_with(err, kNoNews).empty()) return "stopped before renaming without a word";
    } else if (count == 1) {
      if (first_line_with(err, kMajor).empty()) return "stopped after renaming without a word";
    } else {
      return "stopped after " + std::to_string(count) + " news lines with exit status 0";
    }
    if (expect == Expect::kFullRun && !full) return "a run that should succeed stopped early";
    if (expect == Expect::kAfterKilled) {
      if (!renamed && !full) return "nothing was renamed, yet the run did not convert";
      if (renamed && !(count == 0 && !first_line_with(err, kNoNews).empty())) {
        return "after an interrupted run that renamed files the run went on";
      }
    }
  }

  // Must come last, since it deletes the new NEWSTEXT wherever an OLDNEWS file replaces it. The
  // kill test counts on this step to start its following run from the old records.
  const std::string problem = restore_old_news();
  if (!problem.empty()) return problem;
  return check_old_news_back(sample, true);
}

}  // namespace rel
