// What the tool tells a sysop when a database cannot be opened: which file
// is wrong and how, in plain words, the next step, and the engine's code
// and routine in parentheses for a bug report. Every such sentence is made
// here; the commands only print it.
#ifndef TOOLS_ISAMTOOL_EXPLAIN_H
#define TOOLS_ISAMTOOL_EXPLAIN_H

#include <cstdint>
#include <string>

namespace isamtool {

enum class FileKind { kMissing, kFile, kDirectory, kUnreadable };

// A file as the platform layer sees it.
struct FileFacts {
  std::string path;  // as named on disk
  FileKind kind = FileKind::kMissing;
  int64_t size = -1;        // bytes, for a file
  uint8_t first[16] = {};   // its first bytes
  uint32_t first_size = 0;  // how many of them were read
};

FileFacts file_facts(const std::string &path);
// "is missing", "is a directory", "is empty (0 bytes)", "cannot be read",
// "holds 123 bytes".
std::string facts_sentence(const FileFacts &facts);

// The engine's last failure as the tool shows it: "(engine error 441 in
// routine 406)", or "" when none is recorded.
std::string engine_code();

// The sentence for database `name` that cannot be opened, from the files'
// facts: what is wrong with which file and the next step. `engine_text` is
// what the engine said (used when no file fact explains it), `code` its
// engine_code() taken at the failure.
std::string explain_unopened(const std::string &name, const std::string &engine_text,
                             const std::string &code);

// The sentence for an index file that cannot be used while the records
// can: what is wrong with it and that recover rebuilds it.
std::string explain_index(const std::string &name, const std::string &index_path,
                          const std::string &engine_text, const std::string &code);

// What to do after a check that found problems: for a database only not
// closed cleanly, and for one with damage.
std::string check_advice(const std::string &name, bool unclean_only);

}  // namespace isamtool

#endif
