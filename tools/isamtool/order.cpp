/*
 * Settles which records a listing visits and in what order, then reads them one at a time.
 * record_order fills an Order from the address range or from an index walk, and RecordReader::read
 * takes its visits one by one and returns true for a record fit to show. order_shortfall compares
 * the same Order with the data file's own count. Each of these takes by_address separately, so a
 * caller must pass the same value to all of them.
 */
#include "tools/isamtool/order.h"

#include <algorithm>

#include "tools/isamtool/text.h"

namespace isamtool {

namespace {

std::string by_address_advice(const Database &db, const std::string &command) {
  return "; isamtool " + command + " " + db.name() +
         " --by-address lists the records without the index";
}

// order_shortfall has a local named counted that hides the function of that name, so it reaches
// the function through here.
std::string counted_records_text(uint64_t n) {
  return counted(n, "record", "records");
}

}  // namespace

Order record_order(const Database &db, int key, bool by_address, bool reverse,
                   const std::string &command) {
  Order order;
  if (by_address) {
    // Addresses run from 1 up to and including record_slots(), so 0 is never visited. Slots
    // without a record are listed too and left to RecordReader::read.
    for (uint32_t a = 1; a <= db.record_slots(); ++a) order.visits.push_back({a, {}});
  } else {
    if (!db.index_error().empty()) {
      order.error = db.index_problem() + by_address_advice(db, command);
      return order;
    }
    if (key < 0 || static_cast<size_t>(key) >= db.indexes().size()) {
      order.error = "no key " + std::to_string(key) + ": the database has " +
                    counted(db.indexes().size(), "index", "indexes");
      return order;
    }
    const IndexSlot &slot = db.indexes()[static_cast<size_t>(key)];
    const IndexWalk walk = db.walk(slot);
    if (!walk.complete) {
      order.problem = slot.file + " @" + std::to_string(walk.problem_node) + ": index " +
                      std::to_string(key) + ": " + walk.problem +
                      "; the records below are those reached before it" +
                      by_address_advice(db, command);
    }
    // What callers of the index see of a key: its first compared_length bytes.
    const size_t shown = static_cast<size_t>(slot.ix->compared_length);
    for (const IndexEntry &e : walk.entries) {
      Visit v;
      v.address = static_cast<uint32_t>(e.record);
      // The min keeps the copy inside a key shorter than compared_length: with 8 compared bytes
      // and a key of 5, 5 are copied.
      v.key.assign(e.key.begin(),
                   e.key.begin() + static_cast<std::ptrdiff_t>(std::min(shown, e.key.size())));
      order.visits.push_back(std::move(v));
    }
  }
  // After a walk that stopped early this turns round only what was reached: A, B, C becomes C, B,
  // A.
  if (reverse) std::reverse(order.visits.begin(), order.visits.end());
  return order;
}

// 97 visits against 100 counted records give the sentence; 100 or more give "". order.error is not
// looked at, so a caller rules it out first: such an order has no visits.
std::string order_shortfall(const Database &db, const Order &order, int key, bool by_address,
                            const std::string &command) {
  // A walk that stopped early has said so already.
  if (by_address || !order.problem.empty()) return "";
  const uint64_t counted = db.counted_records();
  if (order.visits.size() >= counted) return "";
  return "index " + std::to_string(key) + " reaches " + std::to_string(order.visits.size()) +
         " of the " + counted_records_text(counted) +
         " the data file counts: the records it does not reach are not listed" +
         by_address_advice(db, command);
}

RecordReader::RecordReader(const Database &db, bool by_address, std::ostream &err)
    : db_(db), by_address_(by_address), err_(err) {
  // In key order freed_ stays empty, and read returns before it would look there.
  if (by_address) freed_ = db.freed_numbers();
}

bool RecordReader::skip(const std::string &text) {
  err_ << "isamtool: " << text << '\n';
  ++skipped_;
  return false;
}

bool RecordReader::read(const Visit &v, size_t min_user, const char *too_short, Record &r) {
  r = db_.read(v.address);
  const std::string record = "record " + std::to_string(v.address);
  switch (r.state) {
    case RecordState::kFree:
    case RecordState::kNoData:
      if (!by_address_) {
        return skip("the index names " + record + ", which holds no record");
      }
      // A deleted record or a freed number is a gap in address order; a
      // number given out but never written is a record the database counts
      // and cannot read.
      if (r.state == RecordState::kFree) return false;
      // An address past the end of freed_ counts as not freed and is reported.
      if (v.address < freed_.size() && freed_[v.address]) return false;
      return skip(record + " holds no data and is not on the freed-number chain");
    case RecordState::kDamaged:
      return skip(record + " " + r.problem);
    case RecordState::kLive:
      break;
  }
  if (r.stored.size() < ISAM_SERIAL_SIZE) return skip(record + " is shorter than its serial");
  // The length test above must come first: the sizes are unsigned, so for a record shorter than
  // its serial this subtraction would wrap to a huge number and pass.
  if (r.stored.size() - ISAM_SERIAL_SIZE < min_user) return skip(record + " " + too_short);
  return true;
}

}  // namespace isamtool
