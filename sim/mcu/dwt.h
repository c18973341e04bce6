#pragma once
// Data watchpoint and trace unit (0xE000_1000): the cycle counter CYCCNT,
// computed from virtual time while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are
// set, and the comparator registers, kept as storage.

#include <array>
#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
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

  // Board face: HCLK or DEMCR changed.
  void rebase();
  void reset();

 private:
  bool counting() const;
  std::uint32_t cycle_count() const;

  static constexpr int kComparators = 4;

  VirtualClock& clock_;
  const ClockTree& tree_;
  const Scb& scb_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t base_count_ = 0;  // CYCCNT at base_time_
  Ticks base_time_ = 0;
  Ticks period_ = 0;  // HCLK period while counting, 0 when stopped
  std::array<std::uint32_t, kComparators * 4> comparators_{};  // COMP, MASK, FUNCTION and a reserved word each
};

}  // namespace qor::sim
