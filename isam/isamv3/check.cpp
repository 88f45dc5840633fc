// Records read for inspection, and the check that every live record stands
// once in every index under the key built from it (see isam_check_entries in
// isam/isamv3.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "isam/isamv3/internal.h"
#include "platform/platform.h"

namespace isam {
namespace {

// Compares the indexes with the data file in both directions. isam_check_entries first walks each
// index through collect_entry into a Table sorted by record address, then reads the record slots
// with isam_inspect_read, rebuilds the key of each live record and compares it with the entry
// found. Entries met on the way are ticked in matched, and a last pass reports those left
// unticked. That pass must follow the slot loop, since only then is an unticked entry known to
// have no record.
std::string num(int64_t v) {
  return std::to_string(v);
}

// Key bytes as a sentence shows them: in quotes, escaped.
std::string quoted(const std::vector<uint8_t> &bytes) {
  // The first call writes nothing and only measures; the second is told one byte more than the
  // text, for the terminator that falls on the string's own. The bytes 41 0A (hex) measure 3: one
  // for the letter, two for the escaped newline.
  std::string text(isam_escape_bytes(bytes.data(), bytes.size(), nullptr, 0), '\0');
  isam_escape_bytes(bytes.data(), bytes.size(), text.data(), text.size() + 1);
  return "\"" + text + "\"";
}

// One index's entries in the order of its walk, held flat (the key and the
// record of each, and the node of each run of entries from one node: about
// 10 bytes and the key an entry, so that a large index fits), and found by
// record address through by_record.
struct Table {
  int16_t number = 0;
  const IsamCheckIndex *index = nullptr;
  uint16_t k = 0;
  std::vector<uint8_t> keys;
  std::vector<int32_t> records;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first entry number, node
  std::vector<uint32_t> by_record;  // entry numbers, by record and then entry number
  std::vector<bool> matched;

  size_t size() const { return records.size(); }
  uint32_t node(size_t e) const {
    const auto after = std::upper_bound(
        runs.begin(), runs.end(), e,
        [](size_t v, const std::pair<uint32_t, uint32_t> &r) { return v < r.first; });
    return after == runs.begin() ? 0 : std::prev(after)->second;
  }
  std::vector<uint8_t> key(size_t e) const {
    return std::vector<uint8_t>(keys.begin() + static_cast<std::ptrdiff_t>(e * k),
                                keys.begin() + static_cast<std::ptrdiff_t>((e + 1) * k));
  }
};

void collect_entry(void *context, const uint8_t *key, int32_t record, uint32_t node) {
  auto &t = *static_cast<Table *>(context);
  t.keys.insert(t.keys.end(), key, key + t.k);
  if (t.runs.empty() || t.runs.back().second != node) {
    t.runs.emplace_back(static_cast<uint32_t>(t.records.size()), node);
  }
  t.records.push_back(record);
}

// A sequence-kind duplicate index ends its keys with a number of its own.
bool sequence_kind(const BtIndex *ix) {
  return flen_duplicates(ix) != 0 && (flen_key_kind(ix) & ISAM_KEY_SERIAL_FIRST) == 0;
}

}  // namespace
}  // namespace isam

using namespace isam;

uint32_t isam_inspect_record_slots(FlenFile *fixed, VlenFile *var) {
  if (var != nullptr) return vlen_highest(var);
  return fixed != nullptr ? flen_units_held(fixed) : 0;
}

uint32_t isam_stored_serial(const void *stored, uint32_t size) {
  return stored == nullptr || size < ISAM_SERIAL_SIZE
             ? 0
             : isam::get_u32(static_cast<const uint8_t *>(stored));
}

