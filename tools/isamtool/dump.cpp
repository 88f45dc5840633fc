// `isamtool dump N`: the records in key order with their addresses and
// serials, as text, as a hex listing, or as JSON lines: the definition,
// then one object per record, its bytes as hex (or as text whose code
// points are the bytes).
#include <nlohmann/json.hpp>
#include <string>

#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/loadfile.h"
#include "tools/isamtool/order.h"
#include "tools/isamtool/progress.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

std::string dump_json(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int run_dump(const DumpOptions &o, std::ostream &out, std::ostream &err) {
  Database db;
  if (!db.open_or_say(o.name, err)) return kExitUsage;
  const Order order = record_order(db, o.key, o.by_address, o.reverse, "dump");
  if (!order.error.empty()) {
    err << "isamtool: " << order.error << '\n';
    return kExitUsage;
  }
  if (!order.problem.empty()) err << "isamtool: " << order.problem << '\n';
  const bool as_text = o.bytes == "text";
  // The definition first, so that `isamtool load` can make the database.
  if (o.format == "json") out << definition_line(db) << '\n';
  RecordReader reader(db, o.by_address, err);
  Progress progress("dump", order.visits.size(), Progress::Unit::kItems, Progress::beside_output());
  uint64_t visited = 0;
  for (const Visit &v : order.visits) {
    progress.step(++visited);
    Record r;
    if (!reader.read(v, 0, "", r)) continue;
    const uint8_t *user = r.stored.data() + ISAM_SERIAL_SIZE;
    const size_t length = r.stored.size() - ISAM_SERIAL_SIZE;
    if (o.format == "json") {
      Json j;
      j["address"] = v.address;
      j["serial"] = r.serial();
      j["length"] = length;
      if (!o.by_address) j["key"] = as_text ? latin1(v.key.data(), v.key.size()) : hex(v.key);
      if (as_text) {
        j["text"] = latin1(user, length);
      } else {
        j["hex"] = hex(user, length);
      }
      out << dump_json(j) << '\n';
      continue;
    }
    out << "record " << v.address << " serial " << r.serial() << " length " << length;
    if (!o.by_address) out << " key \"" << escaped(v.key) << '"';
    if (o.format == "hex") {
      out << '\n' << hex_listing(user, length, "  ");
    } else {
      out << ": \"" << escaped(user, length) << "\"\n";
    }
  }
  if (reader.skipped() != 0) {
    err << "isamtool: " << counted(reader.skipped(), "record", "records") << " skipped\n";
  }
  const std::string shortfall = order_shortfall(db, order, o.key, o.by_address, "dump");
  if (!shortfall.empty()) err << "isamtool: " << shortfall << '\n';
  return order.problem.empty() && reader.skipped() == 0 && shortfall.empty() ? kExitSound
                                                                             : kExitProblems;
}

}  // namespace isamtool
