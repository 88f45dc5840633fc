// File names as the engine matches them: without regard to letter case. Two
// files whose names differ only in case both match one name, and nothing
// says which of them belongs to the database; the check names both instead of
// picking one.
#ifndef ISAM_REPAIR_NAMES_H
#define ISAM_REPAIR_NAMES_H

#include <string>
#include <vector>

namespace repair {

// The files of path's directory whose names match its last component without
// regard to letter case, in name order, each with path's directory in front.
std::vector<std::string> case_matches(const std::string &path);

// "" when no name of a database N matches more than one file; otherwise a
// sentence naming the files of the first name that does.
std::string names_matched_twice(const std::string &base);

}  // namespace repair

#endif
