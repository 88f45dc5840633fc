#include "tools/isamtool/shape.h"

#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "platform/platform.h"
#include "tools/isamtool/salvage.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint16_t kLargestOrder = 12;
constexpr uint16_t kFirstOrderDefault = 7;
constexpr uint16_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr uint16_t kKindBits = 0x00CF;  // comparison, descending, duplicates

bool unsigned_field(const Json &j, const char *name, uint32_t largest, uint32_t &out,
                    std::string &why) {
  if (!j.contains(name) || !j[name].is_number_unsigned() || j[name].get<uint64_t>() > largest) {
    why = std::string("\"") + name + "\" must be a number from 0 to " + std::to_string(largest);
    return false;
  }
  out = static_cast<uint32_t>(j[name].get<uint64_t>());
  return true;
}

// The store's block sizes as the record module holds a pair to them.
bool sound_blocks(const DatabaseShape &s, std::string &why) {
  if (vlen_sizes_sound(s.min_block, s.max_block, s.unit) != 1) {
    why = "block sizes " + std::to_string(s.min_block) + ".." + std::to_string(s.max_block) +
          " in units of " + std::to_string(s.unit) + " are not sizes the store can have";
    return false;
  }
  return true;
}

}  // namespace

std::vector<int16_t> DatabaseShape::key_spec() const {
  std::vector<int16_t> spec;
  for (const KeyDefinition &k : keys) {
    for (size_t i = 0; i < k.segments.size(); ++i) {
      spec.push_back(static_cast<int16_t>(k.segments[i].offset));
      spec.push_back(static_cast<int16_t>(k.segments[i].length));
      spec.push_back(static_cast<int16_t>(i == 0 ? k.kind : ISAM_KEY_CONTINUES));
    }
  }
  spec.push_back(-1);
  return spec;
}

bool shape_of(const Database &db, DatabaseShape &shape, std::string &why) {
  const Definition &def = db.definition();
  if (!db.user_header_error().empty()) {
    why = db.user_header_path() + ": " + db.user_header_error();
    return false;
  }
  if (!def.problem.empty() || def.keys.empty()) {
    why = db.user_header_path() + ": the definition block cannot be used" +
          (def.problem.empty() ? std::string() : ": " + def.problem);
    return false;
  }
  shape = DatabaseShape{};
  shape.kind = db.kind();
  shape.keys = def.keys;
  if (db.kind() == DataKind::kFixed) {
    const uint16_t stored = h16(db.fixed()->header, FLEN_H_RECORD_LENGTH);
    if (stored <= kSerialBytes) {
      why = db.data_path() + ": record_length " + std::to_string(stored) +
            " leaves no room for a record behind its serial";
      return false;
    }
    shape.record_length = static_cast<uint16_t>(stored - kSerialBytes);
  } else {
    const uint8_t *h = db.var()->header;
    shape.min_block = h16(h, VLEN_H_MIN_BLOCK);
    shape.max_block = h16(h, VLEN_H_MAX_BLOCK);
    shape.unit = h16(h, VLEN_H_UNIT);
    if (!sound_blocks(shape, why)) {
      why = db.data_path() + ": " + why;
      return false;
    }
  }
  take_orders(&db, shape);
  return true;
}

void take_orders(const Database *db, DatabaseShape &shape) {
  shape.orders.clear();
  // An order is taken from a slot only when it fits its key.
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    uint16_t order = 0;
    if (db != nullptr && k < db->indexes().size()) {
      const uint8_t *slot = db->indexes()[k].ix->header;
      const uint16_t m = h16(slot, FLEN_H_ORDER);
      if (m >= 1 && m <= kLargestOrder &&
          h16(slot, FLEN_H_KEY_LENGTH) == shape.keys[k].index_key_length()) {
        order = m;
      }
    }
    shape.orders.push_back(order);
  }
}

bool shape_of_salvage(const Salvage &found, const Database *db, DatabaseShape &shape,
                      std::string &why) {
  const Definition &def = found.definition();
  if (!found.user_header_error().empty()) {
    why = found.data_path() + ": " + found.user_header_error();
    return false;
  }
  if (!def.problem.empty() || def.keys.empty()) {
    why = found.data_path() + ": the definition block cannot be used" +
          (def.problem.empty() ? std::string() : ": " + def.problem);
    return false;
  }
  shape = DatabaseShape{};
  shape.kind = found.kind();
  shape.keys = def.keys;
  if (found.kind() == DataKind::kFixed) {
    if (found.record_length() == 0) {
      why = found.data_path() + ": the record length leaves no room for a record behind its serial";
      return false;
    }
    shape.record_length = found.record_length();
  } else {
    shape.min_block = found.min_block();
    shape.max_block = found.max_block();
    shape.unit = found.unit();
    if (!sound_blocks(shape, why)) {
      why = found.data_path() + ": " + why;
      return false;
    }
  }
  take_orders(db, shape);
  return true;
}

Json shape_to_json(const DatabaseShape &s) {
  Json d;
  if (s.kind == DataKind::kFixed) {
    d["data"] = "fixed";
    d["record_length"] = s.record_length;
  } else {
    d["data"] = "variable";
    d["min_block"] = s.min_block;
    d["max_block"] = s.max_block;
    d["unit"] = s.unit;
  }
  Json keys = Json::array();
  for (const KeyDefinition &k : s.keys) {
    Json segments = Json::array();
    for (const Segment &g : k.segments) segments.push_back({g.offset, g.length});
    keys.push_back({{"type", k.kind}, {"segments", segments}});
  }
  d["keys"] = keys;
  d["orders"] = s.orders;
  Json j;
  j["definition"] = d;
  return j;
}

