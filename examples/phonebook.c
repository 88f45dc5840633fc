/* phonebook: a small C program over the installed storage engine, from a
 * new database to one checked after it was reopened.
 *
 * Creates a fixed-length database PHONES in the current directory with two
 * keys (the name, unique and without regard to case; the area code, int16
 * with duplicates), adds a few entries, looks one up, lists them in the
 * order of each key, pages through them two at a time, deletes one, closes
 * the database, opens it again and finds a record, closes it and checks the
 * closed database in full, and removes it. Prints what it finds and exits 0
 * when every step did what it should. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "isam/repair.h"

/* User record: name (20 bytes, zero-terminated) at 0, area code (int16,
 * little-endian) at 20, number (10 bytes) at 22. */
#define RECORD_LENGTH 32

static const int16_t kKeys[] = {0, 20, 1, 20, 2, 0x80 | 3, -1};

static const struct {
  const char *name;
  int16_t area;
  const char *number;
} kEntries[] = {
    {"Miller", 212, "5550101"},
    {"okafor", 415, "5550102"},
    {"Tanaka", 212, "5550103"},
    {"Avery", 617, "5550104"},
};

static void fill(uint8_t *record, const char *name, int16_t area, const char *number) {
  memset(record, 0, RECORD_LENGTH);
  strncpy((char *)record, name, 19);
  record[20] = (uint8_t)(area & 0xFF);
  record[21] = (uint8_t)((area >> 8) & 0xFF);
  strncpy((char *)record + 22, number, 9);
}

static int16_t area_of(const uint8_t *record) {
  return (int16_t)(record[20] | (record[21] << 8));
}

/* Prints a finding of the check: the module whose rule it breaks, the file,
 * the offset and the sentence. */
static void show_finding(void *context, const RepairFinding *f) {
  (void)context;
  printf("  %s %d: %s @%lld: %s\n", repair_module_name(f->module), f->code, f->file,
         (long long)f->offset, f->text);
}

/* The whole check of database name; 0 when it is sound. */
static int check(const char *name) {
  char why[512] = "";
  RepairCheckOptions options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.max_findings = 20;
  options.on_finding = show_finding;
  options.message = why;
  options.message_size = sizeof why;
  RepairSummary summary;
  memset(&summary, 0, sizeof summary);
  summary.size = sizeof summary;
  switch (repair_check(name, &options, &summary)) {
    case REPAIR_SOUND:
      printf("check %s: sound\n", name);
      return 0;
    case REPAIR_UNCLEAN:
      printf("check %s: not closed cleanly, otherwise sound\n", name);
      return 1;
    case REPAIR_DAMAGED:
      printf("check %s: %u problems\n", name, (unsigned)summary.findings);
      return 1;
    default:
      printf("check %s: cannot be opened: %s\n", name, why);
      return 1;
  }
}

static int fail(const char *what) {
  printf("phonebook: %s failed: %s\n", what, isam_error_text());
  return 1;
}

/* Prints every record in the order of key k; returns how many there were. */
static int list(IsamDb *db, uint8_t *record, int16_t k) {
  int count = 0;
  if (isam_select_key(db, k) < 0) return -1;
  printf("by key %d:", k);
  for (int32_t got = isam_first(db, record); got > 0; got = isam_next(db, record)) {
    /* At the end the last record comes once more, with the end status. */
    if (count > 0 && isam_status(db) == ISAM_AT_END) break;
    printf(" %s(%d)", (const char *)record, area_of(record));
    ++count;
  }
  printf("\n");
  return count;
}

/* Two entries of key 0 at a time, by browse pages: the caller sets the
 * direction and where to start; each fetch goes on after the last. */
static int page_through(IsamDb *db) {
  IsamPage *page = isam_alloc_page(2);
  if (page == NULL || isam_select_key(db, 0) < 0) return -1;
  page->scan_direction = 1;
  page->resume_address = 0;
  int total = 0;
  for (int16_t filled; (filled = isam_fetch_page(db, page)) > 0; total += filled) {
    printf("page:");
    for (int16_t i = 0; i < filled; ++i)
      printf(" %.*s@%d", page->key_size, (const char *)page->keys[i], (int)page->addresses[i]);
    printf("\n");
  }
  isam_free_page(page);
  return total;
}

int main(void) {
  isam_remove("PHONES");
  if (isam_create_fixed("PHONES", RECORD_LENGTH, kKeys) != 0) return fail("create");
  IsamDb *db = isam_open("PHONES", ISAM_MODE_STANDARD);
  if (db == NULL) return fail("open");
  uint8_t *record = isam_alloc_record(db, 0);
  if (record == NULL) return fail("allocate");

  for (size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    fill(record, kEntries[i].name, kEntries[i].area, kEntries[i].number);
    if (isam_add_fixed(db, record) != RECORD_LENGTH) return fail("add");
  }
  /* A second Miller is refused: the name key is unique. */
  fill(record, "MILLER", 999, "0");
  if (isam_add_fixed(db, record) != 0) return fail("refusing a duplicate name");

  fill(record, "OKAFOR", 0, "");
  if (isam_find(db, record) <= 0) return fail("find");
  printf("found %s: area %d, number %s\n", (const char *)record, area_of(record),
         (const char *)record + 22);

  if (list(db, record, 0) != 4 || list(db, record, 1) != 4) return fail("listing");

  fill(record, "tanaka", 0, "");
  if (isam_select_key(db, 0) < 0 || isam_find(db, record) <= 0 || isam_delete(db) != 0)
    return fail("delete");
  printf("records after deleting Tanaka: %d\n", isam_record_count(db));
  if (isam_record_count(db) != 3 || list(db, record, 0) != 3) return fail("counting");
  if (page_through(db) != 3) return fail("paging");

  /* Closing writes everything back; the database opens again as it was. */
  if (isam_close(db) != 0) return fail("close");
  db = isam_open("PHONES", ISAM_MODE_STANDARD);
  if (db == NULL) return fail("reopen");
  fill(record, "avery", 0, "");
  if (isam_find(db, record) <= 0 || area_of(record) != 617) return fail("find after reopening");
  isam_free_record(record);
  if (isam_close(db) != 0) return fail("close");
  if (check("PHONES") != 0) return 1;
  isam_remove("PHONES");
  printf("phonebook: done\n");
  return 0;
}
