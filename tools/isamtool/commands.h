// The subcommands of isamtool and the command line that selects them.
//
// Exit status: 0 sound, or every record shown; 1 problems found, or records
// skipped; 2 a usage error, or a database (for dump and news in key order
// also the index) that cannot be opened.
#ifndef TOOLS_ISAMTOOL_COMMANDS_H
#define TOOLS_ISAMTOOL_COMMANDS_H

#include <ostream>
#include <string>

namespace isamtool {

constexpr int kExitSound = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

struct DumpOptions {
  std::string name;
  int key = 0;
  bool reverse = false;
  bool by_address = false;      // record address order instead of a key's
  std::string format = "text";  // text, json, hex
  std::string bytes = "hex";    // json: record bytes as hex or as text
};

struct NewsOptions {
  std::string name;
  std::string layout = "auto";     // auto, old, new
  std::string format = "table";    // table, json, csv
  bool by_address = false;         // record address order instead of key 0's
  std::string encoding = "cp437";  // the texts' code page, or raw
};

struct ExportOptions {
  std::string name;
  std::string sqlite;              // the SQLite file to make
  bool replace = false;            // write over an existing file
  bool by_address = false;         // record address order, without any index
  std::string layout = "auto";     // news databases: auto, old, new
  std::string encoding = "cp437";  // the texts' code page, or raw
};

struct RecoverOptions {
  std::string name;
  std::string into;             // "" = in place
  bool force = false;           // replace backups, a clash file, a temporary left over
  std::string definition_from;  // "" = N's own definition block, or one rebuilt
};

struct LoadOptions {
  std::string name;
  std::string from;  // "-" = standard input
  bool replace = false;
};

int run_info(const std::string &name, std::ostream &out, std::ostream &err);
int run_check(const std::string &name, std::ostream &out, std::ostream &err);
int run_dump(const DumpOptions &options, std::ostream &out, std::ostream &err);
int run_news(const NewsOptions &options, std::ostream &out, std::ostream &err);
// Puts the old NEWSTEXT of directory dir back after a conversion that did
// not finish; its own exit statuses are given in its --help.
int run_news_restore(const std::string &dir, std::ostream &out, std::ostream &err);
// Writes database N into a new SQLite file; built only with libsqlite3.
int run_export(const ExportOptions &options, std::ostream &out, std::ostream &err);
int run_recover(const RecoverOptions &options, std::ostream &out, std::ostream &err);
int run_load(const LoadOptions &options, std::ostream &out, std::ostream &err);

// The whole program: parses argv and runs the subcommand.
int isamtool_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

}  // namespace isamtool

#endif
