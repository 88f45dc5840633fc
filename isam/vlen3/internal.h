// Inside of the variable-length record files: routine numbers, codes, the
// handle behind a VlenFile pointer, header field access and the steps the
// record operations are made of.
//
// The byte layouts of the map and the store file, with the offsets that
// follow from the header, are drawn in isam/vlen3.h. The block size of a
// length L is min_block when L < min_block, else L rounded up to a multiple
// of unit.
#ifndef ISAM_VLEN3_INTERNAL_H
#define ISAM_VLEN3_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "isam/bytes.h"
#include "isam/errstat.h"
#include "isam/vlen3.h"

namespace vlen3 {

// Routine numbers, as the error record shows them.
enum Routine : int16_t {
  kRoutineHandle = 0,
  kRoutineCreate = 400,
  kRoutineOpen = 401,
  kRoutineRead = 402,
  kRoutineWrite = 403,
  kRoutineDelete = 404,
  kRoutineClose = 405,  // close and flush
  kRoutineNewRecord = 407,
  kRoutineInfo = 408,
  kRoutineEntrySeek = 409,
  kRoutineLinkRead = 410,
  kRoutineImageWrite = 411,
  kRoutineHeadWrite = 412,
  kRoutineHeadRead = 413,
  kRoutineHeadSeek = 414,
  kRoutineEntryWrite = 415,
  kRoutineEntryRead = 416,
  kRoutineHeaderWrite = 417,
  kRoutineHeaderRead = 418,
  kRoutineSetMode = 425,
  kRoutineReadUserHeader = 426,
  kRoutineWriteUserHeader = 427,
};

// Codes of this module (the common ones are ERR_* in isam/errstat.h).
enum Code : int16_t {
  kCodeMapOpen = 432,
  kCodeStoreOpen = 433,
  kCodeHeads = 434,
  kCodeUnclean = 435,
  kCodeTooLong = VLEN_ERR_TOO_LONG,
  kCodeHandle = 439,
  // A map entry, heap chain, freed-number chain or block image that cannot
  // be what the file says it is.
  kCodeDamaged = 440,
  // A map header whose geometry or counters describe no valid pair.
  kCodeBadHeader = 441,
  // A store file whose 6-byte copy of the geometry disagrees with the map
  // header, or that is too short to hold its user header.
  kCodeStoreMismatch = 442,
  // A new block or record number would lie past a 32-bit file offset.
  kCodeFull = 443,
  // A write went only part way over a map entry, a heap head, a freed image
  // or a record's block in place: the pair is no longer marked clean.
  kCodeDamagedPair = 444,
};

// Notes a write over existing structures of the pair that moved some but
// not all of its bytes (see Handle::damaged).
inline void note_partial_write(VlenFile &f, int32_t put, uint32_t wanted);
// Records a failure of this module at the line of the check; always -1.
#define VLEN_FAIL(routine, code) ERR_FAIL(ERR_PATH_VLEN3, (routine), (code))

constexpr uint32_t kStoreHeaderSize = VLEN_STORE_HEADER_SIZE;
constexpr uint32_t kFreedImageSize = VLEN_FREED_IMAGE_SIZE;
constexpr uint32_t kEntrySize = VLEN_ENTRY_SIZE;
// Where a freed image keeps the next freed block of its size: after the
// size word and the deletion mark.
constexpr uint32_t kFreedLinkAt = VLEN_SIZE_WORD + sizeof isam::kDeletionMark;

// Defaults of vlen_create and the bounds it keeps block sizes within.
constexpr uint16_t kDefaultMinBlock = 11;
constexpr uint16_t kDefaultMaxBlock = 10000;
constexpr uint16_t kDefaultUnit = 10;
constexpr uint16_t kLargestMaxBlock = 30000;  // before rounding to the unit
constexpr uint16_t kLargestUnit = VLEN_LARGEST_UNIT;

// Bytes of pages a bulk build holds per file before it writes them back:
// both files grow at their ends, so a few MiB make long transfers.
constexpr uint32_t kBulkStoreBudget = 4u << 20;
constexpr uint32_t kBulkMapBudget = 2u << 20;

// The map entries this handle read or wrote last, as they are on disk.
// Reading a record asks for its entry more than once in a row (its stored
// length, then its data; the ISAM layer's record length query), and writing
// a new record reads the entry vlen_new_record has just written, so a
// handful of them saves those transfers. A write of an entry replaces it
// once the write has gone through in full; until then it is dropped, so a
// failed or partial write is never answered from memory. Nothing else
// changes these files while the handle is open.
struct EntryCache {
  static constexpr int kSize = 4;
  struct Slot {
    uint32_t n = 0;  // record number; 0 = slot unused
    uint32_t link = 0;
    uint16_t length = 0;
  };
  Slot slots[kSize];
  int next = 0;  // slot replaced by the next insertion

