// newsdump: lists the news records of a NEWSTEXT-style database in key
// order, field by field, without changing any file.
//
//   newsdump [--old | --new] [NAME]     (NAME defaults to NEWSTEXT)
//
// The layout (old: 96-byte fixed part; new: 102 bytes with the day number)
// is taken from the store's smallest block unless --old or --new is given.
#include <cstdio>
#include <cstring>
#include <string>

#include "convfile/news.h"
#include "isam/bytes.h"
#include "isam/isamv3.h"

namespace {

std::string field(const uint8_t *p, size_t width) {
  const void *end = std::memchr(p, 0, width);
  const size_t n =
      end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - p) : width;
  return std::string(reinterpret_cast<const char *>(p), n);
}

std::string memo_start(const uint8_t *p, int32_t room, size_t show) {
  std::string out;
  for (int32_t i = 0; i < room && out.size() < show; ++i) {
    if (p[i] == MEMO_END) return out + "<1A>";
    out += (p[i] == '\r' || p[i] == '\n') ? ' ' : (p[i] < 0x20 ? '.' : static_cast<char>(p[i]));
  }
  return out + "...";
}

}  // namespace

int main(int argc, char **argv) {
  const char *name = "NEWSTEXT";
  int layout = 0;  // 0 detect, 1 old, 2 new
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--old") == 0)
      layout = 1;
    else if (std::strcmp(argv[i], "--new") == 0)
      layout = 2;
    else if (argv[i][0] != '-')
      name = argv[i];
    else {
      std::fprintf(stderr, "usage: newsdump [--old | --new] [NAME]\n");
      return 2;
    }
  }
  // Read-only: nothing is written, not even at close.
  IsamDb *db = isam_open(name, 0x0002);
  if (db == nullptr) {
    std::fprintf(stderr, "newsdump: cannot open %s: %s\n", name, isam_error_text());
    return 2;
  }
  if (layout == 0) layout = db->image_length >= NEWS_FIXED ? 2 : 1;
  const int fixed = layout == 2 ? NEWS_FIXED : NEWS_OLD_FIXED;
  auto *record = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  if (record == nullptr) return 2;
  std::printf("%s: %d records, %s layout\n", name, isam_record_count(db),
              layout == 2 ? "new" : "old");
  std::printf("%-9s %5s  %-32s %8s %4s  %s\n", "key", "conf", "title", "day", "len", "memo");
  int32_t got = isam_first(db, record);
  int status = 0;
  while (got > 0) {
    const std::string title = field(record + 32, 51);
    char day[16] = "-";
    if (layout == 2) std::snprintf(day, sizeof day, "%d", isam::get_i32(record + 96));
    std::printf("%-9s %5d  %-32.32s %8s %4d  %s\n", field(record, 9).c_str(),
                isam::get_i16(record + 9), title.c_str(), day, got,
                memo_start(record + fixed, got - fixed, 36).c_str());
    got = isam_next(db, record);
    if (got == -1) status = 1;
    if (isam_status(db) == ISAM_AT_END || got <= 0) break;
  }
  isam_free_record(record);
  isam_close(db);
  return status;
}
