// Page pools: the buffers through which the B-tree reads and writes the pages
// of index slots.
//
// A pool is one allocation: a table of `count` entries, then `count` page
// buffers of the pool's page size (a private pool: its slot's record_length;
// the shared pool: the largest record_length among the open index slots when
// it was built).
//
//   [entry 0][entry 1]...[entry n-1][buffer 0][buffer 1]...[buffer n-1]
//
// A page is found by its address and the slot handle that loaded it. A miss
// replaces the entry used longest ago by the process-wide clock (the first
// entry with the smallest stamp below the clock; the first entry when no stamp
// lies below it), writing it back first when it is dirty.
//
// A write-back that resets the clock to 0 (every flush does) would leave the
// stamps of earlier uses above it: every entry used after the reset would
// then look older than every entry left from before it, and the pages just
// read (the root, the leaf below it) would push each other out at every
// miss. So when the clock starts again, the stamps of every pool are
// renumbered by age, the entry used longest ago getting 0: the first miss
// after a reset still takes the first entry (no stamp lies below 0), and from
// then on the entry used longest ago is replaced again.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "isam/flen3/internal.h"

namespace flen {

namespace {

// A pool whose table and buffers are one block.
FlenPoolEntry *build_pool(uint16_t page_size, int16_t count) {
  const size_t size = static_cast<size_t>(count > 0 ? count : 0) *
                      (static_cast<size_t>(page_size) + sizeof(FlenPoolEntry));
  if (size == 0) {
    FLEN_FAIL(kRoutineBuildPool, ERR_BAD_ARGUMENT);
    return nullptr;
  }
  auto *block = static_cast<uint8_t *>(std::calloc(size, 1));
  if (block == nullptr) {
    FLEN_FAIL(kRoutineBuildPool, ERR_NO_MEMORY);
    return nullptr;
  }
  auto *pool = reinterpret_cast<FlenPoolEntry *>(block);
  uint8_t *buffers = block + static_cast<size_t>(count) * sizeof(FlenPoolEntry);
  for (int16_t i = 0; i < count; ++i) {
    pool[i] = FlenPoolEntry{0, nullptr, 0, 0, buffers + static_cast<size_t>(i) * page_size};
  }
  return pool;
}

void free_pool(FlenPoolEntry *pool) {
  std::free(pool);
}

void empty_entry(FlenPoolEntry &e) {
  e.page = 0;
  e.owner = nullptr;
  e.stamp = 0;
  e.dirty = 0;
}

// Empties entry i and moves it behind the filled entries, keeping them a
// prefix of the table (buffers travel with their entries).
void drop_entry(FlenPoolEntry *pool, int16_t count, int16_t i) {
  empty_entry(pool[i]);
  std::rotate(pool + i, pool + i + 1, pool + count);
}

uint16_t largest_open_page() {
  uint16_t largest = 0;
  for (uint32_t i = 0; i < state.open.count; ++i) {
    largest = std::max(largest, record_length(state.open.slots[i]));
  }
  return largest;
}

// Points every open slot of the shared kind at the current shared pool (or at
// nothing, while there is none).
void attach_shared_slots() {
  for (uint32_t i = 0; i < state.open.count; ++i) {
    FlenFile *s = state.open.slots[i];
    if (s->pool_kind != 2) continue;
    s->pool = state.shared_pool;
    s->pool_count = &state.shared_count;
  }
}

// Writes back and releases the shared pool; no slot keeps a pointer into it.
int16_t drop_shared_pool() {
  if (state.shared_pool == nullptr) return 0;
  if (pool_write_back(state.shared_pool, state.shared_count, true) != 0) return -1;
  free_pool(state.shared_pool);
  state.shared_pool = nullptr;
  attach_shared_slots();
  return 0;
}

int16_t build_shared_pool(int16_t count) {
  FlenPoolEntry *pool = build_pool(largest_open_page(), count);
  if (pool == nullptr) return -1;
  state.shared_pool = pool;
  state.shared_count = count;
  attach_shared_slots();
  return 0;
}

void release_private_pool(FlenFile *slot) {
  if (slot->pool_kind == 1) {
    free_pool(slot->pool);
    delete slot->pool_count;
  }
  slot->pool = nullptr;
  slot->pool_count = nullptr;
}

int16_t make_private_pool(FlenFile *slot, int16_t count) {
  auto *count_word = new (std::nothrow) int16_t(count);
  if (count_word == nullptr) return FLEN_FAIL(kRoutineSetBuffers, ERR_NO_MEMORY);
  FlenPoolEntry *pool = build_pool(record_length(slot), count);
  if (pool == nullptr) {
    delete count_word;
    return -1;
  }
  slot->pool = pool;
  slot->pool_count = count_word;
  slot->pool_kind = 1;
  return 0;
}

// A slot left without buffers by a failed rebuild gets them back at its next
// page request: the shared pool is rebuilt, or a private pool of the default
// count is made.
bool ensure_pool(FlenFile *slot) {
  if (slot->pool != nullptr) return true;
  if (slot->pool_kind == 2) return build_shared_pool(state.shared_count) == 0;
  return make_private_pool(slot, state.default_count) == 0;
}

bool recovering(const FlenFile *slot) {
  return (slot->primary->mode & FLEN_MODE_RECOVERY) != 0;
}

// The buffer a recovery-mode slot reads into. It never keeps a page there;
// since the shared pool may hold pages of other files, the entry is written
// back and emptied first, so their pages are never overwritten in place. The
// last entry is used because emptying it keeps the filled entries a prefix.
FlenPoolEntry *recovery_entry(FlenFile *slot) {
  FlenPoolEntry &e = slot->pool[*slot->pool_count - 1];
  if (e.page != 0) {
    if (e.dirty != 0) {
      if (flen_write(e.owner, static_cast<int32_t>(e.page), e.buffer) != record_length(e.owner)) {
        return nullptr;
      }
      e.dirty = 0;
    }
    empty_entry(e);
  }
  return &e;
}

// The scan common to both page requests. Returns the hit (hit = true) or the
// victim.
FlenPoolEntry *choose_entry(FlenFile *slot, uint32_t page, bool &hit) {
  FlenPoolEntry *pool = slot->pool;
  const int16_t count = *slot->pool_count;
  FlenPoolEntry *victim = &pool[0];
  uint16_t limit = state.clock;
  hit = false;
  for (int16_t i = 0; i < count; ++i) {
    FlenPoolEntry &e = pool[i];
    if (e.page == page && e.owner == slot) {
      hit = true;
      return &e;
    }
    if (e.stamp < limit) {
      victim = &e;
      limit = e.stamp;
    }
    if (e.page == 0) break;
  }
  return victim;
}

// Writes a dirty victim to its owner's file before its buffer is reused. A
// page whose write fails stays dirty in its entry: it holds the only copy of
// its changes, and the next flush or close tries it again.
bool write_back_victim(FlenPoolEntry &victim) {
  if (victim.dirty == 0) return true;
  if (flen_write(victim.owner, static_cast<int32_t>(victim.page), victim.buffer) !=
      record_length(victim.owner)) {
    return false;
  }
  victim.dirty = 0;
  return true;
}

// Common checks of a page request; false with the failure recorded.
bool page_request_ok(FlenFile *index, int32_t page, int16_t routine) {
  if (!is_open_index_slot(index)) {
    FLEN_FAIL(routine, ERR_BAD_ARGUMENT);
    return false;
  }
  // Address 0 means "no page" and the header area holds no pages.
  if (page < 0 || static_cast<uint32_t>(page) < index->primary->header_bytes) {
    FLEN_FAIL(routine, ERR_BAD_ARGUMENT);
    return false;
  }
  if (!ensure_pool(index)) {
    FLEN_FAIL(routine, 0);
    return false;
  }
  return true;
}

// Age of a stamp at the current clock (the clock wraps at 65536).
uint16_t age(uint16_t stamp) {
  return static_cast<uint16_t>(state.clock - stamp);
}

// Renumbers the stamps of the filled entries of one pool 0, 1, ... from the
// entry used longest ago, ties in table order.
void rank_stamps(FlenPoolEntry *pool, int16_t count) {
  if (pool == nullptr) return;
  int16_t filled = 0;
  while (filled < count && pool[filled].page != 0) ++filled;
  if (filled == 0) return;
  // Each entry's age and table position in one word, older first and ties
  // in table order when sorted ascending. A flush does this for every pool,
  // so a pool of up to 64 pages is sorted on the stack.
  constexpr int16_t kOnStack = 64;
  uint32_t on_stack[kOnStack];
  uint32_t *order =
      filled <= kOnStack ? on_stack : new (std::nothrow) uint32_t[static_cast<size_t>(filled)];
  // Without room to sort, the stamps stay as they are: only the order of
  // replacement suffers until the clock has passed them.
  if (order == nullptr) return;
  for (int16_t i = 0; i < filled; ++i) {
    const uint32_t younger = 0xFFFFu - age(pool[i].stamp);
    order[i] = (younger << 16) | static_cast<uint32_t>(i);
  }
  // The words are distinct (each holds its table position), so any sort
  // gives the same order: a pool's few entries are put in order by
  // insertion, which for them costs a fraction of the general sort.
  if (filled <= 16) {
    for (int16_t i = 1; i < filled; ++i) {
      const uint32_t w = order[i];
      int16_t j = i;
      for (; j > 0 && order[j - 1] > w; --j) order[j] = order[j - 1];
      order[j] = w;
    }
  } else {
    std::sort(order, order + filled);
  }
  for (int16_t r = 0; r < filled; ++r) pool[order[r] & 0xFFFFu].stamp = static_cast<uint16_t>(r);
  if (order != on_stack) delete[] order;
}

// Sets the clock to 0, renumbering the stamps of every pool first.
void restart_clock() {
  if (state.clock == 0) return;
  for (uint32_t i = 0; i < state.open.count; ++i) {
    FlenFile *s = state.open.slots[i];
    if (s->pool_kind == 1 && s->pool_count != nullptr) rank_stamps(s->pool, *s->pool_count);
  }
  rank_stamps(state.shared_pool, state.shared_count);
  state.clock = 0;
}

}  // namespace

int16_t pool_write_back(FlenPoolEntry *pool, int16_t count, bool reset_clock) {
  if (pool == nullptr) return 0;
  for (int16_t i = 0; i < count; ++i) {
    FlenPoolEntry &e = pool[i];
    if (e.page == 0) break;
    if (reset_clock) restart_clock();
    if (e.dirty == 0) continue;
    // A failed write leaves the page dirty, so that it is not given up: a
    // later flush or close writes it, and until then the file is never
    // marked clean without it.
    if (flen_write(e.owner, static_cast<int32_t>(e.page), e.buffer) != record_length(e.owner)) {
      return FLEN_FAIL(kRoutineWriteBackPool, 0);
    }
    e.dirty = 0;
  }
  return 0;
}

void pool_clear_dirty(FlenFile *slot, uint32_t page) {
  if (slot->pool == nullptr || slot->pool_count == nullptr) return;
  const int16_t count = *slot->pool_count;
  for (int16_t i = 0; i < count; ++i) {
    FlenPoolEntry &e = slot->pool[i];
    if (e.page == 0) break;
    if (e.page == page && e.owner == slot) e.dirty = 0;
  }
}

void pool_release_slot(FlenFile *slot) {
  release_private_pool(slot);
  slot->pool_kind = 0;
}

void pool_forget_file(FlenFile *slot0) {
  FlenPoolEntry *pool = state.shared_pool;
  if (pool == nullptr) return;
  const int16_t count = state.shared_count;
  auto keeps = [slot0](const FlenPoolEntry &e) {
    return e.page != 0 && e.owner != nullptr && e.owner->primary != slot0;
  };
  FlenPoolEntry *end = std::stable_partition(pool, pool + count, keeps);
  for (FlenPoolEntry *e = end; e != pool + count; ++e) empty_entry(*e);
}

void pool_forget_slot(FlenFile *slot) {
  FlenPoolEntry *pool = state.shared_pool;
  if (pool == nullptr) return;
  const int16_t count = state.shared_count;
  auto keeps = [slot](const FlenPoolEntry &e) { return e.page != 0 && e.owner != slot; };
  FlenPoolEntry *end = std::stable_partition(pool, pool + count, keeps);
  for (FlenPoolEntry *e = end; e != pool + count; ++e) empty_entry(*e);
}

void pool_release_shared_if_unused() {
  if (state.open.count != 0 || state.shared_pool == nullptr) return;
  free_pool(state.shared_pool);
  state.shared_pool = nullptr;
}

}  // namespace flen

