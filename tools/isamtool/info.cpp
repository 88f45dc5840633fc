// `isamtool info N`: the file set and every header field that matters.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "tools/isamtool/commands.h"
#include "tools/isamtool/database.h"
#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

// A status other than the two known ones keeps its number in the output, so nothing read from the
// header is lost.
std::string status_text(uint16_t status) {
  if (status == 42) return "42 clean";
  if (status == 38) return "38 changed (not closed cleanly)";
  return std::to_string(status) + " unknown";
}

// Only the label passes through the fixed buffer, padded so that values line up after 20
// characters; the value is streamed whole, so a long path is not cut.
void line(std::ostream &out, const char *label, const std::string &value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "  %-18s", label);
  out << buf << value << '\n';
}

std::string n(uint64_t v) {
  return std::to_string(v);
}

std::string file_entry(const std::string &path) {
  const int64_t size = file_size(path);
  // The sign is tested before the cast, since the -1 of a file that cannot be opened would turn
  // into a huge unsigned size.
  return size < 0 ? path + " (missing)" : path + " (" + n(static_cast<uint64_t>(size)) + " bytes)";
}

// Takes offsets, not a file, because the fixed-length and variable-length headers keep these three
// fields in different places. The opener count is read as signed, the other two as unsigned.
std::string sharing(const uint8_t *h, int openers, int exclusive, int locks) {
  return "openers " + std::to_string(isam::get_i16(h + openers)) + ", exclusive " +
         n(h16(h, exclusive)) + ", locks " + n(h16(h, locks));
}

// The header as the file holds it: an open adjusts its own copy of some
// fields.
const uint8_t *on_disk(const FlenFile *f, std::vector<uint8_t> &bytes) {
  // The caller owns bytes and must keep it alive as long as it uses the result, which normally
  // points into it. When the file is shorter than one slot, the result is the module's own header
  // copy instead.
  bytes = disk_bytes(f->fd, FLEN_SLOT_SIZE);
  return bytes.empty() ? f->header : bytes.data();
}

void fixed_data(const Database &db, std::ostream &out) {
  std::vector<uint8_t> disk;
  const uint8_t *h = on_disk(db.fixed(), disk);
  out << "data file " << db.data_path() << '\n';
  line(out, "status", status_text(h16(h, FLEN_H_STATUS)));
  line(out, "magic", n(h32(h, FLEN_H_MAGIC)));
  // The stored length includes the 4-byte serial before the user data: 104 is shown as 100 user
  // bytes.
  line(out, "record length",
       n(h16(h, FLEN_H_RECORD_LENGTH)) + " (serial and " + n(h16(h, FLEN_H_RECORD_LENGTH) - 4u) +
           " user bytes)");
  line(out, "user header", n(h16(h, FLEN_H_USER_HEADER_SIZE)) + " bytes");
  line(out, "end offset", n(h32(h, FLEN_H_END_OFFSET)));
  line(out, "records in use", n(h32(h, FLEN_H_IN_USE)));
  line(out, "free chain",
       counted(h32(h, FLEN_H_FREE_COUNT), "record", "records") + ", head " +
           n(h32(h, FLEN_H_FREE_HEAD)));
  line(out, "serial", n(h32(h, FLEN_H_SERIAL)));
  line(out, "update count", n(h16(h, FLEN_H_UPDATE_COUNT)));
  line(out, "sharing", sharing(h, FLEN_H_OPENERS, FLEN_H_EXCLUSIVE, FLEN_H_LOCK_COUNT));
}

