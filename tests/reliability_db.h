// Looking at a database as a later run would find it: the status words on
// disk, an open whose every index is checked against the records, and the
// records read through the record files alone when the database will not
// open as a whole.
#ifndef TESTS_RELIABILITY_DB_H
#define TESTS_RELIABILITY_DB_H

#include <cstdint>
#include <string>
#include <vector>

namespace rel {

using Bytes = std::vector<uint8_t>;

// A stored record: its address, its serial and its user bytes.
struct StoredRecord {
  int32_t address = 0;
  uint32_t serial = 0;
  Bytes user;
};

// The file of name (matched without regard to case) as it lies on disk in
// the current directory, or "" when there is none.
std::string file_on_disk(const std::string &name);

// The status word of a map file (N".mp") or a paged file (N".dt", N".nx"):
// 42 clean, 38 changed; -1 when the file is missing or too short.
int disk_status(const std::string &path);

// How check_database's answer begins when N does not open at all.
inline constexpr const char *kDoesNotOpen = "the database does not open";

// Opens N read-only and checks it as a whole: every index passes bt_check,
// holds exactly one entry per live record, leads from each record's key to
// that record, and lists the records in the order of its key. records gets
// the records in the order of key 0. Returns "" or what is wrong.
std::string check_database(const std::string &name, std::vector<StoredRecord> &records);

// Every live record of the data file of N, by record number, through the
// record file module alone (a map and store pair, or a .dt file), whatever
// the status words say. Returns "" or what went wrong.
std::string read_data_file(const std::string &name, std::vector<StoredRecord> &records);

// "" when the two lists hold the same user records (in the given order), else
// the first difference.
std::string compare_records(const std::vector<Bytes> &expected,
                            const std::vector<StoredRecord> &found);

}  // namespace rel

#endif
