// mknews: writes a directory of sample data as the news add-on's old version
// left it: a PAGEWIRE.OPT option record and an old-layout NEWSTEXT database
// (news/record.h draws the record).
//
//   mknews DIR [-n COUNT] [-s SEED]
//
// Without -n it writes a handful of realistic news items; with -n it writes
// COUNT generated items added in random key order (for large trees).
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isam/isamv3.h"
#include "news/record.h"

namespace {

// A handful of items as the old version's users entered them.
NewsItem item(const char *key, int16_t conference, const char *poster, const char *title,
              const char *date, uint8_t flag, const char *memo) {
  // The item points at the caller's strings and copies none, so they must live until it is
  // encoded. The memo's length comes from strlen, so a memo ends at its first zero byte.
  return NewsItem{key,
                  conference,
                  poster,
                  title,
                  date,
                  flag,
                  reinterpret_cast<const uint8_t *>(memo),
                  std::strlen(memo)};
}

// The strings are literals, so the pointers hold for the whole run. The set includes a negative
// conference number, a lower-case key and an empty memo.
const NewsItem kItems[] = {
    item("NW0001", 1, "Sysop", "Welcome to the new message base", "11/02/92", 'Y',
         "The board now carries forty conferences.\r\nPlease read the rules before "
         "posting.\r\n"),
    item("NW0002", 1, "Sysop", "Board hours during the holidays", "12/20/92", 'N',
         "The board will be down on the 25th from noon until six.\r\n"),
    item("NW0003", 7, "Jane Miller", "Programmers' conference moves", "12/01/92", 'N',
         "Conference 7 is now the home of all C and Pascal talk.\r\nOld threads were "
         "carried over.\r\n"),
    item("NW0004", 12, "Bob Tanaka", "Downloads: new upload ratio", "11/15/92", 'Y',
         "Uploads now earn three downloads each.\r\nShareware only, please.\r\n"),
    item("NW0005", -3, "Net Admin", "Echo mail link restored", "12/05/92", 'N',
         "Mail from the network hub flows again after last week's outage.\r\n"),
    item("nw0006", 2, "Sysop", "Sysop chat hours", "12/10/92", 'N', ""),
    item("NW0007", 4, "Ann Okafor", "Chess ladder results", "12/12/92", 'N',
         "1. Ann  2. Raj  3. Tom\r\nThe next round starts on Monday.\r\n"),
};

// Encodes the item into the caller's buffer, which must hold NEWS_OLD_RECORD_MAX bytes, and adds
// it. Returns 0, or -1 when the add does not report the full length or a requested flush fails.
int add_item(IsamDb *db, uint8_t *record, const NewsItem &news, bool flush) {
  const auto length = static_cast<int16_t>(news_encode_old(record, NEWS_OLD_RECORD_MAX, &news));
  if (isam_add_var(db, record, length) != length) return -1;
  return (flush && isam_flush(db) == -1) ? -1 : 0;
}

// Writes into the current directory, so main must have changed to DIR first.
int write_options() {
  uint8_t option[150];
  for (int i = 0; i < 150; ++i) option[i] = static_cast<uint8_t>('A' + i % 26);
  // Overwrites the first 21 letters of the alphabet pattern, without a closing zero; the pattern
  // goes on from byte 21.
  std::memcpy(option, "PAGEWIRE NEWS OPTIONS", 21);
  FILE *f = std::fopen("PAGEWIRE.OPT", "wb");
  if (f == nullptr) return -1;
  const bool ok = std::fwrite(option, 1, sizeof option, f) == sizeof option;
  // fclose comes first in the test so that the file is closed even after a short write, and its
  // result counts because buffered bytes may fail only then.
  return (std::fclose(f) == 0 && ok) ? 0 : -1;
}

constexpr const char *kUsage = "usage: mknews DIR [-n COUNT] [-s SEED]\n";

// A whole number from 0 to `most`, said in words when it is not one.
CLI::Validator whole_number(const char *what, unsigned long most) {
  return CLI::Validator(
      [what, most](std::string &text) -> std::string {
        const std::string why = std::string(what) + " must be a whole number from 0 to " +
                                std::to_string(most) + ", not \"" + text + "\"";
        // Digits are required because strtoull would also take leading blanks and a sign, and
        // would wrap "-1" to a huge value. Twenty digits are enough for the largest 64-bit number.
        if (text.empty() || text.size() > 20 ||
            text.find_first_not_of("0123456789") != std::string::npos)
          return why;
        // strtoull sets errno on overflow but does not clear it, so an old value would refuse a
        // good number.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno != 0 || value > most) return why;
        return std::string();
      },
      what);
}

}  // namespace

