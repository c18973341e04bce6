#pragma once
// SysTick, the core's 24-bit down counter (0xE000_E010): CTRL, LOAD, VAL and
// CALIB. The count is computed from virtual time; an event is scheduled only
// for the next wrap that raises the exception.

#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/register_bank.h"
#include "sim/mcu/nvic.h"

namespace qor::sim {

class SysTick : public BusDevice, public EventOwner {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E010;

  SysTick(VirtualClock& clock, const ClockTree& tree, Nvic& nvic);

  // Bus face.
  std::string_view name() const override { return "systick"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // CTRL with COUNTFLAG as a read would see it, left set.
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Board face: HCLK changed (the count keeps its value, the rate follows).
  void clock_changed() { rebase(); }
  void reset();
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  // Test face.
  std::uint64_t wraps() const { return wraps_; }

 private:
  enum Event : std::uint32_t { kWrapEvent };
  bool running() const { return kEnable.in(ctrl_); }
  Ticks tick_period() const;
  // Edges counted since base_time_, and the counter value after `edges` of them.
  std::uint64_t edges_at(Ticks time) const;
  std::uint32_t value_after(std::uint64_t edges) const;
  // Edge number of the first wrap (1 -> 0) after `edges` edges, or UINT64_MAX.
  std::uint64_t next_wrap_edge(std::uint64_t edges) const;
  std::uint32_t current_value() const;
  // Restarts the reckoning at the last edge (or now when stopped) with the current value.
  void rebase();
  void schedule_interrupt();
  bool wrapped_since_flag_cleared() const;

  // Register hooks.
  std::uint32_t ctrl_value(std::uint32_t stored) const;
  ReadResult ctrl_read(std::uint32_t stored);
  void ctrl_written(const RegisterWrite& write);
  void load_written(const RegisterWrite& write);
  std::uint32_t val_value(std::uint32_t) const { return current_value(); }
  ReadResult val_read(std::uint32_t stored);
  void val_written(const RegisterWrite& write);

  // CTRL
  static constexpr Field kEnable{"ENABLE", 0}, kTickInt{"TICKINT", 1}, kClockSource{"CLKSOURCE", 2},
      kCountFlag{"COUNTFLAG", 16};

  VirtualClock& clock_;
  const ClockTree& tree_;
  Nvic& nvic_;
  VirtualClock::OwnerId owner_id_;
  RegisterBank regs_;
  std::uint32_t& ctrl_;  // in the bank, as LOAD
  std::uint32_t& load_;
  std::uint32_t stopped_value_ = 0;  // VAL while the counter does not run
  Ticks base_time_ = 0;              // an edge time while running
  Ticks period_ = 0;                 // ticks per counter clock, fixed between rebases
  std::uint32_t base_value_ = 0;
  Ticks flag_cleared_at_ = 0;
  bool flag_ = false;  // a wrap seen before the counter stopped or was rebased
  VirtualClock::EventId event_ = 0;
  std::uint64_t wraps_ = 0;
};

}  // namespace qor::sim
