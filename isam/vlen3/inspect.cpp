// Looking into a pair that may be damaged (see vlen_inspect_block in
// isam/vlen3.h): map entries, blocks and the delete heap lists read from the
// files as they are, each value checked against the pair's sizes and the
// files' own sizes before it is used.
#include <cstdint>
#include <cstring>
#include <limits>

#include "isam/vlen3/internal.h"
#include "platform/platform.h"

namespace vlen3 {

// List i holds blocks of min_block + i * unit bytes: with min_block 20 and unit 10, list 2 is size
// 40, and head_offset puts its head 8 bytes past the map header.
HeapWalk::HeapWalk(const VlenFile &f, uint32_t i)
    : f_(f),
      size_(min_block(f) + i * unit(f)),
      head_at_(head_offset(f, size_)),
      link_at_(head_at_) {
  uint8_t word[4];
  head_read_ =
      plat_read_at(f.map_fd, head_at_, word, sizeof word) == static_cast<int32_t>(sizeof word);
  // An unreadable head leaves block_ at 0, which looks like an empty list; head_read() tells the
  // two apart.
  if (head_read_) block_ = isam::get_u32(word);
}

bool HeapWalk::read_image() {
  image_read_ = plat_read_at(f_.store_fd, block_, image_, sizeof image_) ==
                static_cast<int32_t>(sizeof image_);
  return image_read_;
}

void HeapWalk::next() {
  link_in_map_ = false;
  // Taken from the block being left, so it has to come before block_ is overwritten.
  link_at_ = block_ + kFreedLinkAt;
  block_ = image_read_ ? isam::get_u32(image_ + kFreedLinkAt) : 0;
  // The image belongs to the block just left. Clearing the flag makes a further next() without
  // read_image() end the walk instead of following the old link again.
  image_read_ = false;
}

}  // namespace vlen3

using namespace vlen3;

