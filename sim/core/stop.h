#pragma once
// Ends a simulation run from anywhere below the firmware: thrown from the bus
// (or the clock's events) and caught by whoever started the firmware.

#include <string>
#include <utility>

namespace qor::sim {

struct SimulationStop {
  int exit_code;       // 0 scenario done, 1 scenario failed or the firmware faulted
  std::string reason;  // one line for the user
};

}  // namespace qor::sim
