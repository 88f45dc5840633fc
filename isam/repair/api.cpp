// The C face of the module: structs taken in and given back by their size,
// sentences copied into the caller's buffers, nothing thrown across.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "isam/repair.h"
#include "isam/repair/check.h"
#include "isam/repair/fileset.h"
#include "isam/repair/rebuild.h"
#include "isam/repair/record_file.h"
#include "isam/repair/recover.h"
#include "isam/repair/salvage.h"

namespace repair {

namespace {

// A caller's struct of `size` bytes read into a full, zeroed one.
template <typename T>
bool take(const T *given, T &out) {
  out = T{};
  if (given == nullptr) return false;
  if (given->size < sizeof(uint32_t)) return false;
  std::memcpy(&out, given, std::min<size_t>(given->size, sizeof(T)));
  out.size = sizeof(T);
  return true;
}

// A full struct given back in the caller's `size` bytes.
template <typename T>
void give(const T &full, T *out, uint32_t size) {
  T copy = full;
  copy.size = static_cast<uint32_t>(std::min<size_t>(size, sizeof(T)));
  std::memcpy(out, &copy, copy.size);
}

void say(char *buffer, uint32_t size, const std::string &text) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

uint32_t line_out(const std::string &line, char *out, uint32_t out_size) {
  say(out, out_size, line);
  return static_cast<uint32_t>(line.size());
}

}  // namespace

// One build behind the C handle.
struct BuildHandle {
  Builder builder;
};

}  // namespace repair

using namespace repair;

struct RepairBuild {
  repair::BuildHandle handle;
};

extern "C" const char *repair_module_name(int16_t module) {
  switch (module) {
    case REPAIR_MODULE_FLEN3:
      return "flen3";
    case REPAIR_MODULE_BTREEV33:
      return "btreev33";
    case REPAIR_MODULE_VLEN3:
      return "vlen3";
    case REPAIR_MODULE_ISAMV3:
      return "isamv3";
    case REPAIR_MODULE_REPAIR:
      return "repair";
    default:
      return "";
  }
}

