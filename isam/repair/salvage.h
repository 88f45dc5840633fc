// Every record of a database that can still be read, found through its data
// file alone: the indexes are not consulted, and nothing the data file says
// is used before it is checked.
//
//   fixed     every unit the file holds (up to the end its header gives);
//             a unit carrying the deletion mark is free, a unit of zeros
//             was never written
//   variable  every map entry up to the highest number, bounded by the map
//             file's size; an entry with data must name a block inside the
//             store, whose size word is a block size of the store, that
//             holds the record, that is not a freed block and that no other
//             record's block overlaps
//
// Serials are kept where they are sound: above 0 and not already held by a
// record met before; other records get new serials above all of them.
#ifndef ISAM_REPAIR_SALVAGE_H
#define ISAM_REPAIR_SALVAGE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam/repair/database.h"
#include "isam/repair/writer.h"

namespace repair {

struct Unreadable {
  uint32_t address = 0;
  std::string reason;
};

struct Salvage {
  std::vector<Incoming> records;       // ascending record number
  std::vector<Unreadable> unreadable;  // records lost
  std::vector<std::string> notes;      // serials given anew, and the like
  uint32_t slots = 0;                  // record numbers looked at
  uint32_t serial_counter = 0;         // the data file's counter
};

// `step` is called with the number of record numbers done so far.
Salvage salvage_records(const Database &db, const std::function<void(uint32_t)> &step);

// Gives every record without a sound serial (0, or one an earlier record
// holds) a new one above the highest, noting each.
void settle_serials(std::vector<Incoming> &records, uint32_t counter,
                    std::vector<std::string> &notes);

}  // namespace repair

#endif
