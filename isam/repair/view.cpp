// The C face of the module's view of a database (Database): a handle that
// owns it, texts that live as long as the handle, nothing thrown across.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "isam/repair.h"
#include "isam/repair/database.h"
#include "isam/repair/names.h"

// Gives C callers read access to a database through one heap-allocated handle. repair_view_open
// makes the handle and keeps it even when the database does not open, so that state, message and
// failure calls can tell why. The calls on records, keys and indexes test is_open first and give a
// zero, an empty text, null or -1 otherwise. Texts are handed out as pointers into the handle, so
// repair_view_close must come after their last use. The two name calls at the end need no handle
// and copy into the caller's buffer instead.
struct RepairView {
  repair::Database db;
  std::string message;
};

namespace {

// The pointer belongs to s, so s must be a string held by the view, not a temporary or a local.
const char *text_of(const std::string &s) {
  return s.c_str();
}

// Cuts text to fit and always ends it with a zero byte: with size 4, "closed" gives n = min(6, 3)
// = 3 and leaves "clo". A null buffer or size 0 writes nothing, which makes the message arguments
// optional.
void say(char *buffer, uint32_t size, const std::string &text) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

bool is_open(const RepairView *view) {
  return view != nullptr && view->db.state() == REPAIR_VIEW_OPEN;
}

}  // namespace