extern "C" int16_t repair_check(const char *name, const RepairCheckOptions *options,
                                RepairSummary *summary) {
  try {
    if (name == nullptr || summary == nullptr || summary->size < sizeof(uint32_t)) return -1;
    RepairCheckOptions o{};
    if (options != nullptr && !take(options, o)) return -1;
    RepairSummary s{};
    s.size = sizeof s;
    Database db;
    std::string error;
    const bool opened = db.open(name, error);
    copy_name(s.name, db.name());
    if (!opened) {
      s.verdict = REPAIR_UNOPENED;
      s.error_code = db.open_code();
      say(o.message, o.message_size, error);
      give(s, summary, summary->size);
      return s.verdict;
    }
    Findings findings(o.max_findings);
    check_database(db, findings);
    s.findings = findings.count();
    for (const Finding &f : findings.list()) {
      if (o.on_finding == nullptr) break;
      RepairFinding c{};
      c.size = sizeof c;
      c.module = f.module;
      c.code = f.code;
      c.file = f.file.c_str();
      c.offset = f.offset;
      c.text = f.text.c_str();
      o.on_finding(o.context, &c);
      ++s.delivered;
    }
    s.verdict = findings.empty()          ? REPAIR_SOUND
                : findings.only_unclean() ? REPAIR_UNCLEAN
                                          : REPAIR_DAMAGED;
    give(s, summary, summary->size);
    return s.verdict;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_recover(const char *name, const RepairRecoverOptions *options,
                                  RepairRecoverResult *result) {
  try {
    if (name == nullptr || result == nullptr || result->size < sizeof(uint32_t)) return -1;
    RepairRecoverOptions o{};
    if (options != nullptr && !take(options, o)) return -1;
    RepairRecoverResult r{};
    r.size = sizeof r;
    std::string why;
    const int16_t got = recover(name, o, r, why);
    if (got < 0) say(o.message, o.message_size, why);
    give(r, result, result->size);
    return got;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_shape_of(const char *name, RepairShape *shape, char *message,
                                   uint32_t message_size) {
  try {
    if (name == nullptr || shape == nullptr || shape->size < sizeof(uint32_t)) return -1;
    Database db;
    std::string why;
    DatabaseShape s;
    if (!db.open(name, why) || !shape_of(db, s, why)) {
      say(message, message_size, why);
      return -1;
    }
    RepairShape full{};
    full.size = sizeof full;
    shape_to_c(s, full);
    give(full, shape, shape->size);
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_shape_check(const RepairShape *shape, char *message,
                                      uint32_t message_size) {
  try {
    RepairShape in{};
    DatabaseShape s;
    std::string why = "no shape given";
    if (!take(shape, in) || !shape_from_c(in, s, why)) {
      say(message, message_size, why);
      return -1;
    }
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" uint32_t repair_definition_line(const RepairShape *shape, char *out, uint32_t out_size) {
  try {
    RepairShape in{};
    DatabaseShape s;
    std::string why;
    if (!take(shape, in) || !shape_from_c(in, s, why)) return line_out("", out, out_size);
    return line_out(definition_line(s), out, out_size);
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return 0;
  }
}

extern "C" uint32_t repair_record_line(uint32_t number, uint32_t serial, const uint8_t *user,
                                       uint32_t length, char *out, uint32_t out_size) {
  try {
    if (user == nullptr && length != 0) return line_out("", out, out_size);
    return line_out(record_line(number, serial, user, length), out, out_size);
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return 0;
  }
}

extern "C" RepairBuild *repair_build_begin(const char *name, const RepairShape *shape,
                                           char *message, uint32_t message_size) {
  try {
    RepairShape in{};
    DatabaseShape s;
    std::string why = "no name or shape given";
    if (name == nullptr || !take(shape, in) || !shape_from_c(in, s, why)) {
      say(message, message_size, why);
      return nullptr;
    }
    auto *build = new (std::nothrow) RepairBuild;
    if (build == nullptr) {
      say(message, message_size, "no memory for a build");
      return nullptr;
    }
    if (!build->handle.builder.begin(name, s, why)) {
      delete build;
      say(message, message_size, why);
      return nullptr;
    }
    return build;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return nullptr;
  }
}

extern "C" int16_t repair_build_hold(RepairBuild *build, uint32_t bytes) {
  try {
    std::string why;
    return build != nullptr && build->handle.builder.hold(bytes, why) ? 0 : -1;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_build_put(RepairBuild *build, uint32_t number, uint32_t serial,
                                    const uint8_t *user, uint32_t length, char *reason,
                                    uint32_t reason_size) {
  try {
    if (build == nullptr || (user == nullptr && length != 0)) {
      say(reason, reason_size, "no build or no record given");
      return REPAIR_LOST;
    }
    Incoming r;
    r.address = number;
    r.serial = serial;
    r.user.assign(user, user + length);
    std::string why;
    const PutResult got = build->handle.builder.put(r, why);
    say(reason, reason_size, got == PutResult::kKept ? std::string() : why);
    return got == PutResult::kKept     ? REPAIR_KEPT
           : got == PutResult::kClash  ? REPAIR_CLASH
           : got == PutResult::kFailed ? REPAIR_FAILED
                                       : REPAIR_LOST;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return REPAIR_LOST;
  }
}

extern "C" int16_t repair_build_finish(RepairBuild *build, uint32_t serial_floor,
                                       RepairTextFn on_note, void *context, char *message,
                                       uint32_t message_size) {
  try {
    if (build == nullptr) {
      say(message, message_size, "no build given");
      return -1;
    }
    std::string why;
    const bool built = build->handle.builder.finish(serial_floor, why);
    if (built && on_note != nullptr) {
      for (const std::string &n : build->handle.builder.notes()) on_note(context, n.c_str());
    }
    delete build;
    if (!built) {
      say(message, message_size, why);
      return -1;
    }
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" void repair_build_abandon(RepairBuild *build) {
  try {
    if (build == nullptr) return;
    build->handle.builder.abandon();
    delete build;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
  }
}

extern "C" void repair_settle_serials(const uint32_t *numbers, uint32_t *serials, uint32_t count,
                                      uint32_t counter, RepairTextFn on_note, void *context) {
  try {
    if (serials == nullptr || (numbers == nullptr && on_note != nullptr)) return;
    std::vector<std::string> notes;
    settle_serials(numbers, serials, count, counter, on_note != nullptr ? &notes : nullptr);
    if (on_note != nullptr) {
      for (const std::string &n : notes) on_note(context, n.c_str());
    }
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
  }
}

extern "C" int16_t repair_files_exist(const char *name) {
  try {
    return name != nullptr && !existing_files(name).empty() ? 1 : 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return 0;
  }
}

extern "C" int16_t repair_temporary_name(const char *name, char *out, uint32_t out_size) {
  try {
    if (name == nullptr) return -1;
    const std::string t = temporary_name(name);
    if (t.empty() || out == nullptr || t.size() >= out_size) return -1;
    say(out, out_size, t);
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_remove_files(const char *name, char *message, uint32_t message_size) {
  try {
    std::string why = "no name given";
    if (name == nullptr || !remove_files(name, why)) {
      say(message, message_size, why);
      return -1;
    }
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}

extern "C" int16_t repair_put_in_place(const char *built, const char *name, int16_t keep_originals,
                                       int16_t overwrite, RepairTextFn on_backup, void *context,
                                       char *message, uint32_t message_size) {
  try {
    std::string why = "no names given";
    std::vector<std::string> backups;
    if (built == nullptr || name == nullptr ||
        !put_in_place(built, name, keep_originals != 0, overwrite != 0, why, &backups)) {
      say(message, message_size, why);
      return -1;
    }
    if (on_backup != nullptr) {
      for (const std::string &b : backups) on_backup(context, b.c_str());
    }
    if (!sync_directory(name, why)) {
      say(message, message_size,
          why + "; the files have their names, but a crash now may undo the renames");
      return -2;
    }
    return 0;
  } catch (...) {
    // Memory ran out inside; nothing is thrown across the C face.
    return -1;
  }
}
