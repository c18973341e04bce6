#pragma once
// Ends a simulation run from anywhere below the firmware: thrown from the bus
// (or the clock's events) and caught by whoever started the firmware.

#include <cstdint>
#include <string>
#include <utility>

namespace qor::sim {

struct SimulationStop {
  int exit_code;       // 0 scenario done, 1 scenario failed or the firmware faulted
  std::string reason;  // one line for the user
};

// An access the bus or a model refuses (nothing mapped, a disabled FSMC
// region). The Cortex-M3 core takes it as a BusFault; firmware running as host
// code has no fault handler, so the bus turns it into a SimulationStop.
struct BusError {
  std::uint32_t address;
  bool is_write;
  std::string reason;

  std::string message() const;
};

}  // namespace qor::sim