using namespace flen;

extern "C" int16_t flen_set_buffers(FlenFile *file, int16_t kind, int16_t count) {
  if (kind == 0) kind = state.default_kind;
  if (count == 0) count = state.default_count;
  if (count < 0) return FLEN_FAIL(kRoutineSetBuffers, ERR_BAD_ARGUMENT);
  if (file == nullptr) {
    state.default_kind = kind;
    state.default_count = count;
    return 0;
  }
  if (!is_open_index_slot(file)) return FLEN_FAIL(kRoutineSetBuffers, ERR_BAD_ARGUMENT);
  if (recovering(file)) {
    kind = 2;
    count = 1;
  }
  if (kind == 2) {
    // A private pool's changes reach the file before its buffers go.
    if (file->pool_kind == 1 && file->pool != nullptr &&
        pool_write_back(file->pool, *file->pool_count, true) != 0) {
      return FLEN_FAIL(kRoutineSetBuffers, 0);
    }
    if (drop_shared_pool() != 0) return FLEN_FAIL(kRoutineSetBuffers, 0);
    release_private_pool(file);
    file->pool_kind = 2;
    if (build_shared_pool(count) != 0) return FLEN_FAIL(kRoutineSetBuffers, 0);
    state.default_kind = 2;
    state.default_count = count;
    return 0;
  }
  if (file->pool != nullptr) {
    const int16_t n = *file->pool_count;
    if (pool_write_back(file->pool, n, true) != 0) return FLEN_FAIL(kRoutineSetBuffers, 0);
    release_private_pool(file);
  }
  file->pool_kind = 1;
  state.default_kind = 1;
  state.default_count = count;
  if (make_private_pool(file, count) != 0) return FLEN_FAIL(kRoutineSetBuffers, 0);
  return 0;
}

