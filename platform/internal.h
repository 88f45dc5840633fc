// Inside of the platform layer: name resolution and the fault plan.
#ifndef PLATFORM_INTERNAL_H
#define PLATFORM_INTERNAL_H

#include <string>

#include "platform/platform.h"

namespace platform {

bool exists_exact(const std::string &path);
// Finds the name on disk; out is the path as given when nothing matches.
bool resolve(const std::string &path, std::string &out);

// Counts one call of kind op and tells whether a planned fault hits it.
// Returns true and sets kind when the call must fail.
bool take_fault(PlatOp op, PlatFaultKind &kind);

}  // namespace platform

#endif
