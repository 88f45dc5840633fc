// The definition block and the index half of the check: every index slot
// against its key, the structural checker of the index module, and every
// live record against every index.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "platform/platform.h"
#include "tools/isamtool/check.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

std::string index_name(size_t k) {
  return "index " + num(k);
}

bool sequence_kind(const BtIndex *ix) {
  return h16(ix->header, FLEN_H_DUPLICATES) != 0 && (h16(ix->header, FLEN_H_KIND) & 0x10) == 0;
}

// The first finding of the index module's structural checker on one index:
// what follows it in a damaged tree mostly restates it.
struct Structure {
  bool found = false;
  int64_t offset = 0;
  int16_t code = 0;
  std::string text;
};

void keep_first(void *context, const char *, int64_t offset, int16_t code, const char *text) {
  auto &s = *static_cast<Structure *>(context);
  if (s.found) return;
  s = {true, offset, code, text};
}

// `unused`: the file holds slots behind the keys' own (see check_indexes).
void check_index_file(const std::string &file, const FlenFile *f, bool unused, Findings &out) {
  // The file-wide fields as the file holds them: the open sets its own copy
  // of header_area.
  const std::vector<uint8_t> disk = disk_bytes(f->fd, FLEN_SLOT_SIZE);
  if (disk.empty()) {
    out.add(file, 0, "the first header slot cannot be read");
    return;
  }
  const uint8_t *h = disk.data();
  const uint16_t status = h16(h, FLEN_H_STATUS);
  if (status != FLEN_STATUS_CLEAN) {
    out.add(file, FLEN_H_STATUS,
            "status is " + num(status) +
                (status == FLEN_STATUS_CHANGED
                     ? " ('&'): the file was changed and not flushed or closed since"
                     : ", neither 42 (clean) nor 38 (changed)") +
                "; the engine opens it read-only in recovery mode");
  }
  if (h32(h, FLEN_H_MAGIC) != FLEN_MAGIC) {
    out.add(file, FLEN_H_MAGIC, "magic is " + num(h32(h, FLEN_H_MAGIC)) + ", not 310");
  }
  const uint32_t slots = h16(h, FLEN_H_SLOT_COUNT);
  const uint32_t area = h32(h, FLEN_H_HEADER_AREA);
  if (area != slots * FLEN_SLOT_SIZE) {
    out.add(file, FLEN_H_HEADER_AREA,
            "header_area is " + num(area) + ", but " + num(slots) + " slots take " +
                num(slots * FLEN_SLOT_SIZE) + " bytes");
  }
  if (h32(h, FLEN_H_SLOTS_USED) > slots) {
    out.add(file, FLEN_H_SLOTS_USED,
            "slots_used is " + num(h32(h, FLEN_H_SLOTS_USED)) + ", more than the " + num(slots) +
                " slots of the file");
  }
  const uint32_t end = h32(h, FLEN_H_END_OFFSET);
  if (end < slots * FLEN_SLOT_SIZE) {
    out.add(file, FLEN_H_END_OFFSET, "end_offset is " + num(end) + ", inside the header area");
  }
  // The pages of a slot left behind the keys' own were appended after the
  // end_offset the header kept: the bytes past it are that slot's, unused,
  // and the next page the file takes is written over them.
  if (!unused || plat_size(f->fd) < static_cast<int64_t>(end)) {
    check_file_end(file, f->fd, end, "end_offset", FLEN_H_END_OFFSET, "the last page", out);
  }
  check_lock_count(file, FLEN_H_LOCK_COUNT, h16(h, FLEN_H_LOCK_COUNT), out);
}

