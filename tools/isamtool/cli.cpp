// The command line: subcommands, options, --help and --version.
#include <CLI/CLI.hpp>
#include <cstring>
#include <sstream>

#include "tools/isamtool/commands.h"

#ifndef ISAMTOOL_VERSION
// Used when the build sets no version. It has to be a string literal, since --version builds its
// text by joining it to "isamtool " at compile time.
#define ISAMTOOL_VERSION "0.0.0"
#endif

namespace isamtool {

namespace {

// Footer of the top-level --help. The subcommands below carry footers of their own, so a change in
// what kExitSound, kExitProblems or kExitUsage covers has to be carried into those texts too.
constexpr const char *kExitStatusText =
    "Exit status: 0 sound, or every record shown; 1 problems found, or records skipped; 2 a "
    "usage error, or a database that cannot be opened (dump and news: also an index that cannot "
    "be opened; --by-address lists the records without it). recover and load: see their "
    "--help.";

// Kept by hand beside the add_subcommand calls in isamtool_main. A subcommand declared there but
// absent here is refused as unknown before the parser sees it. The refusal message spells the
// names once more, so a new one goes in three places, plus its dispatch line.
constexpr const char *kSubcommands[] = {"info",   "check",   "dump", "news",
                                        "export", "recover", "load", "news-restore"};

// The code pages of --encoding: iconv's single-byte names, or raw.
constexpr const char *kEncodingHelp =
    "Code page of the texts, read into UTF-8: cp437 (the add-on's, default), another "
    "single-byte one iconv knows (cp850, cp1252, iso-8859-1 ...), or raw for the bytes as they "
    "are";

// The first word that is not an option names the subcommand.
const char *unknown_subcommand(int argc, const char *const *argv) {
  // Starts at 1 because argv[0] is the program. Words with a leading dash are skipped without
  // knowing whether they take a value: in "isamtool --key 3 dump N" the 3 counts as the first word
  // and is returned as unknown. This fits as long as the options ahead of the subcommand are plain
  // flags, as --help and --version are.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    for (const char *known : kSubcommands) {
      // A known first word ends the search, so later words such as the database name are not
      // compared. "dump foo" gives nullptr; "dmp foo" gives "dmp".
      if (std::strcmp(argv[i], known) == 0) return nullptr;
    }
    return argv[i];
  }
  // No plain word was given. A bare call, --help and --version are left to the parser.
  return nullptr;
}

// A key number 0..9, said in words when it is not one.
CLI::Validator key_number() {
  // Follows the CLI11 convention for validators: an empty string accepts the text, anything else
  // is the error message. "KEY" is the description that help shows for the value.
  return CLI::Validator(
      [](std::string &text) -> std::string {
        // Looks at the text, not at a converted number, so one digit is the whole grammar: "7"
        // passes, while "10", "-1", "+3" and "03" are refused. Whether the database has that key
        // is not known at this point.
        if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return std::string();
        return "KEY must be a key number from 0 to 9, not \"" + text + "\"";
      },
      "KEY");
}

}  // namespace

