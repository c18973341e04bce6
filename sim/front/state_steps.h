#pragma once
// The scenario command that keeps the whole run:
//
//   save-state NAME.state    the board and the scenario's position, to be
//                            resumed with --load-state (relative to --out)

#include <span>

#include "sim/front/scenario.h"

namespace qor::sim {

std::span<const StepCommand> state_steps();

}  // namespace qor::sim