// Does the slot hold the index its key describes?
void check_slot_shape(size_t k, const KeyDefinition &key, const IndexSlot &slot, Findings &out) {
  const uint8_t *h = slot.ix->header;
  const uint32_t at = slot.header_offset();
  const std::string who = index_name(k) + " (slot " + num(slot.slot) + ")";
  if (h16(h, FLEN_H_KEY_LENGTH) != key.index_key_length()) {
    out.add(slot.file, at + FLEN_H_KEY_LENGTH,
            who + ": key_length is " + num(h16(h, FLEN_H_KEY_LENGTH)) + ", but key " + num(k) +
                " of the definition block needs " + num(key.index_key_length()));
  }
  if (h16(h, FLEN_H_DUPLICATES) != (key.duplicates() ? 1 : 0)) {
    out.add(slot.file, at + FLEN_H_DUPLICATES,
            who + ": duplicates is " + num(h16(h, FLEN_H_DUPLICATES)) + ", but key " + num(k) +
                (key.duplicates() ? " allows duplicates" : " is unique"));
  }
  const int16_t direction = isam::get_i16(h + FLEN_H_DIRECTION);
  if (direction != (key.descending() ? -1 : 1)) {
    out.add(slot.file, at + FLEN_H_DIRECTION,
            who + ": direction is " + std::to_string(direction) + ", but key " + num(k) + " is " +
                (key.descending() ? "descending" : "ascending"));
  }
  const uint16_t kind = h16(h, FLEN_H_KIND);
  if ((kind & 0x0F) != key.comparison() || ((kind & 0x10) != 0) != key.duplicates()) {
    out.add(slot.file, at + FLEN_H_KIND,
            who + ": kind is " + num(kind) + ", but key " + num(k) + " needs " +
                num(key.comparison() | (key.duplicates() ? 0x10 : 0)));
  }
}

// One index's entries, found by record address.
struct Table {
  size_t key = 0;
  const IndexSlot *slot = nullptr;
  const KeyDefinition *definition = nullptr;
  IndexWalk walk;
  std::vector<std::pair<int32_t, uint32_t>> by_record;  // record, entry number
  std::vector<bool> matched;
};

// A page of an index file claimed by a tree or a free chain.
struct Page {
  uint32_t address;
  uint32_t size;
  size_t key;
  bool freed;
};

std::string claim(const Page &p) {
  return (p.freed ? "the free chain of " : "the tree of ") + index_name(p.key);
}

// The pages of one index file: none claimed twice, none lost.
void check_pages(const std::string &file, const FlenFile *f, std::vector<Page> pages, bool complete,
                 Findings &out) {
  std::sort(pages.begin(), pages.end(),
            [](const Page &a, const Page &b) { return a.address < b.address; });
  uint64_t cursor = uint64_t{h16(f->header, FLEN_H_SLOT_COUNT)} * FLEN_SLOT_SIZE;
  size_t reach = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page &p = pages[i];
    if (complete && p.address > cursor) {
      out.add(file, static_cast<int64_t>(cursor),
              "bytes " + num(cursor) + ".." + num(p.address - 1) +
                  " belong to no index: pages lost from every tree and free chain");
    }
    if (i > 0 && uint64_t{pages[reach].address} + pages[reach].size > p.address) {
      const Page &a = pages[reach];
      if (a.address == p.address && a.freed && p.freed) {
        out.add(file, p.address,
                "the freed page at " + num(p.address) + " is on the free chains of " +
                    index_name(a.key) + " and " + index_name(p.key));
      } else if (a.address == p.address) {
        out.add(
            file, p.address,
            "the page at " + num(p.address) + " belongs to " + claim(a) + " and to " + claim(p));
      } else {
        out.add(file, p.address,
                "the page at " + num(p.address) + " of " + claim(p) + " lies inside the page at " +
                    num(a.address) + " of " + claim(a));
      }
    }
    if (i == 0 ||
        uint64_t{p.address} + p.size > uint64_t{pages[reach].address} + pages[reach].size) {
      reach = i;
    }
    cursor = std::max<uint64_t>(cursor, uint64_t{p.address} + p.size);
  }
  const uint32_t end = h32(f->header, FLEN_H_END_OFFSET);
  if (complete && cursor < end) {
    out.add(file, static_cast<int64_t>(cursor),
            "bytes " + num(cursor) + ".." + num(end - 1) +
                " belong to no index: pages lost from every tree and free chain");
  }
}

// The free chain of one index, bounded: the structural checker has already
// judged it; here its pages are only collected.
bool free_pages(const IndexSlot &slot, size_t key, std::vector<Page> &pages) {
  const uint8_t *h = slot.ix->header;
  const uint32_t size = h16(h, FLEN_H_RECORD_LENGTH);
  const uint32_t count = h32(h, FLEN_H_FREE_COUNT);
  uint32_t a = h32(h, FLEN_H_FREE_HEAD);
  for (uint32_t steps = 0; a != 0; ++steps) {
    if (steps >= count) return false;
    uint8_t image[9];
    if (plat_read_at(slot.ix->fd, a, image, sizeof image) != static_cast<int32_t>(sizeof image) ||
        std::memcmp(image, isam::kDeletionMark, sizeof isam::kDeletionMark) != 0) {
      return false;
    }
    pages.push_back({a, size, key, true});
    a = isam::get_u32(image + 5);
  }
  return true;
}

}  // namespace

