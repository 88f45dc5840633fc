/*
 * Builds old-layout records as byte vectors, stores them through the engine and reads them back. A
 * record is a fixed part of 96 bytes with the memo behind it, and isam_create_var is given the
 * same 96, so the two must change together. A failed ASSERT leaves only make_old_news; the calling
 * test runs on.
 */
#include "support/old_news.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "isam/bytes.h"
#include "isam/isamv3.h"

namespace testsupport {

const int16_t kOldNewsKey[4] = {0, 9, 1, -1};

std::vector<uint8_t> old_news_record(const OldNewsItem &item, bool ended) {
  std::vector<uint8_t> r(96, 0);
  const auto put = [&r](size_t off, const std::string &s, size_t width) {
    std::memcpy(r.data() + off, s.data(), std::min(s.size(), width));
  };
  // Each field starts where the one before ends: 9 + 2 = 11, 11 + 21 = 32, 32 + 51 = 83, 83 + 12 =
  // 95. Shorter texts keep the vector's zeros behind them.
  put(0, item.key, 9);
  isam::put_i16(r.data() + 9, item.conference);
  put(11, item.text1, 21);
  put(32, item.title, 51);
  put(83, item.text2, 12);
  r[95] = item.flag;
  // The 0x1A fills the whole tail and the memo then overwrites all but the last byte: an ended
  // 10-byte memo gives 107 bytes.
  r.resize(96 + item.memo.size() + (ended ? 1 : 0), 0x1A);
  std::copy(item.memo.begin(), item.memo.end(), r.begin() + 96);
  return r;
}

void make_old_news(const std::vector<std::vector<uint8_t>> &records, const int16_t *keys,
                   int16_t max_length, const char *name) {
  ASSERT_EQ(isam_create_var(name, keys, 96, max_length, 25), 0) << isam_error_text();
  IsamDb *db = isam_open(name, 0x4001);
  ASSERT_NE(db, nullptr) << isam_error_text();
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  for (const std::vector<uint8_t> &r : records) {
    std::memcpy(buffer, r.data(), r.size());
    EXPECT_EQ(isam_add_var(db, buffer, static_cast<int16_t>(r.size())),
              static_cast<int32_t>(r.size()))
        << isam_error_text();
  }
  isam_free_record(buffer);
  ASSERT_EQ(isam_close(db), 0);
}

std::vector<std::vector<uint8_t>> records_in_key_order(const char *name) {
  std::vector<std::vector<uint8_t>> out;
  IsamDb *db = isam_open(name, 0x0002);
  EXPECT_NE(db, nullptr) << name << ": " << isam_error_text();
  if (db == nullptr) return out;
  auto *buffer = static_cast<uint8_t *>(isam_alloc_record(db, 0));
  // The end delivers the last record once more, with the end status.
  for (int32_t got = isam_first(db, buffer); got > 0; got = isam_next(db, buffer)) {
    // The status counts only once a record is held, so whatever isam_first delivers is kept.
    if (!out.empty() && isam_status(db) == ISAM_AT_END) break;
    out.emplace_back(buffer, buffer + got);
  }
  EXPECT_EQ(static_cast<int32_t>(out.size()), isam_record_count(db)) << name;
  isam_free_record(buffer);
  isam_close(db);
  return out;
}

}  // namespace testsupport
