// fuzz_make_corpus: writes the seed inputs of the fuzzer programs, made by
// the engine itself, so that mutation starts from files as the engine leaves
// them.
//
//   fuzz_make_corpus [--news DIR] OUTDIR
//
// OUTDIR gets one folder per fuzzer program (vardb, fixeddb, btree, options,
// dates). With --news, DIR is a directory written by tools/mknews: its
// NEWSTEXT database and PAGEWIRE.OPT become seeds as well. The databases are
// built in a private temporary directory, packed as harness.h describes and
// removed again.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness/harness.h"
#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/isamv3.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string out_dir;

bool fail(const char *what) {
  std::fprintf(stderr, "fuzz_make_corpus: %s: %s\n", what, isam_error_text());
  return false;
}

Bytes read_file(const std::string &path) {
  Bytes bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

bool write_seed(const char *target, const char *name, const Bytes &bytes) {
  const std::string folder = out_dir + "/" + target;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
  const std::string path = folder + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void put_text(uint8_t *to, const char *text, size_t width) {
  std::memset(to, 0, width);
  std::memcpy(to, text, std::min(std::strlen(text), width));
}

// ---- a variable-length database: a text key and a descending int16 key
// with duplicates in the index file, a byte key with duplicates in the
// pending index file, records of several lengths, one deleted (so the
// delete heap and the freed-number chain are not empty) ----

bool make_var_database(Bytes &seed) {
  static const int16_t keys[] = {0, 8, 1, 8, 2, 3 | 0x40 | 0x80, -1};
  if (isam_create_var("VAR", keys, 12, 300, 10) != 0) return fail("create VAR");
  IsamDb *db = isam_open("VAR", ISAM_MODE_STANDARD);
  if (db == nullptr) return fail("open VAR");
  auto *record = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  static const char *const names[] = {"delta", "alpha", "echo", "bravo", "charlie", "foxtrot"};
  bool ok = record != nullptr;
  for (int i = 0; ok && i < 6; ++i) {
    std::memset(record, 0, 300);
    put_text(record, names[i], 8);
    isam::put_i16(record + 8, static_cast<int16_t>(i % 3));
    const int16_t length = static_cast<int16_t>(12 + 37 * i);
    for (int j = 12; j < length; ++j) record[j] = static_cast<uint8_t>('a' + (i + j) % 26);
    ok = isam_add_var(db, record, length) == length;
  }
  put_text(record, "echo", 8);
  ok = ok && isam_find(db, record) > 0 && isam_delete(db) == 0;
  static const int16_t pending[] = {0, 3, 5 | 0x80, -1};
  ok = ok && isam_add_key(db, pending, 0, nullptr) == 0;
  isam_free_record(record);
  if (isam_close(db) != 0 || !ok) return fail("write VAR");
  seed = fuzzing::pack(
      fuzzing::kFlagChanges | fuzzing::kFlagAddKey,
      {read_file("VAR.mp"), read_file("VAR.st"), read_file("VAR.nx"), read_file("VAR.nx$")});
  return true;
}

// ---- a fixed-length database: three keys in the index file (a
// two-segment text key, an int32 key with duplicates, a descending byte
// key), one in the pending index file (int16 with duplicates), twenty
// records, two deleted ----

bool make_fixed_database(Bytes &seed) {
  static const int16_t keys[] = {0, 4, 1, 10, 2, 1 | 0x20, 4, 4, 4 | 0x80, 12, 6, 5 | 0x40, -1};
  if (isam_create_fixed("FIX", 24, keys) != 0) return fail("create FIX");
  IsamDb *db = isam_open("FIX", ISAM_MODE_STANDARD);
  if (db == nullptr) return fail("open FIX");
  auto *record = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  bool ok = record != nullptr;
  for (int i = 0; ok && i < 20; ++i) {
    std::memset(record, 0, 24);
    char text[16];
    std::snprintf(text, sizeof text, "R%03d", (i * 7) % 20);
    put_text(record, text, 4);
    isam::put_i32(record + 4, (i % 5) - 2);
    record[10] = static_cast<uint8_t>('a' + i % 3);
    record[11] = static_cast<uint8_t>('A' + i % 26);
    std::snprintf(text, sizeof text, "b%05d", i);
    std::memcpy(record + 12, text, 6);
    ok = isam_add_fixed(db, record) > 0;
  }
  for (int32_t gone : {4, 11}) ok = ok && isam_goto(db, gone, record) > 0 && isam_delete(db) == 0;
  static const int16_t pending[] = {18, 2, 3 | 0x80, -1};
  ok = ok && isam_add_key(db, pending, 0, nullptr) == 0;
  isam_free_record(record);
  if (isam_close(db) != 0 || !ok) return fail("write FIX");
  seed = fuzzing::pack(fuzzing::kFlagChanges | fuzzing::kFlagAddKey,
                       {read_file("FIX.dt"), read_file("FIX.nx"), read_file("FIX.nx$")});
  return true;
}

// ---- an index file: three slots of small order (deep trees from few
// keys): unique int32, sequence-kind duplicate text, descending record-kind
// duplicate int16 ----

// One operation of an index program (see index_file.cpp): the slot in the
// high nibble, the operation in the low one, then its bytes.
void operation(Bytes &program, uint8_t slot, uint8_t op, const Bytes &bytes = {}) {
  program.push_back(static_cast<uint8_t>(slot << 4 | op));
  program.insert(program.end(), bytes.begin(), bytes.end());
}

bool make_index_file(Bytes &plain, Bytes &with_program) {
  const int16_t saved = bt_order(0);
  bt_order(2);
  bool ok = flen_create("IX.nx", 4, 4, 0, 4) == 0;
  FlenFile *file = ok ? flen_open("IX.nx", ISAM_MODE_STANDARD) : nullptr;
  ok = file != nullptr && flen_add_index(file, 6, 1 | 0x80) == 1 &&
       flen_add_index(file, 6, 3 | 0x10 | 0x40 | 0x80) == 2;
  for (int32_t i = 0; ok && i < 60; ++i) {
    uint8_t k32[4];
    isam::put_i32(k32, (i * 37) % 101 - 50);
    ok = bt_insert(&file[0], k32, i + 1) >= 0;
    uint8_t text[6] = {};
    std::snprintf(reinterpret_cast<char *>(text), sizeof text, "k%d", i % 13);
    ok = ok && bt_insert(&file[1], text, i + 1) >= 0;
    uint8_t k16[6];
    isam::put_i32(k16, i);  // discriminator first, then the int16 value
    isam::put_i16(k16 + 4, static_cast<int16_t>(i % 7 - 3));
    ok = ok && bt_insert(&file[2], k16, i + 1) >= 0;
  }
  for (int32_t i = 0; ok && i < 60; i += 4) {
    uint8_t k32[4];
    isam::put_i32(k32, (i * 37) % 101 - 50);
    ok = bt_delete(&file[0], k32) >= 0;
  }
  if (file != nullptr && flen_close(file) != 0) ok = false;
  bt_order(saved);
  if (!ok) return fail("write IX.nx");
  const Bytes nx = read_file("IX.nx");
  plain = fuzzing::pack(0, {nx, {}});

  // Inserts that split, deletes that merge, steps and lookups on every slot.
  constexpr uint8_t kInsert = 0, kDelete = 3, kFindGe = 6, kLocate = 7, kFirst = 9, kNext = 10,
                    kLast = 11, kPrev = 12, kCheck = 14, kFlush = 15;
  Bytes program;
  for (uint8_t i = 0; i < 12; ++i) {
    operation(program, 0, kInsert, {i, static_cast<uint8_t>(100 + i), 0, 0, 0});
    operation(program, 1, kDelete, {'k', static_cast<uint8_t>('0' + i % 10), 0, 0, 0, 0});
    operation(program, 2, kInsert, {i, static_cast<uint8_t>(200 + i), 0, 0, 0, i, 0});
  }
  operation(program, 0, kFirst);
  for (int i = 0; i < 5; ++i) operation(program, 0, kNext);
  operation(program, 2, kLast);
  operation(program, 2, kPrev);
  operation(program, 1, kFindGe, {'k', '1', 0, 0, 0, 0});
  operation(program, 0, kLocate, {120, 0, 0, 0});
  operation(program, 0, kCheck);
  operation(program, 0, kFlush);
  with_program = fuzzing::pack(0, {nx, program});
  return true;
}

bool write_news_seeds(const std::string &news) {
  const Bytes mp = read_file(news + "/NEWSTEXT.mp");
  const Bytes st = read_file(news + "/NEWSTEXT.st");
  const Bytes nx = read_file(news + "/NEWSTEXT.nx");
  const Bytes options = read_file(news + "/PAGEWIRE.OPT");
  if (mp.empty() || st.empty() || nx.empty() || options.empty()) {
    std::fprintf(stderr, "fuzz_make_corpus: %s holds no mknews output\n", news.c_str());
    return false;
  }
  return write_seed("vardb", "news", fuzzing::pack(0, {mp, st, nx, {}})) &&
         write_seed("vardb", "news-read-only",
                    fuzzing::pack(fuzzing::kFlagReadOnly, {mp, st, nx, {}})) &&
         write_seed("options", "mknews", options);
}

bool write_text_seeds() {
  static const char *const dates[] = {"01/01/92", "  12/31/99 \t", "1/1/1992", "7",
                                      "13/0/-5",  "02/29/19925/x", ""};
  int n = 0;
  for (const char *text : dates) {
    const std::string name = "date-" + std::to_string(n++);
    if (!write_seed("dates", name.c_str(), Bytes(text, text + std::strlen(text)))) return false;
  }
  Bytes record(150);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  return write_seed("options", "short", Bytes(record.begin(), record.begin() + 40)) &&
         write_seed("options", "long", Bytes(200, 0xA5)) && write_seed("options", "empty", {});
}

constexpr const char *kUsage = "usage: fuzz_make_corpus [--news DIR] OUTDIR\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string absolute(const char *path) {
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

int main(int argc, char **argv) {
  std::string news_name, out_name;
  CLI::App app{"Writes the seed inputs of the fuzzer programs into OUTDIR, one folder each",
               "fuzz_make_corpus"};
  app.add_option("outdir", out_name, "Directory of the seed folders (made when missing)")
      ->required();
  app.add_option("--news", news_name, "A directory written by mknews, whose files become seeds");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", e.what());
    return usage();
  }
  const char *news = app.count("--news") != 0 ? news_name.c_str() : nullptr;
  const char *out = out_name.c_str();
  if (::mkdir(out, 0777) != 0 && errno != EEXIST) {
    std::perror(out);
    return 1;
  }
  out_dir = absolute(out);
  const std::string news_dir = news != nullptr ? absolute(news) : std::string();
  if (out_dir.empty() || (news != nullptr && news_dir.empty())) return usage();

  if (!fuzzing::enter_private_directory()) {
    std::perror("temporary directory");
    return 1;
  }
  Bytes var, fixed, index_plain, index_program;
  bool ok = make_var_database(var) && make_fixed_database(fixed) &&
            make_index_file(index_plain, index_program);
  ok = ok && write_seed("vardb", "engine", var) && write_seed("fixeddb", "engine", fixed) &&
       write_seed("btree", "three-slots", index_plain) &&
       write_seed("btree", "three-slots-program", index_program) && write_text_seeds();
  if (ok && news != nullptr) ok = write_news_seeds(news_dir);
  for (const char *name :
       {"VAR.mp", "VAR.st", "VAR.nx", "VAR.nx$", "FIX.dt", "FIX.nx", "FIX.nx$", "IX.nx"})
    plat_delete(name);
  return ok ? 0 : 1;
}
