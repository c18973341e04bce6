#pragma once
// Scenario command that opens and closes windows of the --vcd trace:
//
//   trace on|off [GROUPS]                the comma-separated groups (all traced ones when none)
//
// A scenario that opens a window starts with the trace closed.

#include <span>

#include "sim/front/scenario.h"

namespace qor::sim {

std::span<const StepCommand> trace_steps();
// Whether one of the scenario's steps is a `trace on`.
bool opens_trace_window(Scenario& scenario);

}  // namespace qor::sim
