// The order in which dump and news visit records: a key's index walked node
// by node (so a damaged tree still gives what it can), or record addresses.
#ifndef TOOLS_ISAMTOOL_ORDER_H
#define TOOLS_ISAMTOOL_ORDER_H

#include <cstdint>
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
  std::string error;    // the order cannot be had at all (no such key)
  std::string problem;  // the walk stopped early: the visits are what it reached
};

// Key order of `key` (or address order), reversed on request.
Order record_order(const Database &db, int key, bool by_address, bool reverse);

}  // namespace isamtool

#endif
