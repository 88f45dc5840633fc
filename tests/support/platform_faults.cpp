// The fault plan and the call counters, as a wrapping table of platform
// operations put in place before main.
#include "support/platform_faults.h"

#include <array>
#include <cstdint>

#include "support/platform_layer.h"

namespace {

struct Plan {
  bool armed = false;
  uint64_t at = 0;  // the counter value at which the call fails
  PlatFaultKind kind = PLAT_FAULT_ERROR;
};

// Constant-initialised: the layer may be installed (and counting) before the
// dynamic initialisation of this file has run.
constinit std::array<uint64_t, PLAT_OP_COUNT> counts{};
constinit uint64_t total = 0;
constinit std::array<Plan, PLAT_OP_COUNT> per_op{};
constinit Plan any_op;
constinit bool fired = false;

// Counts one call of kind op and tells whether a planned fault hits it.
struct FaultPlan {
  static bool stop(PlatOp op, PlatFaultKind &kind) {
    ++counts[op];
    ++total;
    Plan &p = per_op[op];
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
};

[[maybe_unused]] const bool installed_before_main = (plat_faults_install(), true);

}  // namespace

extern "C" void plat_faults_install(void) {
  testsupport::PlatformLayer<FaultPlan>::install();
}

extern "C" void plat_fault_on(PlatOp op, uint32_t nth, PlatFaultKind kind) {
  if (op < 0 || op >= PLAT_OP_COUNT || nth == 0) return;
  per_op[op] = Plan{true, counts[op] + nth, kind};
  fired = false;
}

extern "C" void plat_fault_on_any(uint32_t nth, PlatFaultKind kind) {
  if (nth == 0) return;
  any_op = Plan{true, total + nth, kind};
  fired = false;
}

extern "C" void plat_fault_clear(void) {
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
  plat_fault_clear();
}
