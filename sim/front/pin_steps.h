#pragma once
// Scenario commands on the MCU's pins, by their names (PA0 to PG15: PC6 the
// display module's busy line, PB5 its reset, ...):
//
//   until pin NAME high|low [timeout 20s]   wait until the pin is at that level
//   expect pin NAME high|low                fail unless it is at that level now

#include <span>

#include "sim/front/scenario.h"

namespace qor::sim {

std::span<const StepCommand> pin_steps();

}  // namespace qor::sim