// The state is set to damaged at the start and replaced only once another outcome is established.
// For a variable record a missing or too small buffer still returns the data length, with the
// state left at damaged, so a caller must look at the state and not just at the result.
int32_t isam_inspect_read(FlenFile *fixed, VlenFile *var, uint32_t address, uint8_t *buffer,
                          uint32_t size, int16_t *state) {
  int16_t ignored = 0;
  int16_t &s = state != nullptr ? *state : ignored;
  s = ISAM_RECORD_DAMAGED;
  if (fixed != nullptr) {
    const uint16_t length = get_u16(fixed->header + FLEN_H_RECORD_LENGTH);
    if (length == 0 || buffer == nullptr || size < length) return -1;
    if (flen_read(fixed, static_cast<int32_t>(address), buffer) != length) return -1;
    // A record shorter than the mark cannot carry it and counts as live.
    const bool freed = length >= sizeof kDeletionMark &&
                       std::memcmp(buffer, kDeletionMark, sizeof kDeletionMark) == 0;
    s = freed ? ISAM_RECORD_FREE : ISAM_RECORD_LIVE;
    return length;
  }
  if (var == nullptr) return -1;
  // The entry length first (the data length + 2), then the data.
  const int32_t entry = vlen_read(var, static_cast<int32_t>(address), nullptr, 0);
  if (entry == 0) {
    s = ISAM_RECORD_NO_DATA;
    return 0;
  }
  // Negative results land here as well as an entry length of 1; an entry length of 42 would mean
  // 40 bytes of data.
  if (entry < 2) {
    s = ISAM_RECORD_NO_ENTRY;
    return -1;
  }
  if (buffer == nullptr || size < static_cast<uint32_t>(entry - 2)) return entry - 2;
  if (vlen_read(var, static_cast<int32_t>(address), buffer, 0) != entry - 2) return -1;
  s = ISAM_RECORD_LIVE;
  return entry - 2;
}