  const Slot *find(uint32_t n) const {
    for (const Slot &s : slots) {
      if (s.n == n && n != 0) return &s;
    }
    return nullptr;
  }
  void put(uint32_t n, uint32_t link, uint16_t length) {
    drop(n);
    slots[next] = Slot{n, link, length};
    next = (next + 1) % kSize;
  }
  void drop(uint32_t n) {
    for (Slot &s : slots) {
      if (s.n == n) s = Slot{};
    }
  }
};

// Runs of map entries as the map file holds them, read a page at a time:
// a read of one entry brings its neighbours along for the price of the same
// transfer, so records whose numbers lie near one another (a scan of a file
// written in key order, a small file read at random) have their entries
// read once. A page covers kEntries entries from a multiple of kEntries + 1;
// it holds only entries up to highest as it was when it was read, and grows
// when the entry right after its last one is written. A write of an entry
// that has gone through in full puts the bytes into the page that holds it;
// one that has not drops that page. 16 pages, at most 64 KiB a handle,
// allocated at the first read.
struct EntryPages {
  static constexpr int kPages = 16;
  static constexpr uint32_t kEntries = 680;  // 4080 bytes
  static constexpr uint32_t kBytes = kEntries * 6;
  struct Page {
    uint32_t first = 0;  // number of its first entry; 0 = unused
    uint32_t count = 0;  // entries it holds
    uint32_t used = 0;   // clock when last used
    uint8_t *bytes = nullptr;
  };
  Page pages[kPages];
  uint32_t clock = 0;
  uint8_t *storage = nullptr;

