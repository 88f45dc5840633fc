// Recover: a sound database again from whatever records the data file of a
// damaged one still holds.
//
// The records are read from the data file alone (see salvage.h) and written
// into a new database of the same make under a temporary name (N~, or M~),
// which must pass the full check before anything else changes. Then:
//   in place   N's files become N".mp.bak" and so on, and the new files take
//              their names, by renames only: until the first rename N is as
//              it was, and a failed rename puts back what had moved;
//   into M     the new files take M's names; N is not touched.
// Records whose key value a record kept before them already holds in an
// index without duplicates go to N".clash.json" (or M's), in the form a
// load reads, so that none is dropped unseen.
#ifndef ISAM_REPAIR_RECOVER_H
#define ISAM_REPAIR_RECOVER_H

#include <string>

#include "isam/repair.h"

namespace repair {

// A name into one of the C structs' fields, cut to fit.
void copy_name(char (&to)[REPAIR_NAME_SIZE], const std::string &from);

// 0 every record kept, 1 some lost or in the clash file, -1 with why when
// nothing was put in place.
int16_t recover(const std::string &name, const RepairRecoverOptions &options,
                RepairRecoverResult &result, std::string &why);

}  // namespace repair

#endif
