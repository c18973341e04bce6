#pragma once
// Data watchpoint and trace unit (0xE000_1000): the cycle counter CYCCNT,
// computed from virtual time while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are
// set, and the comparator registers, kept as storage.

#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"
#include "sim/mcu/scb.h"

namespace qor::sim {

class Dwt : public BusDevice {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000;
  static constexpr std::uint32_t kWindow = 0x1000;

  Dwt(VirtualClock& clock, const ClockTree& tree, const Scb& scb);

  std::string_view name() const override { return "dwt"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Board face: HCLK or DEMCR changed.
  void rebase();
  void reset();
  void list_state(StateList& list) {
    regs_.list_state(list);
    list("base_count", base_count_)("base_time", base_time_)("period", period_);
  }

 private:
  bool counting() const;
  std::uint32_t cycle_count() const;

  // Register hooks.
  std::uint32_t ctrl_value(std::uint32_t stored) const;
  void ctrl_written(const RegisterWrite& write);
  std::uint32_t cyccnt_value(std::uint32_t) const { return cycle_count(); }
  ReadResult cyccnt_read(std::uint32_t stored);
  void cyccnt_written(const RegisterWrite& write);

  VirtualClock& clock_;
  const ClockTree& tree_;
  const Scb& scb_;
  RegisterBank regs_;
  std::uint32_t& ctrl_;           // in the bank
  std::uint32_t base_count_ = 0;  // CYCCNT at base_time_
  Ticks base_time_ = 0;
  Ticks period_ = 0;  // HCLK period while counting, 0 when stopped
};

}  // namespace qor::sim