// The non-empty delete heap lists, as the store's reader counts them.
std::string heap_lists(VlenFile *f) {
  // Asked twice: without a buffer for the number of lists, then with one of that size. A negative
  // first answer or a different second one means the lists cannot be relied on, and no partial
  // text is given.
  const int32_t sizes = vlen_inspect_heap(f, nullptr, 0);
  std::vector<VlenHeapList> lists(sizes > 0 ? static_cast<size_t>(sizes) : 0);
  if (sizes < 0 ||
      vlen_inspect_heap(f, lists.data(), static_cast<uint32_t>(lists.size())) != sizes) {
    return "heads cannot be read";
  }
  std::string text;
  for (const VlenHeapList &list : lists) {
    // One unreadable head discards the text gathered so far, so a partial list is never shown as
    // the whole heap.
    if (list.state == VLEN_HEAP_HEAD_UNREADABLE) return "heads cannot be read";
    if (list.blocks == 0) continue;
    // Gives, for example, "size 64: 3 blocks, size 128: 1 block". A list whose end was not found
    // gets a plus after its number, as in "7+ blocks", because the count is then only what was
    // reached.
    text += (text.empty() ? "" : ", ") + std::string("size ") + n(list.size) + ": " +
            n(list.blocks) +
            (list.state == VLEN_HEAP_NO_END ? "+ blocks"
             : list.blocks == 1             ? " block"
                                            : " blocks");
  }
  return text.empty() ? "empty" : text;
}

void var_data(const Database &db, std::ostream &out) {
  VlenFile *f = db.var();
  // These values come from the header copy held by the store module; on_disk serves FlenFile
  // handles only.
  const uint8_t *h = f->header;
  out << "map file " << db.data_path() << '\n';
  line(out, "status", status_text(h16(h, VLEN_H_STATUS)));
  line(out, "magic", n(h32(h, VLEN_H_MAGIC)));
  line(out, "highest record", n(h32(h, VLEN_H_HIGHEST)));
  line(out, "freed numbers",
       n(h32(h, VLEN_H_FREE_NUMBERS)) + ", head " + n(h32(h, VLEN_H_FREE_NUMBER_HEAD)));
  line(out, "block sizes",
       n(h16(h, VLEN_H_MIN_BLOCK)) + " to " + n(h16(h, VLEN_H_MAX_BLOCK)) + " in units of " +
           n(h16(h, VLEN_H_UNIT)));
  line(out, "map base", n(h32(h, VLEN_H_MAP_BASE)));
  line(out, "store end", n(h32(h, VLEN_H_STORE_END)));
  // Goes around n() because the field is signed: n() would print -1 as 18446744073709551615.
  line(out, "heap bytes", std::to_string(isam::get_i32(h + VLEN_H_HEAP_BYTES)));
  line(out, "delete heap", heap_lists(f));
  line(out, "user header", n(h16(h, VLEN_H_USER_HEADER_SIZE)) + " bytes in " + db.store_path());
  line(out, "serial", n(h32(h, VLEN_H_SERIAL)));
  line(out, "sharing", sharing(h, VLEN_H_OPENERS, VLEN_H_EXCLUSIVE, VLEN_H_LOCK_COUNT));
  if (db.data_recovery()) line(out, "opened", "read-only: the pair was not closed cleanly");
}

// Serves .nx and .nx$ alike. What it prints comes from the first FLEN_SLOT_SIZE bytes, where the
// file-wide fields share the header of slot 0; slot_text covers the fields of a single index.
void index_file(const std::string &path, const FlenFile *f, std::ostream &out) {
  std::vector<uint8_t> disk;
  const uint8_t *h = on_disk(f, disk);
  out << "index file " << path << '\n';
  line(out, "status", status_text(h16(h, FLEN_H_STATUS)));
  line(out, "magic", n(h32(h, FLEN_H_MAGIC)));
  line(out, "slots",
       n(h32(h, FLEN_H_SLOTS_USED)) + " of " + n(h16(h, FLEN_H_SLOT_COUNT)) +
           " defined, header area " + n(h32(h, FLEN_H_HEADER_AREA)) + " bytes");
  line(out, "end offset", n(h32(h, FLEN_H_END_OFFSET)));
  line(out, "update count", n(h16(h, FLEN_H_UPDATE_COUNT)));
  line(out, "sharing", sharing(h, FLEN_H_OPENERS, FLEN_H_EXCLUSIVE, FLEN_H_LOCK_COUNT));
}

