// The order in which dump and news visit records: a key's index walked node
// by node (so a damaged tree still gives what it can), or record addresses;
// and the reading of each record visited, which says on standard error why
// a record it cannot show is skipped.
#ifndef TOOLS_ISAMTOOL_ORDER_H
#define TOOLS_ISAMTOOL_ORDER_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/isamtool/database.h"

namespace isamtool {

struct Visit {
  uint32_t address = 0;
  std::vector<uint8_t> key;  // the key as callers see it; empty in address order
};

struct Order {
  std::vector<Visit> visits;
  std::string error;    // the order cannot be had at all (no such key, no index)
  std::string problem;  // the walk stopped early: the visits are what it reached
};

// Key order of `key` (or address order), reversed on request. `command`
// ("dump", "news") names the listing in the advice to list by address when
// the index cannot be used.
Order record_order(const Database &db, int key, bool by_address, bool reverse,
                   const std::string &command);

// In key order: a sentence when the walk reached fewer entries than the
// data file counts records (a record the index does not reach is not
// listed), "" otherwise, in address order and after a walk that stopped
// early (its problem says so).
std::string order_shortfall(const Database &db, const Order &order, int key, bool by_address,
                            const std::string &command);

// Reads the records of an order. A record that cannot be shown is said on
// err and counted as skipped; a gap in address order (a deleted record or a
// freed number) is passed over in silence.
class RecordReader {
 public:
  RecordReader(const Database &db, bool by_address, std::ostream &err);

  // True with the record when it can be shown: live, with at least
  // `min_user` bytes after its serial.
  bool read(const Visit &v, size_t min_user, const char *too_short, Record &r);
  uint32_t skipped() const { return skipped_; }

 private:
  bool skip(const std::string &text);

  const Database &db_;
  bool by_address_;
  std::ostream &err_;
  std::vector<bool> freed_;
  uint32_t skipped_ = 0;
};

}  // namespace isamtool

#endif
