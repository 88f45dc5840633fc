// The command line: subcommands, options, --help and --version.
#include <CLI/CLI.hpp>
#include <sstream>

#include "tools/isamtool/commands.h"

#ifndef ISAMTOOL_VERSION
#define ISAMTOOL_VERSION "0.0.0"
#endif

namespace isamtool {

int isamtool_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
  CLI::App app{
      "Looks inside ISAM databases without changing them: their headers, their soundness, "
      "their records and their news items.\nA database is named by its name N (the files N.dt "
      "or N.mp and N.st, N.nx, N.nx$), with or without a path; letter case does not matter.",
      "isamtool"};
  app.set_version_flag("--version", "isamtool " ISAMTOOL_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 sound, 1 problems found, 2 usage error or a database that cannot be "
      "opened.");

  std::string name;
  CLI::App *info = app.add_subcommand("info", "Shows the file set, the headers and the keys");
  info->add_option("name", name, "Database name N")->required();

  CLI::App *check = app.add_subcommand(
      "check", "Verifies headers, free lists, the map and store, every index and every record");
  check->add_option("name", name, "Database name N")->required();

  DumpOptions dump;
  CLI::App *dump_cmd = app.add_subcommand("dump", "Lists the records in key order");
  dump_cmd->add_option("name", dump.name, "Database name N")->required();
  dump_cmd->add_option("--key,-k", dump.key, "Number of the key whose order to follow (0)")
      ->check(CLI::Range(0, 9));
  dump_cmd->add_flag("--reverse,-r", dump.reverse, "Last record first");
  dump_cmd->add_flag("--by-address", dump.by_address,
                     "Record address order, without any index (for damaged indexes)");
  dump_cmd->add_option("--format,-f", dump.format, "text, json (one object per line) or hex")
      ->check(CLI::IsMember({"text", "json", "hex"}));
  dump_cmd
      ->add_option("--bytes", dump.bytes,
                   "JSON: record bytes as hex, or as text whose code points are the bytes")
      ->check(CLI::IsMember({"hex", "text"}));

  NewsOptions news;
  CLI::App *news_cmd = app.add_subcommand("news", "Decodes news records field by field");
  news_cmd->add_option("name", news.name, "Database name N")->required();
  news_cmd
      ->add_option("--layout", news.layout,
                   "auto (from the fixed part length), old (96 bytes) or new (102 bytes)")
      ->check(CLI::IsMember({"auto", "old", "new"}));
  news_cmd->add_option("--format,-f", news.format, "table or json (one object per line)")
      ->check(CLI::IsMember({"table", "json"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? kExitSound : kExitUsage;
  }
  if (info->parsed()) return run_info(name, out, err);
  if (check->parsed()) return run_check(name, out, err);
  if (dump_cmd->parsed()) return run_dump(dump, out, err);
  if (news_cmd->parsed()) return run_news(news, out, err);
  return kExitUsage;
}

}  // namespace isamtool