void check_definition(const Database &db, Findings &out) {
  const std::string &file = db.user_header_path();
  if (!db.user_header_error().empty()) {
    out.add(file, db.user_header_at(), db.user_header_error());
    return;
  }
  if (db.user_header().size() != 1024) {
    const bool fixed = db.kind() == DataKind::kFixed;
    out.add(db.data_path(), fixed ? FLEN_H_USER_HEADER_SIZE : VLEN_H_USER_HEADER_SIZE,
            "user_header_size is " + num(db.user_header().size()) +
                "; a database keeps its 1024-byte definition block there");
  }
  const Definition &def = db.definition();
  if (!def.problem.empty()) {
    out.add(file, db.user_header_at() + def.problem_at, def.problem);
  }
  // Keys are built from the part of a record the database layer holds.
  uint32_t room = 0;
  if (db.kind() == DataKind::kFixed) {
    const uint32_t stored = h16(db.fixed()->header, FLEN_H_RECORD_LENGTH);
    room = stored >= 4 ? stored - 4 : 0;
  } else {
    room = h16(db.var()->header, VLEN_H_MAX_BLOCK);
  }
  for (size_t k = 0; k < def.keys.size(); ++k) {
    for (const Segment &s : def.keys[k].segments) {
      if (uint32_t{s.offset} + s.length > room) {
        out.add(file, db.user_header_at(),
                "key " + num(k) + " has the segment " + num(s.offset) + "+" + num(s.length) +
                    ", past the " + num(room) + " bytes of a record");
      }
    }
  }
}

