// The definition block and the index half of the check: every index slot
// against its key, the structural checker of the index module, and every
// live record against every index.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "isam/repair/check.h"

namespace repair {

namespace {

std::string index_name(size_t k) {
  return "index " + num(k);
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

// Does the slot hold the index its key describes?
void check_slot_shape(size_t k, const KeyDefinition &key, const IndexSlot &slot, Findings &out) {
  const uint16_t mismatch = isam_slot_mismatch(slot.ix, &key.view);
  if (mismatch == 0) return;
  const uint8_t *h = slot.ix->header;
  const uint32_t at = slot.header_offset();
  const std::string who = index_name(k) + " (slot " + num(slot.slot) + ")";
  const auto add = [&](int field, const std::string &text) {
    out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_SLOT_SHAPE, slot.file, int64_t{at} + field, text);
  };
  if ((mismatch & ISAM_SLOT_KEY_LENGTH) != 0) {
    add(FLEN_H_KEY_LENGTH, who + ": key_length is " + num(h16(h, FLEN_H_KEY_LENGTH)) +
                               ", but key " + num(k) + " of the definition block needs " +
                               num(key.index_key_length()));
  }
  if ((mismatch & ISAM_SLOT_DUPLICATES) != 0) {
    add(FLEN_H_DUPLICATES, who + ": duplicates is " + num(h16(h, FLEN_H_DUPLICATES)) +
                               ", but key " + num(k) +
                               (key.duplicates() ? " allows duplicates" : " is unique"));
  }
  if ((mismatch & (ISAM_SLOT_DIRECTION | ISAM_SLOT_DIRECTION_WORD)) != 0) {
    add(FLEN_H_DIRECTION, who + ": direction is " + std::to_string(flen_direction(slot.ix)) +
                              ", but key " + num(k) + " is " +
                              (key.descending() ? "descending" : "ascending"));
  }
  if ((mismatch & ISAM_SLOT_KIND) != 0) {
    add(FLEN_H_KIND, who + ": kind is " + num(h16(h, FLEN_H_KIND)) + ", but key " + num(k) +
                         " needs " + num(key.comparison() | (key.duplicates() ? 0x10 : 0)));
  }
}

}  // namespace

void check_definition(const Database &db, Findings &out) {
  const std::string &file = db.user_header_path();
  if (!db.user_header_error().empty()) {
    out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_USER_HEADER, file, db.user_header_at(),
            db.user_header_error());
    return;
  }
  if (db.user_header().size() != 1024) {
    const bool fixed = db.kind() == DataKind::kFixed;
    out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_USER_HEADER, db.data_path(),
            fixed ? FLEN_H_USER_HEADER_SIZE : VLEN_H_USER_HEADER_SIZE,
            "user_header_size is " + num(db.user_header().size()) +
                "; a database keeps its 1024-byte definition block there");
  }
  const Definition &def = db.definition();
  if (!def.problem.empty()) {
    // A wiped block says more as that than as its first word's fault.
    const bool zeros =
        std::all_of(def.block.begin(), def.block.end(), [](uint8_t b) { return b == 0; });
    out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_DEFINITION, file,
            static_cast<int64_t>(db.user_header_at() + def.problem_at),
            zeros ? "the definition block (the key description) holds only zeros: it was wiped"
                  : def.problem);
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
        out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_DEFINITION, file, db.user_header_at(),
                "key " + num(k) + " has the segment " + num(s.offset) + "+" + num(s.length) +
                    ", past the " + num(room) + " bytes of a record");
      }
    }
  }
}

void check_indexes(const Database &db, Findings &out) {
  if (!db.index_error().empty()) {
    out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_INDEX_FILE, db.index_error_file(), -1,
            db.index_error());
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
  // The pages of an unused slot were appended after the end_offset the
  // header kept: the bytes past it are that slot's.
  flen_check_index_file(db.index_file(), db.index_path().c_str(),
                        main_unused ? FLEN_CHECK_TAIL_UNUSED : 0, add_flen_finding, &out);
  if (db.pending_file() != nullptr) {
    flen_check_index_file(db.pending_file(), db.pending_path().c_str(),
                          pending_unused ? FLEN_CHECK_TAIL_UNUSED : 0, add_flen_finding, &out);
  }

  if (keys > slots) {
    if (keys > db.main_slots() && db.pending_file() == nullptr) {
      out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_SLOTS, db.index_path(), FLEN_H_SLOTS_USED,
              "the definition block describes " + num(keys) + " keys, but the index file defines " +
                  num(db.main_slots()) + " indexes and there is no pending index file");
    } else {
      out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_SLOTS, db.index_path(), FLEN_H_SLOTS_USED,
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

  std::vector<IsamCheckIndex> checked;
  const size_t used = std::min(keys, slots);
  for (size_t k = 0; k < used; ++k) {
    const IndexSlot &slot = db.indexes()[k];
    const uint32_t at = slot.header_offset();
    const std::string who = index_name(k);
    check_slot_shape(k, def.keys[k], slot, out);

    checked.push_back({slot.ix, slot.file.c_str(), &def.keys[k].view});
    const IndexWalk walk = db.walk(slot);

    Structure structure;
    bt_check_each(slot.ix, slot.file.c_str(), keep_first, &structure);
    const uint32_t key_count = h32(slot.ix->header, FLEN_H_KEY_COUNT);
    const bool tree_agrees = walk.complete && walk.entries == live;
    if (key_count != live && tree_agrees && structure.code == BT_FINDING_KEY_COUNT) {
      // The tree and the data agree; only the counter is wrong.
      structure = Structure{};
      out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_KEY_COUNT, slot.file, at + FLEN_H_KEY_COUNT,
              who + ": key_count is " + num(key_count) + ", but the tree holds " + num(live) +
                  " entries, one for each of the " + num(live) + " live records");
    } else if (key_count != live) {
      out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_KEY_COUNT, slot.file, at + FLEN_H_KEY_COUNT,
              who + ": key_count is " + num(key_count) + ", but the data file holds " + num(live) +
                  " live records");
    }
    if (structure.found) {
      out.add(REPAIR_MODULE_BTREEV33, structure.code, slot.file, structure.offset,
              who + ": " + structure.text);
    }
    // Usually the structural checker has said why a walk stopped already.
    if (!walk.complete && !structure.found) {
      out.add(REPAIR_MODULE_REPAIR, REPAIR_FINDING_WALK, slot.file, walk.problem_node,
              who + ": node " + num(walk.problem_node) + ": " + walk.problem);
    }
  }
  // Every page of an index file claimed once; none lost.
  const auto main_used = static_cast<int32_t>(std::min<size_t>(used, db.main_slots()));
  bt_check_pages(db.index_file(), db.index_path().c_str(), main_used, 0, add_bt_finding, &out);
  if (db.pending_file() != nullptr) {
    bt_check_pages(db.pending_file(), db.pending_path().c_str(),
                   static_cast<int32_t>(used) - main_used, main_used, add_bt_finding, &out);
  }

  // Every live record once in every index, under the key built from it.
  isam_check_entries(db.fixed(), db.var(), db.data_path().c_str(), def.block.data(),
                     static_cast<uint32_t>(def.block.size()), checked.data(),
                     static_cast<int16_t>(checked.size()), add_isam_finding, &out);
}

}  // namespace repair
