#include "tools/isamtool/explain.h"

#include <cerrno>

#include "isam/errstat.h"
#include "isam/flen3.h"
#include "isam/repair.h"
#include "isam/vlen3.h"
#include "platform/platform.h"
#include "tools/isamtool/database.h"

namespace isamtool {

namespace {

// What a data or index file needs at least, and how its first bytes say
// what it is.
enum class Role { kMap, kStore, kFixedData, kIndex };

uint32_t header_size(Role role) {
  switch (role) {
    case Role::kMap:
      return VLEN_HEADER_SIZE;
    case Role::kStore:
      return VLEN_STORE_HEADER_SIZE;
    default:
      return FLEN_SLOT_SIZE;
  }
}

bool magic_matches(Role role, const FileFacts &f) {
  switch (role) {
    case Role::kMap:
      return vlen_magic_matches(f.first, f.first_size) != 0;
    case Role::kStore:
      return true;  // a store begins with its block sizes, no magic number
    default:
      return flen_magic_matches(f.first, f.first_size) != 0;
  }
}

bool looks_like_text(const FileFacts &f) {
  if (f.first_size == 0) return false;
  for (uint32_t i = 0; i < f.first_size; ++i) {
    const uint8_t c = f.first[i];
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

// What is wrong with the file in the role it has ("" when nothing its size,
// kind or first bytes show).
std::string file_problem(const std::string &path, Role role) {
  const FileFacts f = file_facts(path);
  if (f.kind != FileKind::kFile || f.size == 0) return f.path + " " + facts_sentence(f);
  const uint32_t need = header_size(role);
  if (f.size < static_cast<int64_t>(need)) {
    return f.path + " is shorter than its header (" + std::to_string(f.size) + " of " +
           std::to_string(need) + " bytes)";
  }
  if (!magic_matches(role, f)) {
    return f.path + (looks_like_text(f) ? " holds text, not a database file (no magic number)"
                                        : " is not a database file (no magic number)");
  }
  return std::string();
}

// A missing file is no failure of the engine's: no code goes with it.
std::string with_code(const std::string &sentence, const std::string &code) {
  const std::string tail = "is missing";
  const bool missing = sentence.size() >= tail.size() &&
                       sentence.compare(sentence.size() - tail.size(), tail.size(), tail) == 0;
  return code.empty() || missing ? sentence : sentence + " " + code;
}

}  // namespace

FileFacts file_facts(const std::string &path) {
  FileFacts f;
  f.path = resolved(path);
  if (plat_exists(f.path.c_str()) == 0) return f;
  const int fd = plat_open_read(f.path.c_str());
  if (fd < 0) {
    f.kind = FileKind::kUnreadable;
    return f;
  }
  f.size = plat_size(fd);
  errno = 0;
  const int32_t got = plat_read_at(fd, 0, f.first, sizeof f.first);
  const bool directory = got == PLAT_IO_ERROR && errno == EISDIR;
  plat_close(fd);
  if (directory) {
    f.kind = FileKind::kDirectory;
    f.size = -1;
  } else if (got < 0 || f.size < 0) {
    f.kind = FileKind::kUnreadable;
  } else {
    f.kind = FileKind::kFile;
    f.first_size = static_cast<uint32_t>(got);
  }
  return f;
}

std::string facts_sentence(const FileFacts &f) {
  switch (f.kind) {
    case FileKind::kMissing:
      return "is missing";
    case FileKind::kDirectory:
      return "is a directory, not a file";
    case FileKind::kUnreadable:
      return "cannot be read";
    case FileKind::kFile:
      break;
  }
  if (f.size == 0) return "is empty (0 bytes)";
  return "holds " + std::to_string(f.size) + (f.size == 1 ? " byte" : " bytes");
}

std::string engine_code() {
  std::string text(err_reference(nullptr, 0), '\0');
  err_reference(text.data(), text.size() + 1);
  return text;
}

std::string explain_unopened(const std::string &name, const std::string &engine_text,
                             const std::string &code) {
  std::string base(repair_database_name(name.c_str(), nullptr, 0), '\0');
  repair_database_name(name.c_str(), base.data(), static_cast<uint32_t>(base.size() + 1));
  std::string problem, files = base;
  // A map file that is gone or damaged while the store is there: recover
  // brings back the records whose blocks the store still holds.
  bool store_holds = false;
  if (plat_exists((base + ".dt").c_str()) != 0) {
    problem = file_problem(base + ".dt", Role::kFixedData);
    files = resolved(base + ".dt");
  } else if (plat_exists((base + ".mp").c_str()) != 0 || plat_exists((base + ".st").c_str()) != 0) {
    problem = file_problem(base + ".mp", Role::kMap);
    if (problem.empty()) {
      problem = file_problem(base + ".st", Role::kStore);
    } else {
      // Only a map that is a file recover can read past (empty, cut, or
      // holding something else); a directory in its place stops it.
      store_holds = file_facts(base + ".mp").kind == FileKind::kFile &&
                    file_problem(base + ".st", Role::kStore).empty();
    }
    files = resolved(base + ".mp") + " and " + resolved(base + ".st");
  }
  if (problem.empty()) {
    // The files are there but their headers or key description do not
    // agree: recover rebuilds what the files prove, and names it.
    return with_code(files + " cannot be opened: " + engine_text, code) + "; isamtool recover " +
           base +
           " rebuilds what the files still prove (it names each header field or key it "
           "rebuilds); if it cannot, put the files back from a backup";
  }
  return with_code(problem + ", so " + base +
                       " cannot be opened: its records cannot be read without it; put the file "
                       "back from a backup (after a conversion that did not finish: isamtool "
                       "news-restore in its folder)" +
                       (store_holds ? ", or isamtool recover " + base +
                                          " brings back the records the store still holds"
                                    : std::string()),
                   code);
}

std::string explain_index(const std::string &name, const std::string &index_path,
                          const std::string &engine_text, const std::string &code) {
  std::string problem = file_problem(index_path, Role::kIndex);
  if (problem.empty()) problem = resolved(index_path) + " cannot be used: " + engine_text;
  return with_code(problem, code) + "; isamtool recover " + name +
         " rebuilds the indexes from the records";
}

std::string check_advice(const std::string &name, bool unclean_only) {
  if (unclean_only) {
    return name +
           " was not closed cleanly (a program stopped without closing it), and nothing else "
           "is wrong; isamtool recover " +
           name + " rebuilds it and marks it clean, keeping the old files as .bak files";
  }
  return "to repair it, isamtool recover " + name +
         " rebuilds a sound database from the records the data file still holds, keeping the "
         "old files as .bak files (--into NEW leaves them as they are)";
}

}  // namespace isamtool
