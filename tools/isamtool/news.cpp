// `isamtool news N`: news records decoded field by field.
//
// The layouts of the old and the new news record are drawn in
// news/record.h.
//
// The layout follows from the database's fixed part length (the record
// length of a fixed-length file, the smallest store block of a variable-
// length one), unless --layout names it. The records come in the order of
// key 0, or with --by-address in record address order.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "isam/bytes.h"
#include "news/record.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/order.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

struct News {
  std::vector<uint8_t> key, text1, title, text2, memo;
  int16_t conference = 0;
  uint8_t flag = 0;
  int32_t day = 0;
  uint16_t field100 = 0;
  bool memo_ends = false;  // a 0x1A ends the memo inside the record
};

// The record reader has already skipped records shorter than the fixed
// part, so news_decode cannot refuse one here.
News decode(const uint8_t *user, size_t length, bool new_layout) {
  NewsFields f{};
  news_decode(user, length, new_layout ? 1 : 0, &f);
  const auto bytes = [user](size_t offset, size_t n) {
    return std::vector<uint8_t>(user + offset, user + offset + n);
  };
  News n;
  n.key = bytes(NEWS_KEY_OFFSET, f.key_length);
  n.conference = f.conference;
  n.text1 = bytes(NEWS_TEXT1_OFFSET, f.text1_length);
  n.title = bytes(NEWS_TITLE_OFFSET, f.title_length);
  n.text2 = bytes(NEWS_TEXT2_OFFSET, f.text2_length);
  n.flag = f.flag;
  n.day = f.day_number;
  n.field100 = f.spare;
  n.memo = bytes(f.memo_offset, f.memo_length);
  n.memo_ends = f.memo_ends != 0;
  return n;
}

std::string cut(const std::vector<uint8_t> &text, size_t width) {
  std::string s;
  for (uint8_t c : text) {
    if (s.size() == width) break;
    s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return s;
}

std::string lat(const std::vector<uint8_t> &b) {
  return latin1(b.data(), b.size());
}

}  // namespace

int run_news(const NewsOptions &o, std::ostream &out, std::ostream &err) {
  Database db;
  if (!db.open_or_say(o.name, err)) return kExitUsage;
  // The fixed part length: exact for a fixed-length file; a store keeps it
  // as its smallest block, rounded up to the allocation unit.
  uint32_t fixed_part = 0;
  uint32_t unit = 1;
  if (db.kind() == DataKind::kFixed) {
    fixed_part = isam::get_u16(db.fixed()->header + FLEN_H_RECORD_LENGTH) - 4u;
  } else {
    fixed_part = isam::get_u16(db.var()->header + VLEN_H_MIN_BLOCK);
    unit = isam::get_u16(db.var()->header + VLEN_H_UNIT);
  }
  bool new_layout = fixed_part >= NEWS_FIXED;
  if (o.layout == "old") {
    new_layout = false;
  } else if (o.layout == "new") {
    new_layout = true;
  } else if (new_layout && fixed_part >= unit && fixed_part - unit < NEWS_OLD_FIXED) {
    err << "isamtool: the store's smallest block (" << fixed_part << ", in units of " << unit
        << ") fits both layouts; taken as new; --layout old reads the old one\n";
  }
  const size_t fixed = new_layout ? NEWS_FIXED : NEWS_OLD_FIXED;

  const Order order = record_order(db, 0, o.by_address, false, "news");
  if (!order.error.empty()) {
    err << "isamtool: " << order.error << '\n';
    return kExitUsage;
  }
  if (!order.problem.empty()) err << "isamtool: " << order.problem << '\n';
  const bool table = o.format != "json";
  // The table's first line counts the rows below it, so they are gathered
  // first.
  std::string rows;
  uint32_t shown = 0;
  RecordReader reader(db, o.by_address, err);
  Progress progress("news", order.visits.size(), Progress::Unit::kItems, Progress::beside_output());
  uint64_t visited = 0;
  for (const Visit &v : order.visits) {
    progress.step(++visited);
    Record r;
    if (!reader.read(v, fixed, "is shorter than the fixed part of a news record", r)) continue;
    ++shown;
    const size_t length = r.stored.size() - 4;
    const News n = decode(r.stored.data() + 4, length, new_layout);
    if (!table) {
      Json j;
      j["address"] = v.address;
      j["serial"] = r.serial();
      j["length"] = length;
      j["key"] = lat(n.key);
      j["conference"] = n.conference;
      j["text1"] = lat(n.text1);
      j["title"] = lat(n.title);
      j["text2"] = lat(n.text2);
      j["flag"] = n.flag;
      if (new_layout) {
        j["day_number"] = n.day;
        j["field100"] = n.field100;
      }
      j["memo"] = lat(n.memo);
      j["memo_ends"] = n.memo_ends;
      out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      continue;
    }
    char row[256];
    const std::string day = new_layout ? std::to_string(n.day) : "-";
    const std::string flag = (n.flag >= 0x20 && n.flag < 0x7F)
                                 ? std::string(1, static_cast<char>(n.flag))
                                 : std::to_string(n.flag);
    std::snprintf(row, sizeof row, "%-9s %6d  %-20s %-32s %-11s %4s %8s %5zu  %s%s\n",
                  cut(n.key, 9).c_str(), n.conference, cut(n.text1, 20).c_str(),
                  cut(n.title, 32).c_str(), cut(n.text2, 11).c_str(), flag.c_str(), day.c_str(),
                  n.memo.size(), cut(n.memo, 30).c_str(), n.memo_ends ? "" : " (no 0x1A)");
    rows += row;
  }
  progress.done();
  if (table) {
    out << db.name() << ": " << counted(shown, "record", "records");
    if (reader.skipped() != 0) out << " (" << reader.skipped() << " skipped)";
    out << ", " << (new_layout ? "new" : "old") << " layout (" << fixed << "-byte fixed part)\n";
    char head[160];
    std::snprintf(head, sizeof head, "%-9s %6s  %-20s %-32s %-11s %4s %8s %5s  %s\n", "key", "conf",
                  "text 11", "title", "text 83", "flag", "day", "memo", "memo text");
    out << head << rows;
  }
  if (reader.skipped() != 0) {
    err << "isamtool: " << counted(reader.skipped(), "record", "records") << " skipped\n";
  }
  return order.problem.empty() && reader.skipped() == 0 ? kExitSound : kExitProblems;
}

}  // namespace isamtool
