// The test-only fault plan and the call counters.
#include <array>
#include <cstdint>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

// Counts calls per operation and in total, and makes a chosen call fail. Arming turns "the nth
// call from now" into an absolute counter value; take_fault advances both counters, compares them
// with the armed plans and disarms the one that fires.
struct Plan {
  bool armed = false;
  uint64_t at = 0;  // the counter value at which the call fails
  PlatFaultKind kind = PLAT_FAULT_ERROR;
};

std::array<uint64_t, PLAT_OP_COUNT> counts{};
uint64_t total = 0;
std::array<Plan, PLAT_OP_COUNT> per_op{};
Plan any_op;
bool fired = false;

}  // namespace

namespace platform {

bool take_fault(PlatOp op, PlatFaultKind &kind) {
  ++counts[op];
  ++total;
  Plan &p = per_op[op];
  // The operation's own plan goes first. If any_op falls due on the same call, total has moved
  // past its value by the next one and it does not fire.
  if (p.armed && counts[op] == p.at) {
    p.armed = false;
    kind = p.kind;
    fired = true;
    return true;
  }
  if (any_op.armed && total == any_op.at) {
    any_op.armed = false;
    kind = any_op.kind;
    fired = true;
    return true;
  }
  return false;
}

}  // namespace platform

extern "C" void plat_fault_on(PlatOp op, uint32_t nth, PlatFaultKind kind) {
  if (op < 0 || op >= PLAT_OP_COUNT || nth == 0) return;
  // With 5 calls counted, nth 1 gives 6, which the very next call reaches.
  per_op[op] = Plan{true, counts[op] + nth, kind};
  fired = false;
}

extern "C" void plat_fault_on_any(uint32_t nth, PlatFaultKind kind) {
  if (nth == 0) return;
  any_op = Plan{true, total + nth, kind};
  fired = false;
}

extern "C" void plat_fault_clear(void) {
  // Leaves fired alone, so plat_fault_fired still answers after the plans are gone.
  per_op = {};
  any_op = Plan{};
}

extern "C" int plat_fault_fired(void) {
  return fired ? 1 : 0;
}

extern "C" uint32_t plat_calls(PlatOp op) {
  if (op < 0 || op >= PLAT_OP_COUNT) return 0;
  return static_cast<uint32_t>(counts[op]);
}

extern "C" uint32_t plat_calls_total(void) {
  return static_cast<uint32_t>(total);
}

extern "C" void plat_calls_reset(void) {
  counts = {};
  total = 0;
  // Plans hold absolute counter values, which mean nothing once the counters restart at 0.
  plat_fault_clear();
}