  static uint32_t first_of(uint32_t n) { return (n - 1) / kEntries * kEntries + 1; }
  Page *holding(uint32_t n) {
    const uint32_t first = first_of(n);
    for (Page &p : pages) {
      if (p.first == first && n - first < p.count) {
        p.used = ++clock;
        return &p;
      }
    }
    return nullptr;
  }
  // The page holding n, looked at without counting as a use.
  const Page *peek(uint32_t n) const {
    const uint32_t first = first_of(n);
    for (const Page &p : pages) {
      if (p.first == first && n - first < p.count) return &p;
    }
    return nullptr;
  }
  // The page to read the run from first into: the one that has it already,
  // else an unused or the least recently used one; null without memory.
  Page *to_fill(uint32_t first);
  void wrote(uint32_t n, const uint8_t *entry, bool in_full);
  EntryPages() = default;
  EntryPages(const EntryPages &) = delete;
  EntryPages &operator=(const EntryPages &) = delete;
  ~EntryPages() { delete[] storage; }
};

// The allocation behind every VlenFile pointer this module hands out. The
// public part comes first, so the two pointers are interchangeable.
struct Handle {
  VlenFile file{};
  // Size of the store file when it was opened. Blocks that map entries name
  // lie below the larger of this and store_end.
  uint32_t store_size_at_open = 0;
  // One block image (max_block bytes), for writing a block in one transfer
  // and reading a record together with its size word.
  uint8_t *scratch = nullptr;
  uint32_t scratch_size = 0;
  // A write went only part way over something the files already held (a map
  // entry, a heap head or freed image, a block rewritten in place): what
  // that structure says can no longer be trusted, so the header is never
  // again written with 42 while the pair is open.
  bool damaged = false;
  EntryCache entries;
  EntryPages pages;

  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { delete[] scratch; }
};

inline Handle &handle_of(VlenFile &f) {
  return *reinterpret_cast<Handle *>(&f);
}

inline void note_partial_write(VlenFile &f, int32_t put, uint32_t wanted) {
  if (put > 0 && static_cast<uint32_t>(put) < wanted) handle_of(f).damaged = true;
}

// ---- header fields of the working copy ----

inline uint16_t h16(const VlenFile &f, size_t off) {
  return isam::get_u16(f.header + off);
}
inline uint32_t h32(const VlenFile &f, size_t off) {
  return isam::get_u32(f.header + off);
}
inline void set_h16(VlenFile &f, size_t off, uint16_t v) {
  isam::put_u16(f.header + off, v);
}
inline void set_h32(VlenFile &f, size_t off, uint32_t v) {
  isam::put_u32(f.header + off, v);
}

inline uint16_t min_block(const VlenFile &f) {
  return h16(f, VLEN_H_MIN_BLOCK);
}
inline uint16_t max_block(const VlenFile &f) {
  return h16(f, VLEN_H_MAX_BLOCK);
}
inline uint16_t unit(const VlenFile &f) {
  return h16(f, VLEN_H_UNIT);
}
inline uint32_t highest(const VlenFile &f) {
  return h32(f, VLEN_H_HIGHEST);
}
inline uint32_t store_end(const VlenFile &f) {
  return h32(f, VLEN_H_STORE_END);
}
inline int32_t heap_bytes(const VlenFile &f) {
  return isam::get_i32(f.header + VLEN_H_HEAP_BYTES);
}
inline void set_heap_bytes(VlenFile &f, int32_t v) {
  isam::put_i32(f.header + VLEN_H_HEAP_BYTES, v);
}
// Whether image (kFreedImageSize bytes read at a block on the list of size
// s) is a freed image of a block of that size: the deletion mark after the
// size word, and an old map entry length that gives that block size.
bool freed_image_of_size(const VlenFile &f, const uint8_t *image, uint32_t s);
// Map offset of the delete heap head of block size s (a size the header's
// geometry gives).
inline uint32_t head_offset(const VlenFile &f, uint32_t s) {
  return VLEN_HEADER_SIZE + 4u * ((s - min_block(f)) / unit(f));
}
inline uint32_t data_start(const VlenFile &f) {
  return kStoreHeaderSize + h16(f, VLEN_H_USER_HEADER_SIZE);
}

// ---- geometry ----

// Block size of a length (data length + 2), for a length of at most max_block.
uint32_t block_size_of(uint16_t min_block, uint16_t unit, uint32_t length);
inline uint32_t block_size(const VlenFile &f, uint32_t length) {
  return block_size_of(min_block(f), unit(f), length);
}
// map_base for a geometry.
uint32_t map_base_of(uint16_t min_block, uint16_t max_block, uint16_t unit);
// Number of delete heap heads for a geometry.
uint32_t head_count_of(uint16_t min_block, uint16_t max_block, uint16_t unit);

// Why a header (with the store's first 6 bytes and both file sizes) cannot
// describe a valid pair: 0 when it can, else kCodeBadHeader or
// kCodeStoreMismatch.
int16_t header_problem(const uint8_t *header, const uint8_t *store_copy, int64_t map_size,
                       int64_t store_size);

// True when a block of size s at store offset o lies inside the store's
// block area.
bool block_in_store(const Handle &h, uint32_t o, uint32_t s);

// ---- header transfers (417, 418) ----

// Writes the working copy with status 42 (clean) or 38; nothing on a
// read-only handle. On failure the working copy keeps its old status, so the
// next change tries again.
int16_t write_header(VlenFile &f, bool clean);
// Reads 234 bytes at offset 0 of fd.
int16_t read_header(int fd, uint8_t *out);
// Writes status 38 when the header still says 42 (the first change since the
// file was last clean).
int16_t mark_changed(VlenFile &f);

// ---- map entries (409, 415, 416) ----

struct MapEntry {
  uint32_t link = 0;    // block offset, or the next freed record number
  uint16_t length = 0;  // data length + 2; 0 = no data
};

// Number 0 or above highest reads as all zeros without a transfer.
// Where record n's map entry lies (n from 1), in 64 bits.
uint64_t entry_offset(const VlenFile &f, uint32_t n);
int16_t read_entry(VlenFile &f, uint32_t n, MapEntry &out);
// Raises highest to n when n is highest + 1 (after the write succeeded).
int16_t write_entry(VlenFile &f, uint32_t n, const MapEntry &e);
// Replaces the entry of a number given out (it held old) with now. A write
// that went part way is undone by writing old back, so the entry never
// stays half one and half the other.
int16_t replace_entry(VlenFile &f, uint32_t n, const MapEntry &old, const MapEntry &now);
// An entry with data whose length or block cannot be right.
bool entry_damaged(const Handle &h, const MapEntry &e);

// ---- the delete heap and record numbers ----

// Takes a block for length L: from the list of exactly its size, else at
// store_end. appended tells which, so a caller can give an appended block
// back with undo_append when it cannot use it.
int16_t take_block(Handle &h, uint32_t length, uint32_t &offset, bool &appended);
void undo_append(Handle &h, uint32_t offset);
// Puts the block at o, last used with map entry length L, on its list.
int16_t free_block(Handle &h, uint32_t o, uint16_t length);
// Reads the block's size word and checks it against the entry (440 under
// routine when it disagrees, 1 or 2 when the read fails).
int16_t check_block_word(Handle &h, const MapEntry &e, int16_t routine);

int16_t take_number(Handle &h, uint32_t &n);
// Puts number n, whose entry now reads old, on the freed-number chain.
int16_t free_number(Handle &h, uint32_t n, const MapEntry &old);

// Reads the delete heap head for block size s (413, 414).
int16_t read_head(VlenFile &f, uint32_t s, uint32_t &head);

// One delete heap list as the files hold it now (the check and the
// inspection, which read a pair that may be damaged): the list of block
// size min_block + i * unit, followed from its head a block at a time.
// Nothing it reads is taken for sound and it sets no bound: a caller judges
// each block, and how far to go, before it steps on. Records no failure.
class HeapWalk {
 public:
  HeapWalk(const VlenFile &f, uint32_t i);
  uint32_t size() const { return size_; }
  uint32_t head_at() const { return head_at_; }  // map offset of the head
  bool head_read() const { return head_read_; }
  // Store offset of the block now; 0 once the list ends (or the head could
  // not be read).
  uint32_t block() const { return block_; }
  // The link that named it: the head in the map, else the link in the
  // previous block's image in the store.
  bool link_in_map() const { return link_in_map_; }
  uint32_t link_at() const { return link_at_; }
  // Reads the block's freed image (kFreedImageSize bytes); false when it
  // cannot be read in full.
  bool read_image();
  const uint8_t *image() const { return image_; }
  // Steps to the block the image read names; ends the walk when no image
  // was read.
  void next();

 private:
  const VlenFile &f_;
  uint32_t size_, head_at_;
  bool head_read_ = false, image_read_ = false, link_in_map_ = true;
  uint32_t block_ = 0, link_at_;
  uint8_t image_[kFreedImageSize] = {};
};

// ---- handle check ----

// Code 439 under routine 0 for a handle this module did not give out.
bool handle_ok(const VlenFile *f);

}  // namespace vlen3

#endif
