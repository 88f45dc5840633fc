// Whole-database checks for the browse page and added-key tests: every index
// passes the B-tree's structural checker, and holds exactly one entry per
// live record of the data file, carrying the key built from that record (its
// serial first where the index allows duplicates), in strictly ascending
// index order. Records are read straight from the data file, not through the
// layer under test. Index positions are saved and put back.
#ifndef TESTS_ISAM_ADDKEY_CHECKS_H
#define TESTS_ISAM_ADDKEY_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/bytes.h"
#include "isam/isamv3.h"

namespace addkeytest {

// Stored records by address: serial and user bytes.
inline std::map<int32_t, std::vector<uint8_t>> live_records(IsamDb *db) {
  std::map<int32_t, std::vector<uint8_t>> out;
  if (db->fixed_file != nullptr) {
    const uint8_t *h = db->fixed_file->header;
    uint32_t highest = isam::get_u32(h + FLEN_H_IN_USE) + isam::get_u32(h + FLEN_H_FREE_COUNT);
    for (uint32_t a = 1; a <= highest; ++a) {
      std::vector<uint8_t> image(static_cast<size_t>(db->image_length));
      if (flen_read(db->fixed_file, static_cast<int32_t>(a), image.data()) != db->image_length) {
        ADD_FAILURE() << "record " << a << " unreadable";
        continue;
      }
      if (std::memcmp(image.data(), isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) continue;
      out[static_cast<int32_t>(a)] = image;
    }
    return out;
  }
  uint32_t highest = isam::get_u32(db->var_file->header + VLEN_H_HIGHEST);
  for (uint32_t a = 1; a <= highest; ++a) {
    int32_t stored = vlen_read(db->var_file, static_cast<int32_t>(a), nullptr, 0);
    if (stored <= 0) continue;
    std::vector<uint8_t> image(static_cast<size_t>(stored - 2));
    if (vlen_read(db->var_file, static_cast<int32_t>(a), image.data(), 0) != stored - 2) {
      ADD_FAILURE() << "record " << a << " unreadable";
      continue;
    }
    out[static_cast<int32_t>(a)] = image;
  }
  return out;
}

inline uint16_t slot_key_length(const BtIndex *ix) {
  return isam::get_u16(ix->header + FLEN_H_KEY_LENGTH);
}

// The stored key of key k for a record image, as the layer builds it.
inline std::vector<uint8_t> expected_key(IsamDb *db, int k, std::vector<uint8_t> image) {
  std::vector<uint8_t> key;
  if (isam::get_u16(db->index_slots[k]->header + FLEN_H_KIND) & ISAM_KEY_SERIAL_FIRST) {
    key.assign(image.begin(), image.begin() + 4);
  }
  for (const int16_t *s = db->key_table[k]; s[0] != -1; s += 2) {
    size_t end = 4 + static_cast<size_t>(s[0]) + static_cast<size_t>(s[1]);
    if (image.size() < end) image.resize(end, 0);  // a short record reads as zeros
    key.insert(key.end(), image.begin() + 4 + s[0], image.begin() + static_cast<long>(end));
  }
  // An integer index keeps only as many bytes as its integer.
  if (key.size() > slot_key_length(db->index_slots[k]))
    key.resize(slot_key_length(db->index_slots[k]));
  return key;
}

// Entries of index k in index order: (address, stored key).
inline std::vector<std::pair<int32_t, std::vector<uint8_t>>> index_entries(BtIndex *ix,
                                                                           size_t limit) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
  uint8_t found[BT_MAX_KEY];
  int32_t a = bt_first(ix, found);
  size_t length = slot_key_length(ix);
  while (a > 0 && out.size() <= limit) {
    out.emplace_back(a, std::vector<uint8_t>(ix->current_key, ix->current_key + length));
    int32_t next = bt_next(ix, found);
    if (next == a || next <= 0) break;
    a = next;
  }
  return out;
}

inline ::testing::AssertionResult index_sound(IsamDb *db, int k,
                                              const std::map<int32_t, std::vector<uint8_t>> &live) {
  BtIndex *ix = db->index_slots[k];
  if (ix == nullptr) return ::testing::AssertionFailure() << "key " << k << " has no index";
  char message[256] = "";
  if (bt_check(ix, message, sizeof message) != 0) {
    return ::testing::AssertionFailure() << "key " << k << ": " << message;
  }
  if (flen_record_count(ix) != live.size()) {
    return ::testing::AssertionFailure() << "key " << k << " counts " << flen_record_count(ix)
                                         << " entries for " << live.size() << " records";
  }
  BtPosition saved;
  bt_save_position(ix, &saved);
  auto entries = index_entries(ix, live.size());
  bt_restore_position(ix, &saved);
  if (entries.size() != live.size()) {
    return ::testing::AssertionFailure() << "key " << k << " walks " << entries.size()
                                         << " entries for " << live.size() << " records";
  }
  std::set<int32_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto &[address, key] = entries[i];
    auto record = live.find(address);
    if (record == live.end()) {
      return ::testing::AssertionFailure()
             << "key " << k << " leads to record " << address << ", which is not live";
    }
    if (!seen.insert(address).second) {
      return ::testing::AssertionFailure()
             << "key " << k << " holds record " << address << " twice";
    }
    if (key != expected_key(db, k, record->second)) {
      return ::testing::AssertionFailure()
             << "key " << k << ": the entry of record " << address << " does not carry its key";
    }
    if (i > 0) {
      std::vector<uint8_t> before = entries[i - 1].second;
      if (bt_compare_keys(ix, before.data(), key.data()) >= 0) {
        return ::testing::AssertionFailure() << "key " << k << " out of order at entry " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Every index of the database is sound and agrees with the data file.
inline ::testing::AssertionResult database_sound(IsamDb *db) {
  if (db == nullptr) return ::testing::AssertionFailure() << "no database";
  auto live = live_records(db);
  if (static_cast<int32_t>(live.size()) != isam_record_count(db)) {
    return ::testing::AssertionFailure()
           << live.size() << " live records read, " << isam_record_count(db) << " counted";
  }
  for (int k = 0; k < db->key_total; ++k) {
    ::testing::AssertionResult r = index_sound(db, k, live);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace addkeytest

#endif