int32_t isam_check_entries(FlenFile *fixed, VlenFile *var, const char *data_name, const void *block,
                           uint32_t size, const IsamCheckIndex *indexes, int16_t count,
                           IsamCheckFn report, void *context) {
  if ((fixed == nullptr) == (var == nullptr) || (indexes == nullptr && count != 0) || count < 0) {
    return ISAM_FAIL(kRoutineKeyTable, ERR_BAD_ARGUMENT);
  }
  const std::string data = data_name != nullptr ? data_name : "data file";
  int32_t findings = 0;
  auto add = [&](const char *file, int64_t offset, int16_t code, const std::string &text) {
    ++findings;
    if (report != nullptr) report(context, file, offset, code, text.c_str());
  };
  // The indexes whose every node could be walked; the others are judged by
  // the structural check.
  std::vector<Table> tables;
  for (int16_t i = 0; i < count; ++i) {
    const IsamCheckIndex &index = indexes[i];
    if (index.ix == nullptr || index.key == nullptr) continue;
    Table t;
    t.number = i;
    t.index = &index;
    t.k = get_u16(index.ix->header + FLEN_H_KEY_LENGTH);
    // Room for the entries the slot counts, no more than its file can hold
    // (each entry takes its key and 8 bytes in a node), so that the lists
    // are not grown by copies of themselves.
    const int64_t file_size = plat_size(index.ix->fd);
    const uint64_t fits = file_size > 0 ? static_cast<uint64_t>(file_size) / (t.k + 8u) : 0;
    const auto expected =
        static_cast<size_t>(std::min<uint64_t>(get_u32(index.ix->header + FLEN_H_KEY_COUNT), fits));
    t.keys.reserve(expected * t.k);
    t.records.reserve(expected);
    if (bt_walk(index.ix, nullptr, collect_entry, &t, nullptr, nullptr, 0) != 0) continue;
    t.by_record.resize(t.size());
    for (uint32_t e = 0; e < t.size(); ++e) t.by_record[e] = e;
    std::sort(t.by_record.begin(), t.by_record.end(), [&t](uint32_t a, uint32_t b) {
      return t.records[a] != t.records[b] ? t.records[a] < t.records[b] : a < b;
    });
    t.matched.assign(t.size(), false);
    tables.push_back(std::move(t));
  }

  const uint32_t slots = isam_inspect_record_slots(fixed, var);
  const uint32_t room =
      fixed != nullptr ? get_u16(fixed->header + FLEN_H_RECORD_LENGTH) : vlen_max_block(var);
  std::vector<uint8_t> stored(room);
  // The records are met in ascending address, and each table's entries by
  // record in that order too: a cursor a table goes through them once.
  std::vector<size_t> cursor(tables.size(), 0);
  std::vector<uint8_t> built(BT_MAX_KEY, 0);
  std::vector<uint8_t> entry_key;
  for (uint32_t a = 1; a <= slots; ++a) {
    int16_t state = 0;
    const int32_t got = isam_inspect_read(fixed, var, a, stored.data(), room, &state);
    // A record whose data cannot be read is still a record: the data file
    // check reports it, and its index entries are not held against it.
    const bool damaged = state == ISAM_RECORD_DAMAGED || state == ISAM_RECORD_NO_ENTRY;
    if (state != ISAM_RECORD_LIVE && !damaged) continue;
    const auto record_size = static_cast<uint32_t>(damaged || got < 0 ? 0 : got);
    const int64_t at = fixed != nullptr ? flen_unit_offset(fixed, static_cast<int32_t>(a))
                                        : static_cast<int64_t>(vlen_entry_offset(var, a));
    for (size_t ti = 0; ti < tables.size(); ++ti) {
      Table &t = tables[ti];
      const auto v = static_cast<int32_t>(a);
      // Entries for lower records (none live, or not records at all) are
      // passed over, unmatched.
      size_t &first_at = cursor[ti];
      while (first_at < t.by_record.size() && t.records[t.by_record[first_at]] < v) ++first_at;
      size_t end_at = first_at;
      while (end_at < t.by_record.size() && t.records[t.by_record[end_at]] == v) ++end_at;
      for (size_t i = first_at; i < end_at; ++i) t.matched[t.by_record[i]] = true;
      const size_t entries = end_at - first_at;
      const size_t from = first_at;
      first_at = end_at;
      if (damaged) continue;
      const auto index = [&t] { return "index " + num(t.number); };
      if (entries == 0) {
        add(data.c_str(), at, ISAM_FINDING_NO_ENTRY,
            "record " + num(a) + " has no entry in " + index() + " (" + t.index->file + ")");
        continue;
      }
      if (entries > 1) {
        add(t.index->file, t.node(t.by_record[from + 1]), ISAM_FINDING_ENTRIES,
            index() + " holds " + num(static_cast<int64_t>(entries)) + " entries for record " +
                num(a));
      }
      const uint32_t first = t.by_record[from];
      const uint8_t *entry = t.keys.data() + size_t{first} * t.k;
      BtIndex *ix = t.index->ix;
      const int32_t length =
          isam_inspect_build_key(block, size, t.index->key, ix, stored.data(), record_size,
                                 built.data(), static_cast<uint32_t>(built.size()));
      const size_t built_size = length < 0 ? 0 : static_cast<size_t>(length);
      if (sequence_kind(ix) && built_size >= 4 && t.k == built_size) {
        std::copy(entry + t.k - 4, entry + t.k,
                  built.begin() + static_cast<std::ptrdiff_t>(built_size - 4));
      }
      entry_key.assign(entry, entry + t.k);
      if (t.k != built_size || bt_compare_keys(ix, entry_key.data(), built.data()) != 0) {
        add(t.index->file, t.node(first), ISAM_FINDING_KEY,
            index() + ": the entry for record " + num(a) + " holds the key " + quoted(entry_key) +
                ", but the record gives " +
                quoted(std::vector<uint8_t>(
                    built.begin(), built.begin() + static_cast<std::ptrdiff_t>(built_size))));
      }
    }
  }
  for (const Table &t : tables) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (t.matched[i]) continue;
      add(t.index->file, t.node(i), ISAM_FINDING_STRAY,
          "index " + num(t.number) + " has an entry (key " + quoted(t.key(i)) + ") for record " +
              num(t.records[i]) + ", which is not a live record of " + data);
    }
  }
  return findings;
}
