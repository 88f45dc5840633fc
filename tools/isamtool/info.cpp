// `isamtool info N`: the file set and every header field that matters.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/btreev33.h"
#include "isam/flen3.h"
#include "isam/isamv3.h"
#include "isam/vlen3.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/explain.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// The numbers are written out in the text, so they must be kept in step with the two constants.
// Another value is shown raw, as in "7 unknown".
std::string status_text(uint16_t status) {
  if (status == FLEN_STATUS_CLEAN) return "42 clean";
  if (status == FLEN_STATUS_CHANGED) return "38 changed (not closed cleanly)";
  return std::to_string(status) + " unknown";
}

// Pads the label to 18 columns after a two-space indent, so values line up from the 21st column. A
// longer label pushes its value right, and the buffer cuts one off after 29 characters.
void line(std::ostream &out, const char *label, const std::string &value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "  %-18s", label);
  out << buf << value << '\n';
}

// Takes an unsigned value, so a negative one would print as a huge number. file_entry tests the
// sign first, and sharing gives its signed opener count to std::to_string instead.
std::string n(uint64_t v) {
  return std::to_string(v);
}

// The kind is tested before the size so that a directory or an unreadable file is not reported as
// missing. After that, a negative size is taken to mean there is no file.
std::string file_entry(const std::string &path) {
  const FileFacts f = file_facts(path);
  if (f.kind == FileKind::kDirectory) return path + " (a directory)";
  if (f.kind == FileKind::kUnreadable) return path + " (cannot be read)";
  const int64_t size = file_size(path);
  return size < 0 ? path + " (missing)" : path + " (" + n(static_cast<uint64_t>(size)) + " bytes)";
}

std::string sharing(int16_t openers, uint16_t exclusive, uint16_t locks) {
  return "openers " + std::to_string(openers) + ", exclusive " + n(exclusive) + ", locks " +
         n(locks);
}

// The header as the file holds it: an open adjusts its own copy of some
// fields.
FlenHeaderFields on_disk(const FlenFile *f) {
  FlenHeaderFields h{};
  // When the header cannot be read back from disk, the open handle's copy is shown instead, so the
  // report still has values but they may include the open's adjustments.
  if (flen_disk_header_fields(f, &h) != 0) flen_header_fields(f, &h);
  return h;
}

void fixed_data(const Database &db, std::ostream &out) {
  const FlenHeaderFields h = on_disk(db.fixed());
  out << "data file " << db.data_path() << '\n';
  line(out, "status", status_text(h.status));
  line(out, "magic", n(h.magic));
  line(out, "record length",
       n(h.record_length) + " (serial and " + n(h.record_length - uint32_t{ISAM_SERIAL_SIZE}) +
           " user bytes)");
  line(out, "user header", n(h.user_header_size) + " bytes");
  line(out, "end offset", n(h.end_offset));
  line(out, "records in use", n(h.in_use));
  line(out, "free chain", counted(h.free_count, "record", "records") + ", head " + n(h.free_head));
  line(out, "serial", n(h.serial));
  line(out, "update count", n(h.update_count));
  line(out, "sharing", sharing(h.openers, h.exclusive, h.lock_count));
}

// The non-empty delete heap lists, as the store's reader counts them.
std::string heap_lists(VlenFile *f) {
  // Called twice: without a buffer to learn how many lists there are, then to fill a vector of
  // that size. A different answer the second time counts as a failure, so a partly filled vector
  // is not printed.
  const int32_t sizes = vlen_inspect_heap(f, nullptr, 0);
  std::vector<VlenHeapList> lists(sizes > 0 ? static_cast<size_t>(sizes) : 0);
  if (sizes < 0 ||
      vlen_inspect_heap(f, lists.data(), static_cast<uint32_t>(lists.size())) != sizes) {
    return "heads cannot be read";
  }
  std::string text;
  for (const VlenHeapList &list : lists) {
    // One unreadable head replaces the whole text, including the lists already added.
    if (list.state == VLEN_HEAP_HEAD_UNREADABLE) return "heads cannot be read";
    if (list.blocks == 0) continue;
    // One block of size 64 and three of size 128 give "size 64: 1 block, size 128: 3 blocks".
    // VLEN_HEAP_NO_END is tested before the singular, so such a list reads "1+ blocks" even at a
    // count of one.
    text += (text.empty() ? "" : ", ") + std::string("size ") + n(list.size) + ": " +
            n(list.blocks) +
            (list.state == VLEN_HEAP_NO_END ? "+ blocks"
             : list.blocks == 1             ? " block"
                                            : " blocks");
  }
  return text.empty() ? "empty" : text;
}