void check_indexes(const Database &db, Findings &out) {
  if (!db.index_error().empty()) {
    out.add(db.index_error_file(), -1, db.index_error());
    return;
  }
  const Definition &def = db.definition();
  const size_t keys = def.keys.size();
  const size_t slots = db.indexes().size();
  // Slots behind the ones the keys use are left by an add-key whose build
  // failed (the slot it defined stays defined, the header it changed does
  // not). The database layer passes over them, and so does the check.
  const bool main_unused = db.main_slots() > keys;
  const bool pending_unused = db.pending_file() != nullptr && slots > keys;
  check_index_file(db.index_path(), db.index_file(), main_unused, out);
  if (db.pending_file() != nullptr) {
    check_index_file(db.pending_path(), db.pending_file(), pending_unused, out);
  }

  if (keys > slots) {
    if (keys > db.main_slots() && db.pending_file() == nullptr) {
      out.add(db.index_path(), FLEN_H_SLOTS_USED,
              "the definition block describes " + num(keys) + " keys, but the index file defines " +
                  num(db.main_slots()) + " indexes and there is no pending index file");
    } else {
      out.add(db.index_path(), FLEN_H_SLOTS_USED,
              "the definition block describes " + num(keys) + " keys, but the index files define " +
                  num(slots) + " indexes");
    }
  }

  // A record whose data cannot be read is still a record: the data file
  // check has reported it, and its index entries are not held against it.
  const auto holds_data = [](RecordState state) {
    return state == RecordState::kLive || state == RecordState::kDamaged;
  };
  const uint32_t live = [&] {
    uint32_t n = 0;
    for (uint32_t a = 1; a <= db.record_slots(); ++a) {
      if (holds_data(db.read(a).state)) ++n;
    }
    return n;
  }();

  std::vector<Table> tables;
  std::vector<Page> main_pages, pending_pages;
  bool main_complete = true, pending_complete = true;
  for (size_t k = 0; k < std::min(keys, slots); ++k) {
    const IndexSlot &slot = db.indexes()[k];
    const bool in_main = slot.ix->primary == db.index_file();
    std::vector<Page> &pages = in_main ? main_pages : pending_pages;
    bool &complete = in_main ? main_complete : pending_complete;
    const uint32_t at = slot.header_offset();
    const std::string who = index_name(k);
    check_slot_shape(k, def.keys[k], slot, out);

    Table t;
    t.key = k;
    t.slot = &slot;
    t.definition = k < keys ? &def.keys[k] : nullptr;
    t.walk = db.walk(slot);

    Structure structure;
    bt_check_each(slot.ix, slot.file.c_str(), keep_first, &structure);
    const uint32_t key_count = h32(slot.ix->header, FLEN_H_KEY_COUNT);
    const bool tree_agrees = t.walk.complete && t.walk.entries.size() == live;
    if (key_count != live && tree_agrees && structure.code == BT_FINDING_KEY_COUNT) {
      // The tree and the data agree; only the counter is wrong.
      structure = Structure{};
      out.add(slot.file, at + FLEN_H_KEY_COUNT,
              who + ": key_count is " + num(key_count) + ", but the tree holds " + num(live) +
                  " entries, one for each of the " + num(live) + " live records");
    } else if (key_count != live) {
      out.add(slot.file, at + FLEN_H_KEY_COUNT,
              who + ": key_count is " + num(key_count) + ", but the data file holds " + num(live) +
                  " live records");
    }
    if (structure.found) out.add(slot.file, structure.offset, who + ": " + structure.text);
    const uint32_t node_size = h16(slot.ix->header, FLEN_H_RECORD_LENGTH);
    if (!t.walk.complete) {
      complete = false;
      // Usually the structural checker has said why already.
      if (!structure.found) {
        out.add(slot.file, t.walk.problem_node,
                who + ": node " + num(t.walk.problem_node) + ": " + t.walk.problem);
      }
      continue;
    }
    for (uint32_t node : t.walk.nodes) pages.push_back({node, node_size, k, false});
    if (!free_pages(slot, k, pages)) complete = false;
    if (t.definition == nullptr) continue;
    for (uint32_t i = 0; i < t.walk.entries.size(); ++i) {
      t.by_record.emplace_back(t.walk.entries[i].record, i);
    }
    std::sort(t.by_record.begin(), t.by_record.end());
    t.matched.assign(t.walk.entries.size(), false);
    tables.push_back(std::move(t));
  }
  check_pages(db.index_path(), db.index_file(), main_pages, main_complete, out);
  if (db.pending_file() != nullptr) {
    check_pages(db.pending_path(), db.pending_file(), pending_pages, pending_complete, out);
  }

  // Every live record once in every index, under the key built from it.
  for (uint32_t a = 1; a <= db.record_slots(); ++a) {
    const Record r = db.read(a);
    if (!holds_data(r.state)) continue;
    for (Table &t : tables) {
      const auto range = std::equal_range(
          t.by_record.begin(), t.by_record.end(), std::make_pair(static_cast<int32_t>(a), 0u),
          [](const auto &x, const auto &y) { return x.first < y.first; });
      const auto count = range.second - range.first;
      if (r.state == RecordState::kDamaged) {
        for (auto it = range.first; it != range.second; ++it) t.matched[it->second] = true;
        continue;
      }
      const std::string who = index_name(t.key) + " (" + t.slot->file + ")";
      if (count == 0) {
        out.add(db.data_path(), db.record_offset(a),
                "record " + num(a) + " has no entry in " + who);
        continue;
      }
      if (count > 1) {
        const IndexEntry &second = t.walk.entries[(range.first + 1)->second];
        out.add(t.slot->file, second.node,
                index_name(t.key) + " holds " + num(static_cast<uint64_t>(count)) +
                    " entries for record " + num(a));
      }
      for (auto it = range.first; it != range.second; ++it) t.matched[it->second] = true;
      const IndexEntry &entry = t.walk.entries[range.first->second];
      std::vector<uint8_t> built = build_key(*t.definition, t.slot->ix, r.stored);
      std::vector<uint8_t> stored = entry.key;
      if (sequence_kind(t.slot->ix) && built.size() >= 4 && stored.size() == built.size()) {
        std::copy(stored.end() - 4, stored.end(), built.end() - 4);
      }
      if (stored.size() != built.size() ||
          bt_compare_keys(t.slot->ix, stored.data(), built.data()) != 0) {
        out.add(t.slot->file, entry.node,
                index_name(t.key) + ": the entry for record " + num(a) + " holds the key " +
                    quoted(entry.key) + ", but the record gives " + quoted(built));
      }
    }
  }
  for (const Table &t : tables) {
    for (size_t i = 0; i < t.walk.entries.size(); ++i) {
      if (t.matched[i]) continue;
      const IndexEntry &e = t.walk.entries[i];
      out.add(t.slot->file, e.node,
              index_name(t.key) + " has an entry (key " + quoted(e.key) + ") for record " +
                  std::to_string(e.record) + ", which is not a live record of " + db.data_path());
    }
  }
}

}  // namespace isamtool
