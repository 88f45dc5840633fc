// Whether a database is sound, by the whole check that `isamtool check`
// makes. The commands that act on a check's verdict (rather than show its
// findings) ask here, so there is one place that says what "sound" means.
#ifndef TOOLS_ISAMTOOL_PASSES_CHECK_H
#define TOOLS_ISAMTOOL_PASSES_CHECK_H

#include <string>

namespace isamtool {

// True when database `name` opens and the check finds nothing. Otherwise
// false, and *why (when given) says why: the reason it does not open, or
// the first finding and how many there are; *only_unclean (when given) is
// set when every finding is a file's status saying it was changed and not
// flushed or closed since (the rest of the database is sound).
bool database_passes_check(const std::string &name, std::string *why, bool *only_unclean = nullptr);

}  // namespace isamtool

#endif
