/*
 * Reads an ISAM database back from disk and reports the first inconsistency as text, with an empty
 * string for none. The full check opens the database read-only, has the structure of its indexes
 * tested, then walks them one at a time through the handle's selected key and current position,
 * using the records found through key 0 as the reference for the other keys. A second path goes to
 * the record files directly and needs no index. Both paths yield StoredRecord lists, which can be
 * compared with the expected user bytes.
 */
#include "reliability_db.h"

#include <cstring>
#include <map>
#include <set>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/isamv3.h"
#include "platform/platform.h"

namespace rel {

namespace {

std::string engine_error() {
  return std::string(isam_error_text());
}

// Key k of a stored record as its index holds it: the serial in front for
// an index with duplicates, then the segments one after another.
Bytes index_key(const IsamDb *db, int16_t k, const StoredRecord &r) {
  Bytes key;
  const uint16_t kind = isam::get_u16(db->index_slots[k]->header + FLEN_H_KIND);
  if (kind & ISAM_KEY_SERIAL_FIRST) {
    key.resize(4);
    isam::put_u32(key.data(), r.serial);
  }
  // The key table is a run of offset and length pairs ended by an offset of -1, so {0, 8, -1}
  // copies bytes 0 to 7.
  for (const int16_t *s = db->key_table[k]; s[0] != -1; s += 2) {
    for (int16_t i = 0; i < s[1]; ++i) {
      const size_t at = static_cast<size_t>(s[0] + i);
      // A variable-length record may end inside a segment; the absent bytes count as zero, so the
      // key keeps its full width.
      key.push_back(at < r.user.size() ? r.user[at] : 0);
    }
  }
  return key;
}

// The order of two keys of index k by their user part, as the index sorts.
int compare_in_index(const IsamDb *db, int16_t k, const Bytes &a, const Bytes &b) {
  BtIndex *ix = db->index_slots[k];
  const int16_t offset = ix->user_offset;
  // The compared length is counted from the start of the key, so the offset comes off it: 12 with
  // an offset of 4 compares 8 bytes.
  const auto length = static_cast<int16_t>(ix->compared_length - offset);
  const auto kind = static_cast<int16_t>(isam::get_u16(ix->header + FLEN_H_KIND));
  const int16_t direction = isam::get_i16(ix->header + FLEN_H_DIRECTION) < 0 ? -1 : 1;
  // For a descending index the sign is flipped, so a positive result means wrong order in either
  // direction.
  return direction * bt_compare_values(length, kind, a.data() + offset, b.data() + offset);
}

// Walks index k from its first entry to its end, reading each record.
std::string walk_index(IsamDb *db, int16_t k, uint8_t *buffer, std::vector<StoredRecord> &out) {
  // The selection is state in db: the first, next and position calls below all work on the key
  // chosen here.
  if (isam_select_key(db, k) < 0) return "cannot select key " + std::to_string(k);
  const int32_t count = isam_record_count(db);
  std::set<int32_t> seen;
  int32_t got = isam_first(db, buffer);
  while (got != 0) {
    if (got < 0) return "reading in key " + std::to_string(k) + " order failed: " + engine_error();
    // The end can show in the status while got is still nonzero, so it is tested before the record
    // is stored. The first record is exempt and is kept whatever the status says.
    if (!out.empty() && isam_status(db) == ISAM_AT_END) break;
    StoredRecord r;
    r.address = isam_position(db);
    // The serial lies in the four bytes before the user data, so buffer must come from
    // isam_alloc_record.
    r.serial = isam::get_u32(buffer - 4);
    r.user.assign(buffer, buffer + got);
    // Meeting an address again also stops a walk that would otherwise circle through damaged
    // links.
    if (!seen.insert(r.address).second) {
      return "key " + std::to_string(k) + " reaches record " + std::to_string(r.address) + " twice";
    }
    if (static_cast<int32_t>(seen.size()) > count) break;
    out.push_back(std::move(r));
    got = isam_next(db, buffer);
  }
  if (static_cast<int32_t>(out.size()) != count) {
    return "key " + std::to_string(k) + " reaches " + std::to_string(out.size()) +
           " records, the data file holds " + std::to_string(count);
  }
  for (size_t i = 1; i < out.size(); ++i) {
    // Only a positive result is an error; neighbours with equal user keys pass, as an index with
    // duplicates needs.
    if (compare_in_index(db, k, index_key(db, k, out[i - 1]), index_key(db, k, out[i])) > 0) {
      return "key " + std::to_string(k) + " lists record " + std::to_string(out[i].address) +
             " out of order";
    }
  }
  return "";
}

}  // namespace

std::string file_on_disk(const std::string &name) {
  char resolved[512];
  if (plat_resolve(name.c_str(), resolved, sizeof resolved) != 1) return "";
  return resolved;
}

int disk_status(const std::string &path) {
  const std::string found = file_on_disk(path);
  if (found.empty()) return -1;
  FILE *f = std::fopen(found.c_str(), "rb");
  if (f == nullptr) return -1;
  uint8_t header[64] = {};
  const size_t got = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  const bool map = path.size() > 3 && (path.compare(path.size() - 3, 3, ".mp") == 0 ||
                                       path.compare(path.size() - 3, 3, ".MP") == 0);
  const size_t at = map ? VLEN_H_STATUS : FLEN_H_STATUS;
  // A file shorter than the 64 bytes asked for is accepted as long as both bytes of the status
  // word were read.
  if (got < at + 2) return -1;
  return isam::get_u16(header + at);
}

std::string check_database(const std::string &name, std::vector<StoredRecord> &records) {
  records.clear();
  IsamDb *db = isam_open(name.c_str(), FLEN_MODE_READ_ONLY);
  if (db == nullptr) return std::string(kDoesNotOpen) + ": " + engine_error();
  std::string problem;
  // Later steps run only while problem is empty, so the first finding is the one returned, yet the
  // buffer and the database are still released.
  for (int16_t k = 0; k < db->key_total && problem.empty(); ++k) {
    char message[256] = {};
    if (bt_check(db->index_slots[k], message, sizeof message) != 0) {
      problem = "key " + std::to_string(k) + " index unsound: " + message;
    }
  }
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  std::vector<StoredRecord> first;
  if (problem.empty()) problem = walk_index(db, 0, buffer, first);
  std::map<int32_t, const StoredRecord *> by_address;
  // The map points into first, so that vector must not grow or be moved before the last lookup.
  for (const StoredRecord &r : first) by_address[r.address] = &r;
  for (int16_t k = 1; k < db->key_total && problem.empty(); ++k) {
    std::vector<StoredRecord> other;
    problem = walk_index(db, k, buffer, other);
    for (const StoredRecord &r : other) {
      if (!problem.empty()) break;
      auto it = by_address.find(r.address);
      // The walk has already required distinct addresses and the full count, so finding each one
      // under key 0 proves both keys reach the same set.
      if (it == by_address.end() || it->second->user != r.user) {
        problem = "key " + std::to_string(k) + " reaches a record key 0 does not";
      }
    }
  }
  // Each record's own key value leads to it in every index.
  for (const StoredRecord &r : first) {
    for (int16_t k = 0; k < db->key_total && problem.empty(); ++k) {
      const Bytes key = index_key(db, k, r);
      const int32_t found = bt_find(db->index_slots[k], key.data());
      if (found != r.address) {
        problem = "key " + std::to_string(k) + " of record " + std::to_string(r.address) +
                  " leads to " + std::to_string(found);
      }
    }
  }
  isam_free_record(buffer);
  // The close stands first in the condition so that it runs even after an earlier problem, which
  // its own failure does not replace.
  if (isam_close(db) != 0 && problem.empty()) problem = "close failed: " + engine_error();
  if (problem.empty()) records = std::move(first);
  return problem;
}

std::string read_data_file(const std::string &name, std::vector<StoredRecord> &records) {
  records.clear();
  const std::string dt = name + ".dt";
  if (!file_on_disk(dt).empty()) {
    FlenFile *f = flen_open(dt.c_str(), FLEN_MODE_READ_ONLY);
    if (f == nullptr) return "the data file does not open: " + engine_error();
    const uint16_t length = isam::get_u16(f->header + FLEN_H_RECORD_LENGTH);
    const uint16_t user_header = isam::get_u16(f->header + FLEN_H_USER_HEADER_SIZE);
    const uint32_t end = isam::get_u32(f->header + FLEN_H_END_OFFSET);
    const uint32_t first = FLEN_SLOT_SIZE + user_header;
    // Units start at first: with first 1000, end 1480 and length 48 there are 10. The guards avoid
    // a division by zero and an unsigned wrap when end lies before first.
    const int32_t units =
        length == 0 || end < first ? 0 : static_cast<int32_t>((end - first) / length);
    Bytes unit(length);
    std::string problem;
    for (int32_t n = 1; n <= units && problem.empty(); ++n) {
      if (flen_read(f, n, unit.data()) != length) {
        problem = "record " + std::to_string(n) + " unreadable: " + engine_error();
        break;
      }
      // Deleted units are skipped but still use up their number, so the addresses returned can
      // have gaps.
      if (std::memcmp(unit.data(), isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) continue;
      StoredRecord r;
      r.address = n;
      r.serial = isam::get_u32(unit.data());
      r.user.assign(unit.begin() + 4, unit.end());
      records.push_back(std::move(r));
    }
    flen_close(f);
    return problem;
  }
  VlenFile *f = vlen_open(name.c_str(), VLEN_MODE_READ_ONLY);
  if (f == nullptr) return "the map and store do not open: " + engine_error();
  const uint32_t highest = isam::get_u32(f->header + VLEN_H_HIGHEST);
  Bytes data(0x10000);
  std::string problem;
  for (uint32_t n = 1; n <= highest && problem.empty(); ++n) {
    const int32_t got = vlen_read(f, static_cast<int32_t>(n), data.data(), 0);
    if (got < 0) {
      problem = "record " + std::to_string(n) + " unreadable: " + engine_error();
      break;
    }
    if (got == 0) continue;
    // With fewer than four bytes there is no whole serial, and the range copied below would run
    // backwards.
    if (got < 4) {
      problem = "record " + std::to_string(n) + " shorter than its serial";
      break;
    }
    StoredRecord r;
    r.address = static_cast<int32_t>(n);
    r.serial = isam::get_u32(data.data());
    r.user.assign(data.begin() + 4, data.begin() + got);
    records.push_back(std::move(r));
  }
  vlen_close(f);
  return problem;
}

std::string compare_records(const std::vector<Bytes> &expected,
                            const std::vector<StoredRecord> &found) {
  // Equal sizes are needed before the loop, which uses one index for both lists.
  if (expected.size() != found.size()) {
    return "expected " + std::to_string(expected.size()) + " records, found " +
           std::to_string(found.size());
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    // Serials and addresses are not compared, and the number reported is the place in the list,
    // counted from 1.
    if (expected[i] != found[i].user) return "record " + std::to_string(i + 1) + " differs";
  }
  return "";
}

}  // namespace rel
