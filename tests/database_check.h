// Whether a finished database is sound, as `isamtool check` judges it.
#ifndef TESTS_DATABASE_CHECK_H
#define TESTS_DATABASE_CHECK_H

#include <string>

// True when the database name (in the current directory) opens and the
// whole check finds nothing; otherwise false, with the first finding (or why
// it does not open) in why.
bool database_passes_check(const std::string &name, std::string *why);

#endif