extern "C" {

// Null means only a null name or no memory; a database that cannot be opened still gives a handle,
// which the caller must close.
RepairView *repair_view_open(const char *name) {
  if (name == nullptr) return nullptr;
  try {
    auto *view = new RepairView;
    if (!view->db.open(name, view->message)) {
      // Guarantees a failed open has some message, while a reason given by open is kept.
      if (view->message.empty()) view->message = std::string(name) + ": cannot be opened";
    } else {
      // Drops whatever open wrote on success, so an empty message goes with a successful open.
      view->message.clear();
    }
    return view;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void repair_view_close(RepairView *view) {
  delete view;
}

int16_t repair_view_state(const RepairView *view) {
  return view == nullptr ? REPAIR_VIEW_MISSING : view->db.state();
}

const char *repair_view_message(const RepairView *view) {
  return view == nullptr ? "" : text_of(view->message);
}

// The caller sets out->size before the call to the room it has; it is read here, so it must not be
// left uninitialised.
int16_t repair_view_failure(const RepairView *view, int16_t which, RepairViewFailure *out) {
  if (view == nullptr || out == nullptr || out->size < sizeof(uint32_t)) return -1;
  if (which != REPAIR_VIEW_DATA_FAILURE && which != REPAIR_VIEW_INDEX_FAILURE) return -1;
  const repair::EngineFailure &f =
      which == REPAIR_VIEW_DATA_FAILURE ? view->db.data_failure() : view->db.index_failure();
  RepairViewFailure full{};
  full.code = f.code;
  full.routine = f.routine;
  full.sentence = f.sentence.c_str();
  full.reference = f.reference.c_str();
  // Copies no more than the caller's struct holds or this one has. A caller that sets size to 8
  // gets the first 8 bytes and reads back 8 as the size filled in.
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(out->size, sizeof full));
  full.size = size;
  std::memcpy(out, &full, size);
  return 0;
}

const char *repair_view_name(const RepairView *view) {
  return view == nullptr ? "" : text_of(view->db.name());
}

int16_t repair_view_kind(const RepairView *view) {
  if (!is_open(view)) return 0;
  return view->db.kind() == repair::DataKind::kFixed ? REPAIR_FIXED : REPAIR_VARIABLE;
}

// Asks for no open database, unlike the record calls, so paths can be had from a view whose open
// failed.
const char *repair_view_file(const RepairView *view, int16_t which) {
  if (view == nullptr) return "";
  switch (which) {
    case REPAIR_FILE_DATA:
      return text_of(view->db.data_path());
    case REPAIR_FILE_STORE:
      return text_of(view->db.store_path());
    case REPAIR_FILE_INDEX:
      return text_of(view->db.index_path());
    case REPAIR_FILE_PENDING:
      return text_of(view->db.pending_path());
    default:
      return "";
  }
}

const IsamInspect *repair_view_engine(const RepairView *view) {
  return view != nullptr ? view->db.inspect() : nullptr;
}

uint32_t repair_view_record_length(const RepairView *view) {
  return is_open(view) ? view->db.record_room() : 0;
}

uint32_t repair_view_record_slots(const RepairView *view) {
  return is_open(view) ? view->db.record_slots() : 0;
}

// Returns the engine's count only for a live record. For any other state the result is -1, and
// *state tells the cases apart.
int32_t repair_view_read(const RepairView *view, uint32_t address, uint8_t *buffer, uint32_t size,
                         int16_t *state, char *message, uint32_t message_size) {
  say(message, message_size, "");
  int16_t ignored = ISAM_RECORD_DAMAGED;
  // Binding to a local when state is null lets the code below write and test out without further
  // null checks.
  int16_t &out = state != nullptr ? *state : ignored;
  // Set before the checks, so an early return does not leave the caller's variable unset.
  out = ISAM_RECORD_DAMAGED;
  if (!is_open(view) || (buffer == nullptr && size != 0)) {
    say(message, message_size, "the database is not open");
    return -1;
  }
  try {
    // e is used without a null check, which relies on the is_open test above.
    const IsamInspect *e = view->db.inspect();
    const int32_t got = isam_inspect_read(e->fixed_file, e->var_file, address, buffer, size, &out);
    // Only these two states get a message; another state that is not live returns -1 with the text
    // left empty.
    if (out == ISAM_RECORD_NO_ENTRY) {
      say(message, message_size, "map entry cannot be read: " + repair::engine_error());
    } else if (out == ISAM_RECORD_DAMAGED) {
      say(message, message_size, "cannot be read: " + repair::engine_error());
    }
    return out == ISAM_RECORD_LIVE ? got : -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

uint16_t repair_view_key_count(const RepairView *view) {
  return is_open(view) ? static_cast<uint16_t>(view->db.definition().keys.size()) : 0;
}

// Keys count from 0, so k must be below repair_view_key_count.
int16_t repair_view_key(const RepairView *view, uint16_t k, RepairKey *key) {
  if (!is_open(view) || key == nullptr || k >= view->db.definition().keys.size()) return -1;
  const repair::KeyDefinition &d = view->db.definition().keys[k];
  *key = RepairKey{};
  key->kind = d.kind;
  // The C struct has a fixed number of segment places; segments past REPAIR_MAX_SEGMENTS are left
  // out and segment_count gives the number copied.
  const size_t n = std::min<size_t>(d.segments.size(), REPAIR_MAX_SEGMENTS);
  key->segment_count = static_cast<uint16_t>(n);
  for (size_t s = 0; s < n; ++s) {
    key->segments[s][0] = d.segments[s].offset;
    key->segments[s][1] = d.segments[s].length;
  }
  return 0;
}

// *at is set to 0 first, so it means something only when the returned text is not empty.
const char *repair_view_definition_problem(const RepairView *view, uint32_t *at) {
  if (at != nullptr) *at = 0;
  if (!is_open(view)) return "";
  const repair::Definition &d = view->db.definition();
  if (at != nullptr) *at = static_cast<uint32_t>(d.problem_at);
  return text_of(d.problem);
}

const char *repair_view_user_header_problem(const RepairView *view) {
  return is_open(view) ? text_of(view->db.user_header_error()) : "";
}

int16_t repair_view_index_state(const RepairView *view) {
  return is_open(view) ? view->db.index_state() : ISAM_INSPECT_MISSING;
}

uint32_t repair_view_index_count(const RepairView *view) {
  return is_open(view) ? static_cast<uint32_t>(view->db.indexes().size()) : 0;
}

// When null is returned for a closed view or an i out of range, *file and *slot are left
// untouched.
BtIndex *repair_view_index(const RepairView *view, uint32_t i, const char **file, uint32_t *slot) {
  if (!is_open(view) || i >= view->db.indexes().size()) return nullptr;
  const repair::IndexSlot &s = view->db.indexes()[i];
  if (file != nullptr) *file = s.file.c_str();
  if (slot != nullptr) *slot = s.slot;
  return s.ix;
}

// Returns the full length even when the copy was cut: a 12-character name with out_size 8 stores 7
// characters and returns 12. A result of out_size or more therefore means a cut text.
uint32_t repair_database_name(const char *name, char *out, uint32_t out_size) {
  say(out, out_size, "");
  if (name == nullptr) return 0;
  try {
    const std::string base = repair::base_name(name);
    say(out, out_size, base);
    return static_cast<uint32_t>(base.size());
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int16_t repair_names_matched_twice(const char *name, char *message, uint32_t message_size) {
  say(message, message_size, "");
  if (name == nullptr) return -1;
  try {
    std::string why;
    const repair::NameClash clash = repair::names_matched_twice(repair::base_name(name), why);
    say(message, message_size, why);
    // 0 is no clash, 1 a name matched twice, -1 any other outcome; the message is copied before
    // this, so it can explain the -1 too.
    return clash == repair::NameClash::kNone ? 0 : clash == repair::NameClash::kTwice ? 1 : -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

}  // extern "C"