// Reads the header held by the open index handle, not the disk. The direction is a signed field,
// and any negative value means descending.
std::string slot_text(const IndexSlot &slot) {
  const uint8_t *h = slot.ix->header;
  const uint16_t kind = h16(h, FLEN_H_KIND);
  std::string text = slot.file + " slot " + n(slot.slot) + ": kind " + n(kind) + ", " +
                     (h16(h, FLEN_H_DUPLICATES) ? "duplicates" : "unique") + ", " +
                     (isam::get_i16(h + FLEN_H_DIRECTION) < 0 ? "descending" : "ascending") +
                     ", key length " + n(h16(h, FLEN_H_KEY_LENGTH)) + ", order " +
                     n(h16(h, FLEN_H_ORDER)) + ", node size " + n(h16(h, FLEN_H_RECORD_LENGTH));
  text += "\n          root " + n(h32(h, FLEN_H_ROOT)) + ", nodes in use " +
          n(h32(h, FLEN_H_IN_USE)) + ", free " + n(h32(h, FLEN_H_FREE_COUNT)) + " (head " +
          n(h32(h, FLEN_H_FREE_HEAD)) + "), key count " + n(h32(h, FLEN_H_KEY_COUNT)) +
          ", serial " + n(h32(h, FLEN_H_SERIAL));
  // The four types excepted here are the ones comparison_name has names for; a type added there
  // needs adding here too. A kind of 0x42 has type 2 and gets the note.
  if ((kind & 0x0F) != 1 && (kind & 0x0F) != 3 && (kind & 0x0F) != 4 && (kind & 0x0F) != 5) {
    text += "\n          (a caller's comparison: this tool orders its keys as plain bytes)";
  }
  return text;
}

}  // namespace

int run_info(const std::string &name, std::ostream &out, std::ostream &err) {
  Database db;
  if (!db.open_or_say(name, err)) return kExitUsage;
  const bool fixed = db.kind() == DataKind::kFixed;
  out << "database  " << db.name() << '\n';
  out << "kind      " << (fixed ? "fixed-length records" : "variable-length records") << '\n';
  out << "files     " << file_entry(db.data_path()) << '\n';
  if (!fixed) out << "          " << file_entry(db.store_path()) << '\n';
  // The .nx file is listed even when it is absent, with "(missing)" after it, as each database is
  // expected to have one; .nx$ is optional and appears only when found.
  out << "          " << file_entry(db.index_path()) << '\n';
  if (db.pending_exists()) out << "          " << file_entry(db.pending_path()) << '\n';
  out << '\n';
  if (fixed) {
    fixed_data(db, out);
  } else {
    var_data(db, out);
  }
  // The handle is null when the file was not opened, so a database with unusable index files still
  // gets the rest of its report.
  if (db.index_file() != nullptr) index_file(db.index_path(), db.index_file(), out);
  if (db.pending_file() != nullptr) index_file(db.pending_path(), db.pending_file(), out);
  if (!db.index_error().empty()) out << "index files: " << db.index_problem() << '\n';

  const Definition &def = db.definition();
  out << "\nkeys (" << def.keys.size() << " in the definition block)\n";
  for (size_t k = 0; k < def.keys.size(); ++k) {
    out << "  key " << k << "   " << describe_key(def.keys[k]) << '\n';
    // Keys and indexes pair up by position, and there can be fewer indexes than keys; the bounds
    // test lets such a key appear without a slot.
    if (k < db.indexes().size()) out << "          " << slot_text(db.indexes()[k]) << '\n';
  }
  // Goes on where the keys ended: with 2 keys and 3 indexes, only index 2 is listed here.
  for (size_t k = def.keys.size(); k < db.indexes().size(); ++k) {
    out << "  index " << k << " (no key describes it)\n          " << slot_text(db.indexes()[k])
        << '\n';
  }
  if (!db.user_header_error().empty()) {
    out << "  user header: " << db.user_header_error() << '\n';
  }
  if (!def.problem.empty()) out << "  definition block: " << def.problem << '\n';
  out << "\nrecords   " << db.counted_records() << '\n';
  // Only these three texts decide the exit code. An unclean status is printed above but does not
  // by itself change the result.
  const bool sound =
      db.index_error().empty() && db.user_header_error().empty() && def.problem.empty();
  return sound ? kExitSound : kExitProblems;
}

}  // namespace isamtool