extern "C" uint8_t *flen_page_for_read(FlenFile *index, int32_t page) {
  if (!page_request_ok(index, page, kRoutinePageForRead)) return nullptr;
  if (recovering(index)) {
    FlenPoolEntry *e = recovery_entry(index);
    if (e == nullptr || unit_read(index, page, e->buffer) != record_length(index)) {
      FLEN_FAIL(kRoutinePageForRead, 0);
      return nullptr;
    }
    return e->buffer;
  }
  bool hit;
  FlenPoolEntry *e = choose_entry(index, static_cast<uint32_t>(page), hit);
  if (hit) {
    e->stamp = state.clock++;
    return e->buffer;
  }
  if (!write_back_victim(*e)) {
    FLEN_FAIL(kRoutinePageForRead, 0);
    return nullptr;
  }
  if (unit_read(index, page, e->buffer) != record_length(index)) {
    drop_entry(index->pool, *index->pool_count, static_cast<int16_t>(e - index->pool));
    return nullptr;
  }
  e->page = static_cast<uint32_t>(page);
  e->owner = index;
  e->dirty = 0;
  e->stamp = state.clock++;
  return e->buffer;
}

extern "C" uint8_t *flen_page_for_write(FlenFile *index, int32_t page) {
  if (!page_request_ok(index, page, kRoutinePageForWrite)) return nullptr;
  if (recovering(index)) {
    FlenPoolEntry *e = recovery_entry(index);
    if (e == nullptr) {
      FLEN_FAIL(kRoutinePageForWrite, 0);
      return nullptr;
    }
    return e->buffer;
  }
  bool hit;
  FlenPoolEntry *e = choose_entry(index, static_cast<uint32_t>(page), hit);
  if (hit) e->dirty = 0;
  if (!write_back_victim(*e)) {
    FLEN_FAIL(kRoutinePageForWrite, 0);
    return nullptr;
  }
  const uint16_t mode = index->primary->mode;
  e->stamp = state.clock++;
  e->page = static_cast<uint32_t>(page);
  e->owner = index;
  e->dirty = (mode & (FLEN_MODE_WRITE_THROUGH | FLEN_MODE_WRITE_CLEAN)) != 0 ? 0 : 1;
  return e->buffer;
}

extern "C" int16_t flen_flush_pages(FlenFile *file) {
  if (file == nullptr || file->primary == nullptr) {
    return FLEN_FAIL(kRoutineFlushPages, ERR_BAD_ARGUMENT);
  }
  FlenFile *slot0 = file->primary;
  for (uint32_t i = 0; i < state.open.count; ++i) {
    FlenFile *s = state.open.slots[i];
    if (s->primary != slot0 || s->pool == nullptr) continue;
    if (pool_write_back(s->pool, *s->pool_count, true) != 0) {
      return FLEN_FAIL(kRoutineFlushPages, 0);
    }
  }
  return 0;
}
