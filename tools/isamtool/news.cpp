// `isamtool news N`: news records decoded field by field, as a table, as
// JSON lines or as CSV (RFC 4180: a header row, CR LF row ends, fields with
// a comma, a quote or a line end in quotes).
//
// The layouts of the old and the new news record are drawn in
// news/record.h; the texts are read in the code page given (437 unless
// --encoding names another, or raw), the memo without its 0x1A and with LF
// for CR LF (tools/isamtool/news_item.h).
//
// The layout follows from the database's fixed part length (the record
// length of a fixed-length file, the smallest store block of a variable-
// length one), unless --layout names it. The records come in the order of
// key 0, or with --by-address in record address order.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/isamtool/codepage.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/news_item.h"
#include "tools/isamtool/order.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

// The first `width` characters of a text, each control character as a dot,
// padded with spaces to `width` when `pad`. Raw text is taken byte by byte
// (every byte outside printable ASCII a dot); decoded text is UTF-8.
std::string cut(const std::string &text, size_t width, bool raw, bool pad = false) {
  std::string s;
  size_t shown = 0;
  for (size_t i = 0; i < text.size() && shown < width;) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t n = 1;
    if (!raw && c >= 0xC0) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) n = text.size() - i;
    const bool plain = raw ? (c >= 0x20 && c < 0x7F) : (c >= 0x20 && c != 0x7F);
    s += plain ? text.substr(i, n) : std::string(".");
    i += n;
    ++shown;
  }
  if (pad) s.append(width - shown, ' ');
  return s;
}

// A JSON string for a decoded text; raw bytes as the code points of the
// same values, so that they come back exactly.
std::string json_text(const std::string &text, bool raw) {
  return raw ? latin1(reinterpret_cast<const uint8_t *>(text.data()), text.size()) : text;
}

std::string csv_field(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + '"';
}

constexpr const char *kCsvHeader =
    "address,serial,length,key,conference,text1,title,text2,flag,day_number,day_date,field100,"
    "memo,memo_ends\r\n";

}  // namespace

int run_news(const NewsOptions &o, std::ostream &out, std::ostream &err) {
  TextDecoder decoder;
  std::string bad_encoding;
  if (!TextDecoder::make(o.encoding, decoder, bad_encoding)) {
    err << "isamtool: " << bad_encoding << '\n';
    return kExitUsage;
  }
  Database db;
  if (!db.open_or_say(o.name, err)) return kExitUsage;
  const NewsLayout layout = news_layout(db.fixed(), db.var(), o.layout);
  if (!layout.note.empty()) err << "isamtool: " << layout.note << '\n';
  const bool new_layout = layout.new_layout;
  const size_t fixed = layout.fixed;
  const bool raw = decoder.raw();

  const Order order = record_order(db, 0, o.by_address, false, "news");
  if (!order.error.empty()) {
    err << "isamtool: " << order.error << '\n';
    return kExitUsage;
  }
  if (!order.problem.empty()) err << "isamtool: " << order.problem << '\n';
  const bool table = o.format == "table";
  const bool csv = o.format == "csv";
  if (csv) out << kCsvHeader;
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
    const size_t length = r.stored.size() - ISAM_SERIAL_SIZE;
    const NewsItemText n =
        news_item_text(r.stored.data() + ISAM_SERIAL_SIZE, length, new_layout, decoder);
    if (csv) {
      const auto number = [](auto value) { return std::to_string(value); };
      out << v.address << ',' << r.serial() << ',' << length << ',' << csv_field(n.key) << ','
          << n.conference << ',' << csv_field(n.text1) << ',' << csv_field(n.title) << ','
          << csv_field(n.text2) << ',' << number(n.flag) << ','
          << (new_layout ? number(n.day_number) : "") << ',' << n.day_date << ','
          << (new_layout ? number(n.field100) : "") << ',' << csv_field(n.memo) << ','
          << (n.memo_ends ? 1 : 0) << "\r\n";
      continue;
    }
    if (!table) {
      Json j;
      j["address"] = v.address;
      j["serial"] = r.serial();
      j["length"] = length;
      j["key"] = json_text(n.key, raw);
      j["conference"] = n.conference;
      j["text1"] = json_text(n.text1, raw);
      j["title"] = json_text(n.title, raw);
      j["text2"] = json_text(n.text2, raw);
      j["flag"] = n.flag;
      if (new_layout) {
        j["day_number"] = n.day_number;
        // null when the number stands for no date in years 1..9999
        j["day_date"] = n.day_date.empty() ? Json(nullptr) : Json(n.day_date);
        j["field100"] = n.field100;
      }
      j["memo"] = json_text(n.memo, raw);
      j["memo_ends"] = n.memo_ends;
      out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      continue;
    }
    char row[96];
    const std::string day = new_layout ? std::to_string(n.day_number) : "-";
    const std::string flag = (n.flag >= 0x20 && n.flag < 0x7F)
                                 ? std::string(1, static_cast<char>(n.flag))
                                 : std::to_string(n.flag);
    std::snprintf(row, sizeof row, " %6d  ", n.conference);
    rows += cut(n.key, 9, raw, true) + row + cut(n.text1, 20, raw, true) + ' ' +
            cut(n.title, 32, raw, true) + ' ' + cut(n.text2, 11, raw, true);
    std::snprintf(row, sizeof row, " %4s %8s %5zu  ", flag.c_str(), day.c_str(), n.memo_bytes);
    rows += row + cut(n.memo, 30, raw) + (n.memo_ends ? "" : " (no 0x1A)") + '\n';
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
  const std::string shortfall = order_shortfall(db, order, 0, o.by_address, "news");
  if (!shortfall.empty()) err << "isamtool: " << shortfall << '\n';
  return order.problem.empty() && reader.skipped() == 0 && shortfall.empty() ? kExitSound
                                                                             : kExitProblems;
}

}  // namespace isamtool
