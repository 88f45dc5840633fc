// Fills a new, empty database with records under the record numbers and
// serials they had, through the database layer's own add, so that every
// index entry, free list and counter is one the engine itself made.
//
// Records come in ascending record number. A number passed over is taken
// out of the data file and given back at the end, as a deleted record
// would be, so the next records keep their numbers; a record refused for a
// key value already held in an index without duplicates leaves its number
// free in the same way. Each record gets its serial by setting the data
// file's serial counter just below it before the add; at the end the
// counter is left at the highest serial the database has seen.
#ifndef ISAM_REPAIR_WRITER_H
#define ISAM_REPAIR_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "isam/isamv3.h"

namespace repair {

struct Incoming {
  uint32_t address = 0;  // 0: the next number
  uint32_t serial = 0;   // 1 and above
  std::vector<uint8_t> user;
};

// kRefused: the record itself cannot go in (too long, too short for its
// keys, its number taken); kFailed: the new database's files failed (a
// write, a create, a read of its own pages): nothing more can be added.
enum class PutResult { kKept, kClash, kRefused, kFailed };

// The engine's last failure as a failure of the new database's files,
// naming the kind of call, e.g. "a write on the new database failed: ...".
std::string new_files_failed();

class RecordWriter {
 public:
  RecordWriter() = default;
  ~RecordWriter();
  RecordWriter(const RecordWriter &) = delete;
  RecordWriter &operator=(const RecordWriter &) = delete;

  // Opens the empty database `name` for filling; `bulk`: with the bulk
  // build (its writes held, written back in file order, within a budget).
  bool open(const std::string &name, bool bulk, std::string &why);
  // kRefused (with why) when the layer refuses the record for what it is
  // or it cannot go under its number; the database stays usable for the
  // next one. kFailed (with why, naming the call) when the files failed.
  PutResult put(const Incoming &record, std::string &why);
  // A bulk build's held writes within `bytes` from now on. False with why.
  bool hold(uint32_t bytes, std::string &why);
  // Gives back the numbers passed over, sets the serial counter to at least
  // `serial_floor` and closes the database. False with why.
  bool finish(uint32_t serial_floor, std::string &why);

 private:
  bool take_number(std::string &why);
  void set_counter(uint32_t value);
  uint32_t counter() const;

  IsamDb *db_ = nullptr;
  void *buffer_ = nullptr;
  uint32_t next_ = 1;            // the number the data file gives out next
  std::vector<int32_t> passed_;  // numbers taken to keep the others in place
  uint32_t highest_serial_ = 0;
};

}  // namespace repair

#endif
