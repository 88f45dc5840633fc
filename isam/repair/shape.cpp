/*
 * Carries what is needed to create a database again (its kind, record length or block sizes, keys
 * and index orders) between its files, a DatabaseShape and the C struct RepairShape. A shape comes
 * from an open database, from a salvage or from a C caller, and each way in refuses one without
 * keys or with unsound block sizes, leaving the reason in `why`. create_shaped then turns the
 * shape into new files, and order_differences opens those again to tell which indexes got another
 * order. Throughout, an order of 0 means that none is known, and a shape's record_length counts
 * user bytes without the serial. When a function here returns false, the shape may be half filled
 * and must not be used.
 */
#include "isam/repair/shape.h"

#include <algorithm>

#include "isam/isamv3.h"
#include "isam/repair/salvage.h"
#include "isam/vlen3.h"
#include "platform/platform.h"

namespace repair {

namespace {

constexpr uint16_t kLargestOrder = BT_MAX_ORDER;
constexpr uint16_t kFirstOrderDefault = BT_DEFAULT_ORDER;
constexpr uint16_t kSerialBytes = ISAM_SERIAL_SIZE;
constexpr uint16_t kKindBits = 0x00CF;  // comparison, descending, duplicates

}  // namespace

// The store's block sizes as the record module holds a pair to them.
bool sound_blocks(const DatabaseShape &s, std::string &why) {
  // Only an answer of exactly 1 passes. The message names no file because shape_from_c has none to
  // name; the callers that hold a database put its data path in front.
  if (vlen_sizes_sound(s.min_block, s.max_block, s.unit) != 1) {
    why = "block sizes " + std::to_string(s.min_block) + ".." + std::to_string(s.max_block) +
          " in units of " + std::to_string(s.unit) + " are not sizes the store can have";
    return false;
  }
  return true;
}

// Flattens the keys into the list the create calls take: offset, length and kind for each segment,
// with -1 at the end. Only the first segment of a key carries the key's kind; later ones carry
// ISAM_KEY_CONTINUES, which joins them to it. One key with segments (0,4) and (10,2) gives 0, 4,
// kind, 10, 2, ISAM_KEY_CONTINUES, -1.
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
  // Cleared only after the definition has passed, so the two refusals above leave the caller's
  // shape as it was.
  shape = DatabaseShape{};
  shape.kind = db.kind();
  shape.keys = def.keys;
  if (db.kind() == DataKind::kFixed) {
    const uint16_t stored = h16(db.fixed()->header, FLEN_H_RECORD_LENGTH);
    // This test must come before the subtraction below, whose result would wrap to a huge uint16_t
    // for a stored length under kSerialBytes. A stored length of kSerialBytes + 1 is the smallest
    // that passes and gives a record of one byte.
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

// Leaves exactly one order per key, in key order, so that orders[k] belongs to keys[k]. A null
// `db`, or one with fewer indexes than the shape has keys, gives 0 for the keys it cannot answer
// for.
void take_orders(const Database *db, DatabaseShape &shape) {
  shape.orders.clear();
  // An order is taken from a slot only when it fits its key.
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    const bool slot = db != nullptr && k < db->indexes().size();
    shape.orders.push_back(slot ? slot_order(db->indexes()[k].ix, shape.keys[k]) : 0);
  }
}

// The order in an index header is believed only when it lies in the engine's range and the key
// length beside it equals the one the definition gives. A header that belongs to another key or is
// damaged thus gives 0, not a misleading order.
uint16_t slot_order(const BtIndex *ix, const KeyDefinition &key) {
  const uint16_t m = h16(ix->header, FLEN_H_ORDER);
  return m >= BT_MIN_ORDER && m <= kLargestOrder &&
                 h16(ix->header, FLEN_H_KEY_LENGTH) == key.index_key_length()
             ? m
             : 0;
}

bool shape_of_salvage(const Salvage &found, const Database *db, DatabaseShape &shape,
                      std::string &why) {
  if (!found.user_header_error().empty()) {
    why = found.user_header_path() + ": " + found.user_header_error();
    return false;
  }
  return shape_of_salvage(found, found.definition(), db, shape, why);
}

// Takes the definition from the caller, so it does not ask whether the salvage could read its own
// user header; the overload above does that before passing on the salvage's definition. `db`
// serves only for the orders and may be null.
bool shape_of_salvage(const Salvage &found, const Definition &def, const Database *db,
                      DatabaseShape &shape, std::string &why) {
  if (!def.problem.empty() || def.keys.empty()) {
    why = found.user_header_path() + ": the definition block cannot be used" +
          (def.problem.empty() ? std::string() : ": " + def.problem);
    return false;
  }
  shape = DatabaseShape{};
  shape.kind = found.kind();
  shape.keys = def.keys;
  if (found.kind() == DataKind::kFixed) {
    // Salvage already gives this length in user bytes, so unlike in shape_of no serial is taken
    // off, and 0 means that nothing is left for a record.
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

void shape_to_c(const DatabaseShape &s, RepairShape &out) {
  // `size` is the caller's field and must be set before the call: it is saved here because the
  // reset below would wipe it.
  const uint32_t size = out.size;
  out = RepairShape{};
  out.size = size;
  out.data = s.kind == DataKind::kFixed ? REPAIR_FIXED : REPAIR_VARIABLE;
  out.record_length = s.record_length;
  out.min_block = s.min_block;
  out.max_block = s.max_block;
  out.unit = s.unit;
  // The counts are held to the struct's fixed arrays, so the loops below cannot write past them;
  // keys or segments beyond the limits are left out.
  out.key_count = static_cast<uint16_t>(std::min<size_t>(s.keys.size(), REPAIR_MAX_KEYS));
  for (size_t k = 0; k < out.key_count; ++k) {
    RepairKey &key = out.keys[k];
    key.kind = s.keys[k].kind;
    key.segment_count =
        static_cast<uint16_t>(std::min<size_t>(s.keys[k].segments.size(), REPAIR_MAX_SEGMENTS));
    for (size_t g = 0; g < key.segment_count; ++g) {
      key.segments[g][0] = s.keys[k].segments[g].offset;
      key.segments[g][1] = s.keys[k].segments[g].length;
    }
  }
  out.order_count = static_cast<uint16_t>(std::min<size_t>(s.orders.size(), out.key_count));
  for (size_t k = 0; k < out.order_count; ++k) out.orders[k] = s.orders[k];
}

bool shape_from_c(const RepairShape &in, DatabaseShape &s, std::string &why) {
  s = DatabaseShape{};
  if (in.data == REPAIR_FIXED) {
    s.kind = DataKind::kFixed;
    // The length is later passed to the engine as an int16_t, and the stored record is longer by
    // the serial, so the limit leaves room for both.
    if (in.record_length > INT16_MAX - kSerialBytes) {
      why = "a record_length of " + std::to_string(in.record_length) + " is more than " +
            std::to_string(INT16_MAX - kSerialBytes);
      return false;
    }
    s.record_length = in.record_length;
  } else if (in.data == REPAIR_VARIABLE) {
    s.kind = DataKind::kVariable;
    s.min_block = in.min_block;
    s.max_block = in.max_block;
    s.unit = in.unit;
    if (!sound_blocks(s, why)) return false;
  } else {
    why = "the data kind must be fixed or variable";
    return false;
  }
  if (in.key_count == 0 || in.key_count > REPAIR_MAX_KEYS) {
    why = "a database has 1 to 10 keys";
    return false;
  }
  for (uint16_t k = 0; k < in.key_count; ++k) {
    const RepairKey &c = in.keys[k];
    // For example, a kind of 0x10 leaves 0x10 after the mask and is refused, while 0xC0 leaves 0
    // and passes.
    if ((c.kind & ~kKindBits) != 0) {
      why = "key type " + std::to_string(c.kind) + " has bits other than 0x0F, 0x40 and 0x80";
      return false;
    }
    if (c.segment_count == 0 || c.segment_count > REPAIR_MAX_SEGMENTS) {
      why = "a key has 1 to 100 segments";
      return false;
    }
    KeyDefinition key;
    key.kind = c.kind;
    for (uint16_t g = 0; g < c.segment_count; ++g) {
      key.segments.push_back({c.segments[g][0], c.segments[g][1]});
      key.total += c.segments[g][1];
    }
    s.keys.push_back(key);
  }
  // Fewer orders than keys are accepted, so `orders` may be shorter than `keys` here; code reading
  // it must go by its own size.
  if (in.order_count > in.key_count) {
    why = "at most one order per key";
    return false;
  }
  for (uint16_t k = 0; k < in.order_count; ++k) {
    if (in.orders[k] > kLargestOrder) {
      why = "an order must be a number from 0 to " + std::to_string(kLargestOrder);
      return false;
    }
    s.orders.push_back(in.orders[k]);
  }
  return true;
}

bool create_shaped(const std::string &name, const DatabaseShape &s, std::string &why) {
  // Only the first index can be given an order. With none known, the engine's default is set
  // explicitly.
  const uint16_t first = !s.orders.empty() && s.orders[0] != 0 ? s.orders[0] : kFirstOrderDefault;
  // bt_order is given no database, only the number, so it has to run before the create call it is
  // meant for.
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

// One sentence for each index whose order is not the one the shape asked for. A database that
// cannot be opened gives its error as the only entry, so an empty result means that it was opened
// and no known order differs. Orders 20, 0, 30 against 20, 25, 25 in the files give one sentence,
// for key 2: key 1 had no known order to compare.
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

}  // namespace repair
