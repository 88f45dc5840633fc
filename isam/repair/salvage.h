// Every record of a database that can still be read, found through its data
// file alone and read to the files' real ends: the indexes are not
// consulted, the header is not trusted (a writer killed before its header
// write leaves one that counts too few records; a damaged field is rebuilt
// from the files, see vlen_salvage_open and flen_salvage_open), and nothing
// the data file says is used before it is checked.
//
//   fixed     every whole unit the file holds; a unit carrying the deletion
//             mark is free, a unit of zeros was never written
//   variable  every whole map entry the map file holds; an entry with data
//             must name a block by the format's rules (vlen_salvage_block),
//             hold a serial and as many bytes as its keys need, and claim a
//             stretch of the store that no other entry claims: when two
//             entries name one block with one length and an index of the
//             database gives the record's key to one of them, that one
//             keeps it; otherwise both are lost and each names the other
//             every record block the store holds that no entry names (not
//             freed, its size word a block size, whole in the store) is
//             a record, its length read from its bytes (up to the last
//             non-zero one), when it passes the same rules: under the
//             number a unique index gives its key when no record is kept
//             under that number (its entry is damaged or gone), else under
//             a new number above the map's; one that fails is lost under
//             that number. The walk for them goes on past a place where no
//             block starts (vlen_salvage_walk), taking a block again only
//             when its serial is sound too (above 0, at most the highest
//             the database shows, held by no record kept from the map),
//             and names each stretch it passes over (record number 0)
//
// The work is done in two passes so that memory does not grow with the
// records' bytes: survey() judges every record, with 16 bytes for each one
// judged sound, and keeps 8 for each one kept (its number and serial), and
// for each block no entry names 4 more while the walk finds it (its store
// offset), 20 while they are judged and 12 for each one brought back;
// next() then reads the kept ones again, one at a time, in ascending record
// number, for the new database.
//
// Serials are kept where they are sound: above 0 and not already held by a
// record of a lower number; other records get new serials above all of them.
// A read that fails is no finding about the files: the salvage stops.
#ifndef ISAM_REPAIR_SALVAGE_H
#define ISAM_REPAIR_SALVAGE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam/flen3.h"
#include "isam/repair/database.h"
#include "isam/repair/definition.h"
#include "isam/repair/writer.h"
#include "isam/vlen3.h"

namespace repair {

struct Unreadable {
  uint32_t address = 0;  // 0: a stretch of the store, which the reason names
  std::string reason;
  uint32_t count = 1;   // records lost under this line (a stretch of them; 0:
                        // its record came back under another number)
  uint16_t length = 0;  // a map entry whose block is not where it says: its
                        // length, for finding its block among those no entry names
};

class Salvage {
 public:
  Salvage() = default;
  ~Salvage();
  Salvage(const Salvage &) = delete;
  Salvage &operator=(const Salvage &) = delete;

  // Opens the data file of database `name` (N".dt", else N".mp" and
  // N".st") for reading. False with why when nothing of it can be read.
  // record_length (fixed; stored bytes a unit, 0: the header's) is one
  // read from the records the index names when the header gives none.
  bool open(const std::string &name, std::string &why, uint16_t record_length = 0);

  DataKind kind() const { return kind_; }
  const std::string &data_path() const { return data_path_; }
  // The file holding the user header: the .dt file, or the .st file.
  const std::string &user_header_path() const {
    return kind_ == DataKind::kFixed ? data_path_ : store_path_;
  }
  const Definition &definition() const { return definition_; }
  const std::string &user_header_error() const { return user_header_error_; }
  // fixed: user bytes per record; variable: the store's block sizes.
  uint16_t record_length() const;
  uint16_t min_block() const { return var_.min_block; }
  uint16_t max_block() const { return var_.max_block; }
  uint16_t unit() const { return var_.unit; }
  // One sentence for each header field taken from elsewhere.
  const std::vector<std::string> &rebuilt() const { return rebuilt_; }
  // Record numbers the files hold.
  uint32_t slots() const;
  uint32_t serial_counter() const;

  // The record number evidence from elsewhere (a unique index) gives the
  // record a block holds, or 0 when nothing tells; `stored` is the record
  // as the block holds it (serial first), `witness` names the evidence. It
  // settles whose a block is that two map entries name, and the number of
  // a block that no entry names whose own entry is damaged or gone.
  using Witness = std::function<uint32_t(const std::vector<uint8_t> &stored, std::string &witness)>;

  // Judges every record number; `step` gets the numbers done. False with
  // why when a read fails. `whose` (may be empty) settles two claims on one
  // block; without it, or when it cannot tell, both are lost.
  bool survey(uint32_t keys_need, const std::function<void(uint32_t)> &step, std::string &why,
              const Witness &whose = Witness());
  const std::vector<Unreadable> &unreadable() const { return unreadable_; }
  const std::vector<std::string> &notes() const { return notes_; }
  size_t count() const { return kept_.size(); }
  // The number and settled serial of the i-th record kept (i < count()).
  uint32_t kept_address(size_t i) const { return kept_[i].address; }
  uint32_t kept_serial(size_t i) const { return kept_[i].serial; }

