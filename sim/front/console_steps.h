#pragma once
// Scenario commands on USART1, the console:
//
//   until console "TEXT"|/PATTERN/ [timeout 20s]   wait for it after the previous match
//   expect console "TEXT"|/PATTERN/                fail unless it has appeared at all
//   type "TEXT"                                    send TEXT to the receiver, as a terminal at 115200 baud does
//
// A /PATTERN/ is a regular expression (ECMAScript) matched within one console
// line, its line end included: `^` and `$` anchor at the line's start and end.

#include <span>

#include "sim/front/scenario.h"

namespace qor::sim {

std::span<const StepCommand> console_steps();

}  // namespace qor::sim
