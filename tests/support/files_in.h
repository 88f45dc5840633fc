// The files of a directory, as the replays of a seed corpus walk it.
#ifndef TESTS_SUPPORT_FILES_IN_H
#define TESTS_SUPPORT_FILES_IN_H

#include <string>
#include <vector>

namespace testsupport {

// dir + "/" + name for every entry of dir whose name does not begin with a
// dot, sorted; none when dir cannot be read.
std::vector<std::string> files_in(const std::string &dir);

}  // namespace testsupport

#endif
