// The files of a database as a set: which of them exist, a new set built
// under a temporary name and put in place by renames only, and the
// originals kept beside it under names that say so (N".mp.bak" and so on).
#ifndef ISAM_REPAIR_FILESET_H
#define ISAM_REPAIR_FILESET_H

#include <string>
#include <vector>

namespace repair {

// The extensions a database's files can have.
const std::vector<std::string> &database_extensions();

// The files of database `name` that exist, as named on disk.
std::vector<std::string> existing_files(const std::string &name);

// The name the set is built under before it is put in place: name + "~";
// "" when that would be longer than a database name may be.
std::string temporary_name(const std::string &name);

// Deletes every file of database `name`; false with why when one stays.
bool remove_files(const std::string &name, std::string &why);

// The backups of `name`'s files that exist already ("" when none).
std::string existing_backups(const std::string &name);

// Puts every file of database `name` on disk; false with why when one
// cannot be.
bool sync_files(const std::string &name, std::string &why);

// Puts the entries of the directory that holds database `name` (renames,
// new names) on disk; false with why when that fails.
bool sync_directory(const std::string &name, std::string &why);

// Puts the database built as `built` in the place of `name`:
//   keep_originals  every file of `name` is renamed to its name + ".bak"
//                   first (an existing backup is deleted only when
//                   `overwrite` says so);
//   otherwise       `name` must have no files.
// Then every file of `built` takes the name of its counterpart. A rename
// that fails puts back what had been moved, so `name` keeps its files.
// `backups` (when given) gets the names the originals were kept under.
bool put_in_place(const std::string &built, const std::string &name, bool keep_originals,
                  bool overwrite, std::string &why, std::vector<std::string> *backups = nullptr);

}  // namespace repair

#endif
