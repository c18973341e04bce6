#pragma once
// qor-sim's scenario commands: the board's steps and the panel's in one table.

#include "sim/front/scenario.h"

namespace qor::sim {

const CommandTable& scenario_commands();

}  // namespace qor::sim
