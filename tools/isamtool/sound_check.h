// Whether a database passes the full check of `isamtool check`; the one
// place the rebuilding commands ask it.
#ifndef TOOLS_ISAMTOOL_SOUND_CHECK_H
#define TOOLS_ISAMTOOL_SOUND_CHECK_H

#include <string>

namespace isamtool {

// True when the database opens and the check finds nothing; else false with
// the first findings (or why it does not open) in *why.
bool database_passes_check(const std::string &name, std::string *why);

}  // namespace isamtool

#endif