// Unlike fixed_data, this shows the open handle's header fields without going through on_disk. The
// values stand under the map file's name, but the user header lies in the store file, so that line
// names its own path.
void var_data(const Database &db, std::ostream &out) {
  VlenFile *f = db.var();
  VlenHeaderFields h{};
  vlen_header_fields(f, &h);
  out << "map file " << db.data_path() << '\n';
  line(out, "status", status_text(h.status));
  line(out, "magic", n(h.magic));
  line(out, "highest record", n(h.highest));
  line(out, "freed numbers", n(h.free_numbers) + ", head " + n(h.free_number_head));
  line(out, "block sizes", n(h.min_block) + " to " + n(h.max_block) + " in units of " + n(h.unit));
  line(out, "map base", n(h.map_base));
  line(out, "store end", n(h.store_end));
  line(out, "heap bytes", std::to_string(h.heap_bytes));
  line(out, "delete heap", heap_lists(f));
  line(out, "user header", n(h.user_header_size) + " bytes in " + db.store_path());
  line(out, "serial", n(h.serial));
  line(out, "sharing", sharing(h.openers, h.exclusive, h.lock_count));
  if (db.data_recovery()) line(out, "opened", "read-only: the pair was not closed cleanly");
}

void index_file(const std::string &path, const FlenFile *f, std::ostream &out) {
  const FlenHeaderFields h = on_disk(f);
  out << "index file " << path << '\n';
  line(out, "status", status_text(h.status));
  line(out, "magic", n(h.magic));
  line(out, "slots",
       n(h.slots_used) + " of " + n(h.slot_count) + " defined, header area " + n(h.header_area) +
           " bytes");
  line(out, "end offset", n(h.end_offset));
  line(out, "update count", n(h.update_count));
  line(out, "sharing", sharing(h.openers, h.exclusive, h.lock_count));
}

// Describes one index from its open handle, in lines indented to fit under the key lines of
// run_info. An index is read through the same header fields as a data file, so record_length is
// the node size here and in_use counts nodes.
std::string slot_text(const IndexSlot &slot) {
  FlenHeaderFields h{};
  flen_header_fields(slot.ix, &h);
  std::string text = slot.file + " slot " + n(slot.slot) + ": kind " + n(h.kind) + ", " +
                     (h.duplicates ? "duplicates" : "unique") + ", " +
                     (h.direction < 0 ? "descending" : "ascending") + ", key length " +
                     n(h.key_length) + ", order " + n(h.order) + ", node size " +
                     n(h.record_length);
  text += "\n          root " + n(h.root) + ", nodes in use " + n(h.in_use) + ", free " +
          n(h.free_count) + " (head " + n(h.free_head) + "), key count " + n(h.key_count) +
          ", serial " + n(h.serial);
  // A result of 0 means the key kind has no built-in comparison, and the reader is told which
  // order the tool uses instead.
  if (bt_builtin_comparison(h.kind) == 0) {
    text += "\n          (a caller's comparison: this tool orders its keys as plain bytes)";
  }
  return text;
}

}  // namespace

// Only a failed open ends the report early, with the reason already written to err. Index, user
// header and definition problems are printed among the rest and change the exit code at the end.
int run_info(const std::string &name, std::ostream &out, std::ostream &err) {
  Database db;
  if (!db.open_or_say(name, err)) return kExitUsage;
  const bool fixed = db.kind() == DataKind::kFixed;
  out << "database  " << db.name() << '\n';
  out << "kind      " << (fixed ? "fixed-length records" : "variable-length records") << '\n';
  out << "files     " << file_entry(db.data_path()) << '\n';
  if (!fixed) out << "          " << file_entry(db.store_path()) << '\n';
  out << "          " << file_entry(db.index_path()) << '\n';
  if (db.pending_exists()) out << "          " << file_entry(db.pending_path()) << '\n';
  out << '\n';
  if (fixed) {
    fixed_data(db, out);
  } else {
    var_data(db, out);
  }
  // Either handle may be null, and its section is then left out; the index error below is printed
  // whether or not a section was.
  if (db.index_file() != nullptr) index_file(db.index_path(), db.index_file(), out);
  if (db.pending_file() != nullptr) index_file(db.pending_path(), db.pending_file(), out);
  if (!db.index_error().empty()) out << "index files: " << db.index_problem() << '\n';

  const Definition &def = db.definition();
  out << "\nkeys (" << def.keys.size() << " in the definition block)\n";
  for (size_t k = 0; k < def.keys.size(); ++k) {
    out << "  key " << k << "   " << describe_key(def.keys[k]) << '\n';
    // Keys and indexes are paired by position, and there may be fewer indexes than keys. A key
    // without one gets its description alone.
    if (k < db.indexes().size()) out << "          " << slot_text(db.indexes()[k]) << '\n';
  }
  // Continues where the keys stop: with two keys and three indexes, the loop above shows indexes 0
  // and 1 and this one shows index 2.
  for (size_t k = def.keys.size(); k < db.indexes().size(); ++k) {
    out << "  index " << k << " (no key describes it)\n          " << slot_text(db.indexes()[k])
        << '\n';
  }
  if (!db.user_header_error().empty()) {
    out << "  user header: " << db.user_header_error() << '\n';
  }
  if (!def.problem.empty()) out << "  definition block: " << def.problem << '\n';
  out << "\nrecords   " << db.counted_records() << '\n';
  // The result rests on these three texts alone. The header status words printed above are not
  // consulted here.
  const bool sound =
      db.index_error().empty() && db.user_header_error().empty() && def.problem.empty();
  return sound ? kExitSound : kExitProblems;
}

}  // namespace isamtool
