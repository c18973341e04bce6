#pragma once
// Flash interface: the access control register (wait states, prefetch) and the
// programming registers, kept as plain storage.

#include "sim/core/bus.h"
#include "sim/core/clock_tree.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"

namespace qor::sim {

class FlashInterface : public BusDevice {
 public:
  FlashInterface(ClockTree& tree, SimLog& log);

  std::string_view name() const override { return "flash"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  unsigned latency() const { return regs_.at(0x00) & 7u; }

 private:
  void check_latency();

  ClockTree& tree_;
  SimLog& log_;
  RegisterBank regs_;
  bool warned_ = false;
};

}  // namespace qor::sim
