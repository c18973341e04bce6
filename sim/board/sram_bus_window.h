#pragma once
// The core's SRAM as a bus window. While a debugger's watchpoint is set the
// core sends every data access through its checked path, and that path hands
// SRAM reads to the bus, where nothing else is mapped: without this window
// each one would be a BusFault. It serves them from the core's own memory at
// the cost of one HCLK data phase, as the core's direct path charges.

#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim {

class SramBusWindow : public BusDevice {
 public:
  SramBusWindow(m3::CortexM3& core, VirtualClock& clock, const ClockTree& tree)
      : core_(core), clock_(clock), tree_(tree) {}

  std::string_view name() const override { return "sram (watchpoint path)"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;

 private:
  m3::CortexM3& core_;
  VirtualClock& clock_;
  const ClockTree& tree_;
};

}  // namespace qor::sim
