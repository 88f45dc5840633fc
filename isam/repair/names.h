// File names as the engine matches them: without regard to letter case. Two
// files whose names differ only in case both match one name, and nothing
// says which of them belongs to the database; the check names both instead of
// picking one.
#ifndef ISAM_REPAIR_NAMES_H
#define ISAM_REPAIR_NAMES_H

#include <string>
#include <vector>

namespace repair {

// The entries of path's directory whose names match its last component
// without regard to letter case, in name order, each with path's directory
// in front, listed through the platform layer. False when the directory
// cannot be listed (one that does not exist holds none).
bool case_matches(const std::string &path, std::vector<std::string> &found);

// "" when no name of a database N matches more than one file; otherwise a
// sentence naming the files of the first name that does, or saying that
// N's folder cannot be listed (then nothing tells whether one does).
std::string names_matched_twice(const std::string &base);

// The same, telling the two cases apart: kNone ("" in why), kTwice (the
// files named), kUnlisted (the folder cannot be listed).
enum class NameClash { kNone, kTwice, kUnlisted };
NameClash names_matched_twice(const std::string &base, std::string &why);

}  // namespace repair

#endif
