/*
 * Turns the JSON definition of a database into a RepairShape, or refuses it with a sentence that
 * says what is wrong. The reader goes through the data kind and its sizes, then the keys with
 * their segments, then the optional orders, and stops at the first fault. Each number is checked
 * in 64 bits before it is narrowed into the shape's 16-bit fields. Block sizes are judged by the
 * engine's own check; the other limits are tested here.
 */
#include "tools/isamtool/shape.h"

#include "isam/btreev33.h"
#include "isam/isamv3.h"

namespace isamtool {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint16_t kLargestOrder = BT_MAX_ORDER;
constexpr uint16_t kSerialBytes = ISAM_SERIAL_SIZE;
// Type 65 (0x41) fits the mask; type 16 (0x10) has a bit outside it and is refused.
constexpr uint16_t kKindBits = 0x00CF;  // comparison, descending, duplicates

// The store's block sizes as the engine holds a store to them, asked before
// the keys are read: the engine's check of a make is given one plain key in
// their place, so that only the sizes can fail it.
bool sound_blocks(const RepairShape &s, std::string &why) {
  RepairShape sizes = s;
  sizes.key_count = 1;
  sizes.order_count = 0;
  sizes.keys[0] = RepairKey{};
  sizes.keys[0].kind = 1;
  sizes.keys[0].segment_count = 1;
  // One segment at offset 0 with length 1, the offset being zero from the reset above.
  sizes.keys[0].segments[0][1] = 1;
  char message[256];
  if (repair_shape_check(&sizes, message, sizeof message) == 0) return true;
  why = message;
  return false;
}

// Refuses a missing field, a negative number, a fraction or a string alike, and sets out only on
// success.
bool unsigned_field(const Json &j, const char *name, uint32_t largest, uint32_t &out,
                    std::string &why) {
  if (!j.contains(name) || !j[name].is_number_unsigned() || j[name].get<uint64_t>() > largest) {
    why = std::string("\"") + name + "\" must be a number from 0 to " + std::to_string(largest);
    return false;
  }
  out = static_cast<uint32_t>(j[name].get<uint64_t>());
  return true;
}

}  // namespace

RepairShape empty_shape() {
  RepairShape s{};
  s.size = sizeof s;
  return s;
}

// When the definition object itself is missing, the shape is left as it was; after any later
// refusal it holds the part read so far, so use it only on true.
bool shape_from_json(const Json &j, RepairShape &s, std::string &why) {
  if (!j.is_object() || !j.contains("definition") || !j["definition"].is_object()) {
    why = "the first line must be the definition: {\"definition\": {...}}";
    return false;
  }
  const Json &d = j["definition"];
  s = empty_shape();
  const std::string data = d.contains("data") && d["data"].is_string() ? d["data"] : "";
  uint32_t v = 0;
  if (data == "fixed") {
    s.data = REPAIR_FIXED;
    // The length given leaves out the serial, so the limit keeps room for it: length and serial
    // together stay within 32767.
    if (!unsigned_field(d, "record_length", INT16_MAX - kSerialBytes, v, why)) return false;
    s.record_length = static_cast<uint16_t>(v);
  } else if (data == "variable") {
    s.data = REPAIR_VARIABLE;
    if (!unsigned_field(d, "min_block", UINT16_MAX, v, why)) return false;
    s.min_block = static_cast<uint16_t>(v);
    if (!unsigned_field(d, "max_block", UINT16_MAX, v, why)) return false;
    s.max_block = static_cast<uint16_t>(v);
    if (!unsigned_field(d, "unit", UINT16_MAX, v, why)) return false;
    s.unit = static_cast<uint16_t>(v);
    // Must follow all three sizes, since the engine judges them together.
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
    // The count doubles as the index of the next free key; it starts at 0 from empty_shape and
    // goes up only once the key is complete. The size test above keeps it within the limit.
    RepairKey &key = s.keys[s.key_count];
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
      // Both numbers are compared before the casts below, which would otherwise turn 65537 into 1.
      if (!g.is_array() || g.size() != 2 || !g[0].is_number_unsigned() ||
          !g[1].is_number_unsigned() || g[0].get<uint64_t>() > INT16_MAX ||
          g[1].get<uint64_t>() > BT_MAX_KEY) {
        why =
            "a segment must be [offset, length] with an offset up to 32767 and a length up "
            "to 100";
        return false;
      }
      key.segments[key.segment_count][0] = static_cast<uint16_t>(g[0].get<uint64_t>());
      key.segments[key.segment_count][1] = static_cast<uint16_t>(g[1].get<uint64_t>());
      ++key.segment_count;
    }
    ++s.key_count;
  }
  if (d.contains("orders")) {
    // Needs the final key count, so orders are read after the keys. Fewer orders than keys are
    // accepted.
    if (!d["orders"].is_array() || d["orders"].size() > s.key_count) {
      why = "\"orders\" must list at most one order per key";
      return false;
    }
    for (const Json &o : d["orders"]) {
      if (!o.is_number_unsigned() || o.get<uint64_t>() > kLargestOrder) {
        why = "an order must be a number from 0 to 12";
        return false;
      }
      s.orders[s.order_count++] = static_cast<uint16_t>(o.get<uint64_t>());
    }
  }
  return true;
}

}  // namespace isamtool