namespace {

uint64_t size_of_file(int fd) {
  // A size that can't be had counts as 0, so the range checks below find nothing inside the file.
  const int64_t size = plat_size(fd);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

extern "C" int64_t vlen_inspect_entries(VlenFile *file) {
  if (!handle_ok(file)) return -1;
  const uint64_t map = size_of_file(file->map_fd);
  const uint32_t base = h32(*file, VLEN_H_MAP_BASE);
  // Division drops an entry cut off at the end of the map: 100 bytes past the base hold 16 entries
  // of 6 bytes.
  const uint64_t held = map > base ? (map - base) / kEntrySize : 0;
  const uint32_t top = highest(*file);
  return static_cast<int64_t>(held < top ? held : top);
}

// Gives 1 with the entry, 0 with a zeroed entry when the map doesn't hold it, and -1 on a bad
// argument. Numbers above highest are still looked up.
extern "C" int16_t vlen_inspect_entry(VlenFile *file, uint32_t n, VlenMapEntry *entry) {
  if (!handle_ok(file)) return -1;
  if (entry == nullptr || n == 0) return VLEN_FAIL(kRoutineEntryRead, ERR_BAD_ARGUMENT);
  *entry = VlenMapEntry{};
  const uint64_t at = entry_offset(*file, n);
  // Tested in 64 bits before the cast below, which would otherwise wrap round to another place in
  // the map.
  if (at + kEntrySize > std::numeric_limits<uint32_t>::max()) return 0;
  uint8_t b[kEntrySize];
  if (plat_read_at(file->map_fd, static_cast<uint32_t>(at), b, sizeof b) !=
      static_cast<int32_t>(sizeof b)) {
    return 0;
  }
  entry->link = isam::get_u32(b);
  entry->length = isam::get_u16(b + 4);
  return 1;
}

extern "C" int64_t vlen_inspect_freed(VlenFile *file, uint8_t *marks, uint32_t size) {
  if (!handle_ok(file)) return -1;
  if (marks == nullptr && size != 0) return VLEN_FAIL(kRoutineEntryRead, ERR_BAD_ARGUMENT);
  for (uint32_t i = 0; i < size; ++i) marks[i] = 0;
  const uint32_t top = highest(*file);
  int64_t marked = 0;
  uint32_t n = h32(*file, VLEN_H_FREE_NUMBER_HEAD);
  // Each number at most once, so the walk ends within highest steps.
  while (n != 0 && n <= top && n < size && marks[n] == 0) {
    marks[n] = 1;
    ++marked;
    VlenMapEntry e{};
    if (vlen_inspect_entry(file, n, &e) != 1) break;
    n = e.link;
  }
  return marked;
}

extern "C" int16_t vlen_inspect_block(VlenFile *file, const VlenMapEntry *entry, void *data,
                                      uint32_t size, uint16_t *size_word) {
  if (!handle_ok(file)) return -1;
  if (entry == nullptr || (data == nullptr && size != 0)) {
    return VLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);
  }
  uint16_t unused = 0;
  uint16_t &word = size_word != nullptr ? *size_word : unused;
  // Stays 0 until the size word has been read, then keeps what the store says whatever the
  // verdict.
  word = 0;
  const VlenFile &f = *file;
  // The entry length counts the size word too, so a smaller one would wrap in the subtraction
  // below.
  if (entry->length < VLEN_SIZE_WORD) return VLEN_BLOCK_SHORT_ENTRY;
  const uint32_t length = entry->length - uint32_t{VLEN_SIZE_WORD};
  if (size < length) return VLEN_FAIL(kRoutineRead, ERR_BAD_ARGUMENT);

  const uint64_t end = size_of_file(f.store_fd);
  const uint32_t o = entry->link;
  if (o < data_start(f) || o + uint64_t{VLEN_SIZE_WORD} > end) return VLEN_BLOCK_OUTSIDE;
  // The size word and, where the store holds them, the bytes a freed image
  // puts after it.
  uint8_t head[VLEN_SIZE_WORD + sizeof isam::kDeletionMark];
  // A block at the very end of the store may have room for its size word alone; the deletion mark
  // is then not compared.
  const uint32_t want = o + uint64_t{sizeof head} <= end ? sizeof head : VLEN_SIZE_WORD;
  if (plat_read_at(f.store_fd, o, head, want) != static_cast<int32_t>(want)) {
    return VLEN_BLOCK_UNREADABLE;
  }
  word = isam::get_u16(head);
  // The block sizes of a pair are those block_size gives back unchanged, up
  // to max_block.
  if (word > max_block(f) || block_size(f, word) != word) return VLEN_BLOCK_NOT_A_SIZE;
  // Looser than check_block_word, which wants the exact block size: length 25 passes in a block of
  // 40 but not in one of 20.
  if (entry->length > word) return VLEN_BLOCK_TOO_SMALL;
  if (o + uint64_t{word} > end) return VLEN_BLOCK_PAST_END;
  if (want == sizeof head &&
      std::memcmp(head + VLEN_SIZE_WORD, isam::kDeletionMark, sizeof isam::kDeletionMark) == 0) {
    return VLEN_BLOCK_FREED;
  }
  // With no data to read, data may be null, so the transfer is skipped.
  if (length > 0 &&
      plat_read_at(f.store_fd, o + VLEN_SIZE_WORD, data, length) != static_cast<int32_t>(length)) {
    return VLEN_BLOCK_DATA_UNREADABLE;
  }
  return VLEN_BLOCK_SOUND;
}

// Returns the number of lists even when room is smaller, so a call with null and 0 tells how many
// to allocate.
extern "C" int32_t vlen_inspect_heap(VlenFile *file, VlenHeapList *lists, uint32_t room) {
  if (!handle_ok(file)) return -1;
  if (lists == nullptr && room != 0) return VLEN_FAIL(kRoutineHeadRead, ERR_BAD_ARGUMENT);
  const VlenFile &f = *file;
  const uint32_t heads = head_count_of(min_block(f), max_block(f), unit(f));
  // A sound list holds no more blocks than the store has room for.
  const uint32_t bound = store_end(f) / min_block(f) + 1;
  for (uint32_t i = 0; i < heads && i < room; ++i) {
    HeapWalk walk(f, i);
    VlenHeapList &list = lists[i];
    list = VlenHeapList{};
    list.size = static_cast<uint16_t>(walk.size());
    if (!walk.head_read()) {
      list.state = VLEN_HEAP_HEAD_UNREADABLE;
      continue;
    }
    while (walk.block() != 0) {
      // Counted before the image is read, so an unreadable block is included. With store_end 1000
      // and min_block 20 the bound is 51, and a looping chain stops at its 52nd step.
      if (++list.blocks > bound) {
        list.state = VLEN_HEAP_NO_END;
        break;
      }
      if (!walk.read_image()) {
        list.state = VLEN_HEAP_UNREADABLE;
        break;
      }
      walk.next();
    }
  }
  return static_cast<int32_t>(heads);
}