  // Record blocks in the store that no map entry names (a variable pair
  // only) become records: under the number a unique index gives their key
  // when that number's map entry is damaged or gone, else under new numbers
  // above every number the map holds (and a piece of one at its end), in
  // store order; each one kept has a sentence for the report (empty for a
  // record its map entry names).
  std::string brought_back(uint32_t address) const;

  // The next record kept, with its settled serial: true, or false at the
  // end (why empty) or when a read fails (why says which).
  bool next(Incoming &record, std::string &why);

 private:
  struct Kept {
    uint32_t address;
    uint32_t offset;  // variable: the block's store offset
    uint32_t serial;
    uint16_t length;  // variable: the map entry's length
    uint16_t block;   // variable: the block's size
  };
  bool survey_fixed(const std::function<void(uint32_t)> &step, std::string &why);
  bool survey_var(uint32_t keys_need, const std::function<void(uint32_t)> &step, std::string &why);
  bool shared_blocks(const Witness &whose, std::string &why);
  bool walk_unclaimed(std::string &why);
  bool orphans(const Witness &whose, std::string &why);
  void pair_lost_entries();
  // " (the rule it failed)" for a record brought back under the number of
  // the map entry naming its block, else "".
  std::string entry_fault(uint32_t address) const;
  void past_the_end();
  void note_rejected(uint32_t address, uint32_t offset, uint16_t word, uint16_t length);
  void settle_serials();
  void note_rebuilt();

  DataKind kind_ = DataKind::kFixed;
  std::string name_, data_path_, store_path_;
  FlenSalvage fixed_{};
  VlenSalvage var_{};
  bool fixed_open_ = false, var_open_ = false;
  bool length_given_ = false;
  Definition definition_;
  std::string user_header_error_;
  std::vector<std::string> rebuilt_;
  std::vector<Unreadable> unreadable_;
  std::vector<std::string> notes_;
  // While surveying: every record judged sound so far (16 bytes each).
  std::vector<Kept> survey_;
  // Then: the records kept, ascending record number, 8 bytes each; next()
  // reads each one's map entry and block again.
  struct Final {
    uint32_t address;
    uint32_t serial;
  };
  std::vector<Final> kept_;
  // Blocks of map entries that failed a rule: no record is kept from them,
  // and they are no blocks that no entry names either.
  std::vector<Kept> rejected_;
  // fixed: the units in the file that hold only zeros, ascending.
  std::vector<uint32_t> zeros_;
  // The store offsets of the record blocks no entry names, in store order
  // (4 bytes each) while they are found; then, judged, the ones kept by
  // record number (12 bytes each).
  std::vector<uint32_t> unclaimed_;
  struct Orphan {
    uint32_t address;
    uint32_t offset;
    uint16_t length;  // as its bytes show it
    uint8_t witness;  // its number from witnesses_[witness]; kNoWitness: new
    bool named;       // a map entry that failed a rule names it exactly
  };
  static constexpr uint8_t kNoWitness = 0xFF;
  // Its number is that of the map entry that names its block exactly but
  // failed a rule (its length, most likely).
  static constexpr uint8_t kOwnEntry = 0xFE;
  // Map entries that failed a rule but name a place where a block of a
  // block size starts, whole in the store: (offset, number), ascending
  // offset. The block is left to the walk, which judges it as one no entry
  // names, and it may take the entry's number.
  std::vector<std::pair<uint32_t, uint32_t>> pointed_;
  // Of those brought back under that entry's number: the rule the entry
  // failed, by number (ascending), for the line that names the record.
  std::vector<std::pair<uint32_t, std::string>> entry_faults_;
  std::vector<Orphan> orphans_;
  std::vector<std::string> witnesses_;
  uint32_t orphan_base_ = 0;
  // While walking: the highest serial a block may hold, and the serials of
  // the records kept from map entries, ascending.
  uint32_t serial_bound_ = 0;
  std::vector<uint32_t> serials_;
  uint32_t keys_need_ = 0;
  size_t next_ = 0;
  std::vector<uint8_t> buffer_;
};

// The shortest user record the keys of a definition can be built from.
uint32_t salvage_keys_extent(const Definition &def);

// Gives every record without a sound serial (0, or one an earlier record
// holds) a new one above the highest and the counter, in their order;
// `notes` (may be null, and numbers with it) gets a sentence for each,
// naming it by numbers[i].
// Memory: 4 bytes and a bit a record, whatever the records hold.
void settle_serials(const uint32_t *numbers, uint32_t *serials, size_t count, uint32_t counter,
                    std::vector<std::string> *notes);

}  // namespace repair

#endif
