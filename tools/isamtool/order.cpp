#include "tools/isamtool/order.h"

#include <algorithm>

namespace isamtool {

Order record_order(const Database &db, int key, bool by_address, bool reverse) {
  Order order;
  if (by_address) {
    for (uint32_t a = 1; a <= db.record_slots(); ++a) order.visits.push_back({a, {}});
  } else {
    if (!db.index_error().empty()) {
      order.error = db.index_error();
      return order;
    }
    if (key < 0 || static_cast<size_t>(key) >= db.indexes().size()) {
      order.error = "no key " + std::to_string(key) + ": the database has " +
                    std::to_string(db.indexes().size()) + " indexes";
      return order;
    }
    const IndexSlot &slot = db.indexes()[static_cast<size_t>(key)];
    const IndexWalk walk = db.walk(slot);
    if (!walk.complete) {
      order.problem = slot.file + " @" + std::to_string(walk.problem_node) + ": index " +
                      std::to_string(key) + ": " + walk.problem;
    }
    // What callers of the index see of a key: its first compared_length bytes.
    const size_t shown = static_cast<size_t>(slot.ix->compared_length);
    for (const IndexEntry &e : walk.entries) {
      Visit v;
      v.address = static_cast<uint32_t>(e.record);
      v.key.assign(e.key.begin(),
                   e.key.begin() + static_cast<std::ptrdiff_t>(std::min(shown, e.key.size())));
      order.visits.push_back(std::move(v));
    }
  }
  if (reverse) std::reverse(order.visits.begin(), order.visits.end());
  return order;
}

}  // namespace isamtool
