#include "isam/repair/key_reading.h"

#include <algorithm>
#include <limits>

#include "isam/btreev33.h"
#include "isam/isamv3.h"

namespace repair {

namespace {

constexpr uint16_t kTypeText = 1;              // text without case, ending at its zero byte
constexpr uint16_t kTypeFolded = 5;            // bytes without case, the whole length
constexpr uint64_t kMany = uint64_t{1} << 40;  // readings counted up to here

std::string n(uint64_t v) {
  return std::to_string(v);
}

// Does byte j of a sample's key, under the key's comparison, have to equal
// the record's byte at p, and does it?
struct ByteRule {
  uint16_t type = 0;
  bool folded() const { return type == kTypeText || type == kTypeFolded; }
  // The key bytes that count: for text, up to its zero byte (included).
  size_t counted(const std::vector<uint8_t> &key, size_t length) const {
    if (type != kTypeText) return length;
    const auto zero = std::find(key.begin(), key.begin() + static_cast<ptrdiff_t>(length), 0);
    return std::min<size_t>(length, static_cast<size_t>(zero - key.begin()) + 1);
  }
  // Folded as the index module folds: one byte compared as bytes without case.
  bool same(uint8_t a, uint8_t b) const {
    return folded() ? bt_compare_values(1, static_cast<int16_t>(kTypeFolded), &a, &b) == 0 : a == b;
  }
};

std::string offsets_words(const std::vector<uint32_t> &fits) {
  std::string out;
  for (size_t i = 0; i < fits.size() && i < 4; ++i) out += (i == 0 ? "" : ", ") + n(fits[i]);
  if (fits.size() > 4) out += " and " + n(fits.size() - 4) + " more";
  return out;
}

}  // namespace

// The key's segments as the sampled pairs show them.
KeyReading read_key_offsets(const std::vector<KeyPair> &pairs, uint32_t length, uint16_t kind) {
  KeyReading r;
  if (pairs.empty()) {
    r.problem =
        "none of its entries names a record that can be read, so nothing shows where "
        "its bytes lie";
    return r;
  }
  size_t room = std::numeric_limits<size_t>::max();
  for (const KeyPair &p : pairs) room = std::min(room, p.record.size());
  if (room < length) {
    r.problem =
        "its " + n(length) + " bytes are more than a sampled record of " + n(room) + " bytes holds";
    return r;
  }
  const auto type = static_cast<int16_t>(kind & ISAM_KEY_TYPE_MASK);
  // One segment: every offset at which every pair's record gives its key.
  std::vector<uint32_t> fits;
  for (uint32_t o = 0; o + length <= room; ++o) {
    bool all = true;
    for (const KeyPair &p : pairs) {
      if (bt_compare_values(static_cast<int16_t>(length), type, p.key.data(),
                            p.record.data() + o) != 0) {
        all = false;
        break;
      }
    }
    if (all) fits.push_back(o);
  }
  if (fits.size() == 1) {
    r.segments.push_back({static_cast<uint16_t>(fits[0]), static_cast<uint16_t>(length)});
    return r;
  }
  if (fits.size() > 1) {
    r.problem = "its " + n(length) + " bytes lie at offset " + offsets_words(fits) +
                " alike in every one of " + n(pairs.size()) +
                " sampled records, so the evidence cannot tell where the key is";
    return r;
  }
  // Several segments: for each key byte the record offsets that give it in
  // every pair; then the readings with the fewest segments (jumps), counted.
  const ByteRule rule{static_cast<uint16_t>(type)};
  std::vector<std::vector<uint32_t>> at(length);
  for (uint32_t j = 0; j < length; ++j) {
    for (uint32_t p = 0; p < room; ++p) {
      bool all = true;
      for (const KeyPair &s : pairs) {
        if (j < rule.counted(s.key, length) && !rule.same(s.key[j], s.record[p])) {
          all = false;
          break;
        }
      }
      if (all) at[j].push_back(p);
    }
    if (at[j].empty()) {
      r.problem = "its byte " + n(j) + " is found at no one offset of every sampled record";
      return r;
    }
  }
  // cost[j][i]: fewest segments of a reading of bytes 0..j that puts byte j
  // at at[j][i]; ways: how many readings do so (capped).
  const auto add = [](uint64_t a, uint64_t b) { return a + b < kMany ? a + b : kMany; };
  std::vector<std::vector<uint32_t>> cost(length);
  std::vector<std::vector<uint64_t>> ways(length);
  cost[0].assign(at[0].size(), 1);
  ways[0].assign(at[0].size(), 1);
  for (uint32_t j = 1; j < length; ++j) {
    const std::vector<uint32_t> &before = at[j - 1];
    // The two lowest costs before, for a jump from anywhere but p - 1.
    uint32_t low = UINT32_MAX, second = UINT32_MAX;
    uint64_t low_ways = 0, second_ways = 0;
    size_t low_places = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      const uint32_t c = cost[j - 1][i];
      if (c < low) {
        second = low;
        second_ways = low_ways;
        low = c;
        low_ways = ways[j - 1][i];
        low_places = 1;
      } else if (c == low) {
        low_ways = add(low_ways, ways[j - 1][i]);
        ++low_places;
      } else if (c < second) {
        second = c;
        second_ways = ways[j - 1][i];
      } else if (c == second) {
        second_ways = add(second_ways, ways[j - 1][i]);
      }
    }
    cost[j].assign(at[j].size(), UINT32_MAX);
    ways[j].assign(at[j].size(), 0);
    for (size_t i = 0; i < at[j].size(); ++i) {
      const uint32_t p = at[j][i];
      uint32_t go_on = UINT32_MAX;
      uint64_t go_on_ways = 0;
      const auto it = p == 0 ? before.end() : std::lower_bound(before.begin(), before.end(), p - 1);
      const bool follows = it != before.end() && *it == p - 1;
      size_t from = 0;
      if (follows) {
        from = static_cast<size_t>(it - before.begin());
        go_on = cost[j - 1][from];
        go_on_ways = ways[j - 1][from];
      }
      // A jump: from any place but p - 1.
      uint32_t jump = low;
      uint64_t jump_ways = low_ways;
      if (follows && cost[j - 1][from] == low) {
        if (low_places == 1) {
          jump = second;
          jump_ways = second_ways;
        } else if (low_ways < kMany) {
          jump_ways = low_ways - ways[j - 1][from];
        }
      }
      if (jump != UINT32_MAX) ++jump;
      const uint32_t best = std::min(go_on, jump);
      if (best == UINT32_MAX || best > kKeyReadingSegments) continue;
      cost[j][i] = best;
      ways[j][i] = add(go_on == best ? go_on_ways : 0, jump == best ? jump_ways : 0);
    }
  }
  uint32_t best = UINT32_MAX;
  uint64_t readings = 0;
  size_t end = 0;
  for (size_t i = 0; i < at[length - 1].size(); ++i) {
    const uint32_t c = cost[length - 1][i];
    if (c < best) {
      best = c;
      readings = ways[length - 1][i];
      end = i;
    } else if (c == best && c != UINT32_MAX) {
      readings = add(readings, ways[length - 1][i]);
    }
  }
  if (best == UINT32_MAX) {
    r.problem = "no reading of its " + n(length) + " bytes in " + n(kKeyReadingSegments) +
                " segments or fewer fits every sampled record";
    return r;
  }
  if (readings != 1) {
    r.problem = "its " + n(length) + " bytes fit every sampled record in more than one way of " +
                n(best) + " segments, so the evidence cannot tell which";
    return r;
  }
  // The one reading, from its last byte back.
  std::vector<uint32_t> place(length);
  size_t i = end;
  for (uint32_t j = length; j-- > 0;) {
    place[j] = at[j][i];
    if (j == 0) break;
    const uint32_t p = at[j][i];
    const std::vector<uint32_t> &before = at[j - 1];
    const auto it = p == 0 ? before.end() : std::lower_bound(before.begin(), before.end(), p - 1);
    const bool follows = it != before.end() && *it == p - 1;
    if (follows && cost[j - 1][static_cast<size_t>(it - before.begin())] == cost[j][i] &&
        ways[j - 1][static_cast<size_t>(it - before.begin())] != 0) {
      i = static_cast<size_t>(it - before.begin());
      continue;
    }
    for (size_t q = 0; q < before.size(); ++q) {
      if (before[q] + 1 != p && cost[j - 1][q] + 1 == cost[j][i] && ways[j - 1][q] != 0) {
        i = q;
        break;
      }
    }
  }
  for (uint32_t j = 0; j < length; ++j) {
    if (j == 0 || place[j] != place[j - 1] + 1) {
      r.segments.push_back({static_cast<uint16_t>(place[j]), 0});
    }
    ++r.segments.back().length;
  }
  return r;
}

// Does every pair's record give its key under this reading?
bool reading_fits(const std::vector<KeyPair> &pairs, const std::vector<Segment> &segments,
                  uint32_t length, uint16_t kind) {
  std::vector<uint8_t> built;
  for (const KeyPair &p : pairs) {
    built.clear();
    for (const Segment &s : segments) {
      if (uint32_t{s.offset} + s.length > p.record.size()) return false;
      built.insert(built.end(), p.record.begin() + s.offset,
                   p.record.begin() + s.offset + s.length);
    }
    if (built.size() != length || p.key.size() < length ||
        bt_compare_values(static_cast<int16_t>(length),
                          static_cast<int16_t>(kind & ISAM_KEY_TYPE_MASK), p.key.data(),
                          built.data()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace repair