int main(int argc, char **argv) {
  // Stays -1 when -n is absent. The validator lets no negative through, so -n 0 is distinct and
  // leaves a database without items.
  long count = -1;
  unsigned long seed = 1;
  std::string dir_name;
  CLI::App app{"Writes sample data in the news add-on's old layout into DIR", "mknews"};
  app.add_option("dir", dir_name, "Directory to write (made when missing)")->required();
  app.add_option("-n", count,
                 "COUNT generated items in random key order, instead of a handful of realistic "
                 "ones")
      ->check(whole_number("COUNT", 5000000));
  app.add_option("-s", seed, "Seed of the generated items' order and memos (1)")
      ->check(whole_number("SEED", 4294967295UL));
  try {
    // CallForHelp derives from ParseError, so it must be caught first or a request for help would
    // end as a usage error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "mknews: %s\n%s", e.what(), kUsage);
    return 2;
  }
  const char *dir = dir_name.c_str();
  // An existing name is accepted here; if it is not a directory, chdir below reports it.
  if (::mkdir(dir, 0777) != 0 && errno != EEXIST) {
    std::perror(dir);
    return 1;
  }
  // The names used from here on are relative, so this must come before any file is written.
  if (::chdir(dir) != 0) {
    std::perror(dir);
    return 1;
  }
  if (write_options() != 0) {
    std::fprintf(stderr, "mknews: cannot write PAGEWIRE.OPT\n");
    return 1;
  }
  if (isam_create_var("NEWSTEXT", news_key_list, NEWS_OLD_FIXED, NEWS_OLD_RECORD_MAX,
                      NEWS_STORE_UNIT) != 0) {
    std::fprintf(stderr, "mknews: cannot create NEWSTEXT: %s\n", isam_error_text());
    return 1;
  }
  IsamDb *db = isam_open("NEWSTEXT", ISAM_MODE_STANDARD);
  auto *record = static_cast<uint8_t *>(isam_alloc_record(nullptr, NEWS_OLD_RECORD_MAX));
  if (db == nullptr || record == nullptr) {
    std::fprintf(stderr, "mknews: cannot open NEWSTEXT: %s\n", isam_error_text());
    return 1;
  }
  int failed = 0;
  if (count < 0) {
    // Each item is flushed, and the loop goes on after a failure; the generated run below skips
    // the flushes and stops at the first one.
    for (const NewsItem &news : kItems) failed |= add_item(db, record, news, true);
  } else {
    // One generator serves the shuffle first and the memo lengths after it, so the same seed and
    // count repeat the same data with the same standard library.
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    std::vector<long> order(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::string memo;
    for (long n : order) {
      char key_text[16], title[64], poster[24];
      // The count is limited to 5000000, so seven digits always suffice and the zero padding makes
      // key order match number order. Item 100 gets key K0000100, poster 3, conference 20 and a
      // memo of the letter w.
      std::snprintf(key_text, sizeof key_text, "K%07ld", n);
      std::snprintf(title, sizeof title, "Generated news item number %ld", n);
      std::snprintf(poster, sizeof poster, "Poster %ld", n % 97);
      // The length runs from 0 to 599, so some memos can be empty.
      memo.assign(static_cast<size_t>(rng() % 600), 'a' + static_cast<char>(n % 26));
      // Points into the buffers of this round, so the item must be added before the next round
      // refills them.
      const NewsItem news = item(key_text, static_cast<int16_t>(n % 40), poster, title, "12/01/92",
                                 static_cast<uint8_t>('N'), memo.c_str());
      if (add_item(db, record, news, false) != 0) {
        failed = 1;
        break;
      }
    }
  }
  isam_free_record(record);
  // The close stands first so that it runs even after a failed add, and a failure in closing
  // counts as a failed write.
  if (isam_close(db) != 0 || failed) {
    std::fprintf(stderr, "mknews: writing NEWSTEXT failed: %s\n", isam_error_text());
    return 1;
  }
  return 0;
}
