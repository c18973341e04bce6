#pragma once
// Binds a decoded instruction to the function that executes it.

#include "sim/cortex_m3/instruction.h"

namespace qor::sim::m3 {

// Sets op.exec for op.opcode and its operand form.
void bind(Op& op);

}  // namespace qor::sim::m3