// Works in four steps: declare the grammar, check the first word, parse, then run the one
// subcommand chosen. The parser keeps references to the local variables and option structs below
// and writes into them during app.parse, so they must stay alive, and in place, until then. The
// result is the process's exit status.
int isamtool_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
  CLI::App app{
      "Looks inside ISAM databases without changing them: their headers, their soundness, "
      "their records and their news items, also as a new SQLite file (export); rebuilds a sound "
      "database from the records a "
      "damaged one still holds (recover), and makes one from a JSON dump (load); news-restore "
      "puts the old news files back after a conversion that did not finish.\nA database is "
      "named by its name N (the files N.dt "
      "or N.mp and N.st, N.nx, N.nx$), with or without a path; letter case does not matter.",
      "isamtool"};
  app.set_version_flag("--version", "isamtool " ISAMTOOL_VERSION);
  // Exactly one subcommand is needed. A call without one makes app.parse throw, which ends below
  // as a usage error.
  app.require_subcommand(1);
  app.footer(kExitStatusText);

  // Shared by info and check. One subcommand at most is parsed in a run, so the two bindings
  // cannot overwrite each other.
  std::string name;
  CLI::App *info = app.add_subcommand("info", "Shows the file set, the headers and the keys");
  info->add_option("name", name, "Database name N")->required();
  info->footer(
      "Exit status: 0 shown; 1 shown, with an index file, user header or definition block that "
      "cannot be used; 2 a usage error or a database that cannot be opened.");

  CLI::App *check = app.add_subcommand(
      "check", "Verifies headers, free lists, the map and store, every index and every record");
  check->add_option("name", name, "Database name N")->required();
  check->footer(
      "Exit status: 0 sound; 1 problems found; 2 a usage error or a database that cannot be "
      "opened.");

  // The struct's initial values are the defaults: an option that is not given leaves its field
  // untouched. With no options, dump therefore follows key 0, forwards, as text, and a default is
  // changed in commands.h, not here. The other option structs work the same way.
  DumpOptions dump;
  CLI::App *dump_cmd = app.add_subcommand("dump", "Lists the records in key order");
  dump_cmd->add_option("name", dump.name, "Database name N")->required();
  dump_cmd->add_option("--key,-k", dump.key, "Number of the key whose order to follow (0)")
      ->check(key_number());
  dump_cmd->add_flag("--reverse,-r", dump.reverse, "Last record first");
  dump_cmd->add_flag("--by-address", dump.by_address,
                     "Record address order, without any index (for damaged indexes)");
  // IsMember compares exactly, with regard to letter case, so "json" passes and "JSON" is a usage
  // error. A new format must be added to this set before it can reach run_dump.
  dump_cmd->add_option("--format,-f", dump.format, "text, json (one object per line) or hex")
      ->check(CLI::IsMember({"text", "json", "hex"}));
  // The parser does not tie this to --format json: "--bytes text" is accepted next to "--format
  // hex" as well.
  dump_cmd
      ->add_option("--bytes", dump.bytes,
                   "JSON: record bytes as hex, or as text whose code points are the bytes")
      ->check(CLI::IsMember({"hex", "text"}));
  dump_cmd->footer(
      "Exit status: 0 every record shown; 1 records skipped (damaged records, entries for no "
      "record, an index walk that stopped early); 2 a usage error, or a database or index that "
      "cannot be opened (--by-address needs no index).");

  NewsOptions news;
  CLI::App *news_cmd = app.add_subcommand("news", "Decodes news records field by field");
  news_cmd->add_option("name", news.name, "Database name N")->required();
  news_cmd
      ->add_option("--layout", news.layout,
                   "auto (from the fixed part length), old (96 bytes) or new (102 bytes)")
      ->check(CLI::IsMember({"auto", "old", "new"}));
  news_cmd
      ->add_option("--format,-f", news.format,
                   "table, json (one object per line) or csv (RFC 4180, a header row)")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  // Has no check attached, because the accepted names depend on the system's iconv. A wrong name
  // passes the parser; TextDecoder::make is the function that can tell it is unknown or not
  // single-byte.
  news_cmd->add_option("--encoding", news.encoding, kEncodingHelp);
  news_cmd->add_flag("--by-address", news.by_address,
                     "Record address order, without any index (for damaged indexes)");
  news_cmd->footer(
      "Exit status: 0 every record shown; 1 records skipped (damaged records, records too short "
      "for a news record, an index walk that stopped early); 2 a usage error, or a database or "
      "index that cannot be opened (--by-address needs no index).");

  // Declared in builds without SQLite support too, so that help and parsing are the same
  // everywhere; the dispatch at the end then refuses to run it.
  ExportOptions exp;
  CLI::App *export_cmd = app.add_subcommand(
      "export", "Writes the records (and a news database's items) into a new SQLite file");
  export_cmd->add_option("name", exp.name, "Database name N")->required();
  // Written as an option but required, so the output path is always spelled out and never derived
  // from the database name.
  export_cmd->add_option("--sqlite", exp.sqlite, "The SQLite file to make")->required();
  export_cmd->add_flag("--replace", exp.replace, "Write over a file of that name");
  export_cmd->add_flag("--by-address", exp.by_address,
                       "Record address order, without any index (for damaged indexes)");
  export_cmd
      ->add_option("--layout", exp.layout,
                   "news databases: auto (from the fixed part length), old or new")
      ->check(CLI::IsMember({"auto", "old", "new"}));
  export_cmd->add_option("--encoding", exp.encoding, kEncodingHelp);
  export_cmd->footer(
      "Tables: records (address, serial, key_order, key0.., length, data), news (a news "
      "database's fields), export_info.\nExit status: 0 every record written; 1 written, with "
      "records skipped (damaged records, entries for no record, an index that reaches fewer "
      "records than the data file counts); 2 a usage error, a database or index that cannot be "
      "opened, or a file that exists or cannot be written (nothing is left behind then).");

  // Stays "." when the positional argument is left out, since that argument is not marked as
  // required. It is passed on its own, without an options struct.
  std::string restore_dir = ".";
  CLI::App *restore_cmd = app.add_subcommand(
      "news-restore",
      "Puts the old NEWSTEXT back after a conversion that failed, showed an error box or was "
      "interrupted; files not put back are moved into a new folder aside-NUMBER, none is deleted");
  restore_cmd->add_option("dir", restore_dir, "The add-on's directory (the current one)");
  restore_cmd->footer(
      "Exit status: 0 the old NEWSTEXT is back and passes the check, or there was nothing to do "
      "(the conversion finished, or nothing was moved); 1 put back, but the old database does not "
      "pass the check (run isamtool check, then recover), or a rename failed part way (the steps "
      "done are listed; running news-restore again goes on from there); 2 a usage error, or the "
      "files do not tell which ones are the old database (nothing is changed).");

  RecoverOptions recover;
  CLI::App *recover_cmd = app.add_subcommand(
      "recover", "Rebuilds a sound database from every record its data file still holds");
  recover_cmd->add_option("name", recover.name, "Database name N")->required();
  // Left out, the field stays empty, which RecoverOptions defines as recovery in place. The option
  // is what selects the mode; there is no separate flag for it.
  recover_cmd->add_option("--into", recover.into,
                          "Write the recovered database as M and leave N as it is");
  recover_cmd->add_flag("--force", recover.force,
                        "Replace backups (N.mp.bak ...), a clash file or a temporary N~ left "
                        "by an earlier run");
  recover_cmd->add_option("--definition-from", recover.definition_from,
                          "Take the key description (the definition block) from database OTHER "
                          "of the same layout, checked against N's index files, instead of "
                          "N's own or one rebuilt from N's index files");
  recover_cmd->footer(
      "Without --into, N's files are kept as N.mp.bak, N.st.bak, N.nx.bak (or N.dt.bak ...) "
      "and the new ones take their names once they pass the check. Records whose key clashes "
      "in a unique index go to N.clash.json (isamtool load reads it). A definition block that "
      "is missing or cannot be used is rebuilt from the index files and said.\nExit status: 0 "
      "every record kept; 1 records lost or set aside, or the definition block rebuilt; 2 a "
      "usage error, or nothing was changed.");

  LoadOptions load;
  CLI::App *load_cmd =
      app.add_subcommand("load", "Makes a database from a JSON dump (isamtool dump -f json)");
  load_cmd->add_option("name", load.name, "Database name N")->required();
  // Required, so standard input is read on an explicit "-" and not merely because no dump was
  // named.
  load_cmd->add_option("--from", load.from, "The dump to read; - for standard input")->required();
  load_cmd->add_flag("--replace", load.replace, "Replace a database N that exists");
  load_cmd->footer(
      "Exit status: 0 loaded; 2 a usage error, a line that cannot be loaded (named by its "
      "number) or a database that exists; nothing is left behind then.");

  // Runs ahead of the parser so that a mistyped subcommand is named in the message: "isamtool dmp
  // N" reports "dmp". It also takes precedence over flags, so "isamtool dmp --help" is a usage
  // error and prints no help.
  if (const char *word = unknown_subcommand(argc, argv)) {
    err << "isamtool: unknown subcommand \"" << word
        << "\"; the subcommands are info, check, dump, news, export, recover, load "
           "and news-restore\n"
        << "Run with --help for more information.\n";
    return kExitUsage;
  }
  try {
    // Conversions, validators and required options are all checked in this call. Nothing has been
    // opened or written yet, so a usage error has no effect on files.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version are parse errors of exit code 0.
    if (e.get_exit_code() == 0) {
      // Prints the requested help or version text to out. The status is returned separately as
      // kExitSound.
      app.exit(e, out, err);
      return kExitSound;
    }
    // The message is written here and not through app.exit, whose codes for real errors are
    // CLI11's own, above 100. Mapping them to kExitUsage keeps the documented range of 0 to 2.
    err << "isamtool: " << e.what() << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  // After a successful parse one of these subcommands is marked as parsed, so the order of the
  // tests does not matter. A subcommand without a line here would fall through to the last return.
  if (info->parsed()) return run_info(name, out, err);
  if (check->parsed()) return run_check(name, out, err);
  if (dump_cmd->parsed()) return run_dump(dump, out, err);
  if (news_cmd->parsed()) return run_news(news, out, err);
  if (export_cmd->parsed()) {
#ifdef ISAMTOOL_EXPORT
    // run_export is referred to only under this macro, so a build without libsqlite3 links without
    // it.
    return run_export(exp, out, err);
#else
    err << "isamtool: this isamtool was built without libsqlite3 (libsqlite3-dev): export is "
           "not there\n";
    // Counts as a usage error, so a script sees 2 and does not take it for an export with skipped
    // records.
    return kExitUsage;
#endif
  }
  if (recover_cmd->parsed()) return run_recover(recover, out, err);
  if (load_cmd->parsed()) return run_load(load, out, err);
  if (restore_cmd->parsed()) return run_news_restore(restore_dir, out, err);
  // Not expected to be reached, as the parser insists on a subcommand; it gives a defined status
  // should one be declared and not dispatched.
  return kExitUsage;
}

}  // namespace isamtool