bool shape_from_json(const Json &j, DatabaseShape &s, std::string &why) {
  if (!j.is_object() || !j.contains("definition") || !j["definition"].is_object()) {
    why = "the first line must be the definition: {\"definition\": {...}}";
    return false;
  }
  const Json &d = j["definition"];
  s = DatabaseShape{};
  const std::string data = d.contains("data") && d["data"].is_string() ? d["data"] : "";
  uint32_t v = 0;
  if (data == "fixed") {
    s.kind = DataKind::kFixed;
    if (!unsigned_field(d, "record_length", INT16_MAX - kSerialBytes, v, why)) return false;
    s.record_length = static_cast<uint16_t>(v);
  } else if (data == "variable") {
    s.kind = DataKind::kVariable;
    if (!unsigned_field(d, "min_block", UINT16_MAX, v, why)) return false;
    s.min_block = static_cast<uint16_t>(v);
    if (!unsigned_field(d, "max_block", UINT16_MAX, v, why)) return false;
    s.max_block = static_cast<uint16_t>(v);
    if (!unsigned_field(d, "unit", UINT16_MAX, v, why)) return false;
    s.unit = static_cast<uint16_t>(v);
    if (!sound_blocks(s, why)) return false;
  } else {
    why = "\"data\" must be \"fixed\" or \"variable\"";
    return false;
  }
  if (!d.contains("keys") || !d["keys"].is_array() || d["keys"].empty() ||
      d["keys"].size() > ISAM_MAX_KEYS) {
    why = "\"keys\" must list 1 to 10 keys";
    return false;
  }
  for (const Json &k : d["keys"]) {
    KeyDefinition key;
    if (!k.is_object() || !unsigned_field(k, "type", UINT16_MAX, v, why)) {
      why = "a key needs a \"type\": " + why;
      return false;
    }
    if ((v & ~static_cast<uint32_t>(kKindBits)) != 0) {
      why = "key type " + std::to_string(v) + " has bits other than 0x0F, 0x40 and 0x80";
      return false;
    }
    key.kind = static_cast<uint16_t>(v);
    if (!k.contains("segments") || !k["segments"].is_array() || k["segments"].empty() ||
        k["segments"].size() > BT_MAX_KEY) {
      why = "a key needs \"segments\": [[offset, length], ...]";
      return false;
    }
    for (const Json &g : k["segments"]) {
      if (!g.is_array() || g.size() != 2 || !g[0].is_number_unsigned() ||
          !g[1].is_number_unsigned() || g[0].get<uint64_t>() > INT16_MAX ||
          g[1].get<uint64_t>() > BT_MAX_KEY) {
        why =
            "a segment must be [offset, length] with an offset up to 32767 and a length up "
            "to 100";
        return false;
      }
      const Segment seg{static_cast<uint16_t>(g[0].get<uint64_t>()),
                        static_cast<uint16_t>(g[1].get<uint64_t>())};
      key.segments.push_back(seg);
      key.total += seg.length;
    }
    s.keys.push_back(key);
  }
  if (d.contains("orders")) {
    if (!d["orders"].is_array() || d["orders"].size() > s.keys.size()) {
      why = "\"orders\" must list at most one order per key";
      return false;
    }
    for (const Json &o : d["orders"]) {
      if (!o.is_number_unsigned() || o.get<uint64_t>() > kLargestOrder) {
        why = "an order must be a number from 0 to 12";
        return false;
      }
      s.orders.push_back(static_cast<uint16_t>(o.get<uint64_t>()));
    }
  }
  return true;
}

bool create_shaped(const std::string &name, const DatabaseShape &s, std::string &why) {
  const uint16_t first = !s.orders.empty() && s.orders[0] != 0 ? s.orders[0] : kFirstOrderDefault;
  bt_order(static_cast<int16_t>(first));
  const std::vector<int16_t> spec = s.key_spec();
  int16_t made = -1;
  if (s.kind == DataKind::kFixed) {
    made = isam_create_fixed(name.c_str(), static_cast<int16_t>(s.record_length), spec.data());
  } else {
    // A fixed part as long as the smallest block gives that block back, and
    // the record module's length for the largest block, less the serial the
    // store keeps in front of every record, gives back the largest.
    const int32_t largest = vlen_create_length(s.min_block, s.max_block, s.unit);
    made =
        isam_create_var(name.c_str(), spec.data(), static_cast<int16_t>(s.min_block),
                        static_cast<int16_t>(largest - kSerialBytes), static_cast<int16_t>(s.unit));
  }
  if (made < 0) {
    why = name + " cannot be created: " + engine_error();
    return false;
  }
  return true;
}

std::vector<std::string> order_differences(const std::string &name, const DatabaseShape &s) {
  std::vector<std::string> out;
  Database db;
  std::string error;
  if (!db.open(name, error)) return {error};
  for (size_t k = 0; k < s.orders.size() && k < db.indexes().size(); ++k) {
    const uint16_t got = h16(db.indexes()[k].ix->header, FLEN_H_ORDER);
    if (s.orders[k] != 0 && got != s.orders[k]) {
      out.push_back("key " + std::to_string(k) + " has order " + std::to_string(got) + " (it was " +
                    std::to_string(s.orders[k]) +
                    "; the engine chooses the order of every index but the first)");
    }
  }
  return out;
}

}  // namespace isamtool
