// File names as the engine matches them: without regard to letter case. Two
// files whose names differ only in case both match one name, and nothing
// says which of them belongs to the database; the tool names both instead of
// picking one.
#ifndef TOOLS_ISAMTOOL_NAMES_H
#define TOOLS_ISAMTOOL_NAMES_H

#include <string>
#include <vector>

namespace isamtool {

// The files of path's directory whose names match its last component without
// regard to letter case, in name order, each with path's directory in front.
std::vector<std::string> case_matches(const std::string &path);

// The matches of case_matches that are files (a link to a file counts as
// one); the others (a directory, a device, a link that leads nowhere) go to
// *others when it is given.
std::vector<std::string> file_matches(const std::string &path,
                                      std::vector<std::string> *others = nullptr);

// "" when no name of a database N matches more than one file; otherwise a
// sentence naming the files of the first name that does.
std::string names_matched_twice(const std::string &base);

}  // namespace isamtool

#endif
