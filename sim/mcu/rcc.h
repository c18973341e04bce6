#pragma once
// Reset and clock control: oscillators, PLL, clock switch, prescalers and the
// enable bits that gate every peripheral. The clock tree follows the registers.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"

namespace qor::sim {

enum class ClockBus : std::uint8_t { kAhb, kApb2, kApb1 };

class Rcc;

// One enable bit of RCC_AHBENR/APB2ENR/APB1ENR: a peripheral whose gate is off
// ignores writes and reads as 0.
class ClockGate {
 public:
  inline ClockGate(const Rcc& rcc, ClockBus bus, std::uint32_t mask);
  // A block without an enable bit of its own (EXTI, the core's peripherals).
  static ClockGate always_on() { return ClockGate(&kAlwaysOn, 1); }
  // One load and a test: gated models ask on every access.
  bool on() const { return (*enables_ & mask_) != 0; }

 private:
  ClockGate(const std::uint32_t* enables, std::uint32_t mask) : enables_(enables), mask_(mask) {}
  static constexpr std::uint32_t kAlwaysOn = 1;

  const std::uint32_t* enables_;  // the enable register in the RCC model
  std::uint32_t mask_;
};

class Rcc : public BusDevice, public EventOwner {
 public:
  Rcc(VirtualClock& clock, ClockTree& tree, SimLog& log);

  // Bus face.
  std::string_view name() const override { return "rcc"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Board face: power-on state (HSI, every gate off but SRAM and flash
  // interface); the clock tree and the gate listeners follow.
  void reset();
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  // Model face.
  bool enabled(ClockBus bus, std::uint32_t mask) const { return (enables(bus) & mask) != 0; }
  const std::uint32_t& enables(ClockBus bus) const {
    return bus == ClockBus::kAhb ? ahbenr_ : bus == ClockBus::kApb2 ? apb2enr_ : apb1enr_;
  }
  ClockGate gate(ClockBus bus, std::uint32_t mask) const { return ClockGate(*this, bus, mask); }
  // Called when an enable or reset bit of `bus` changes.
  void on_gate_change(std::function<void()> listener) { gate_listeners_.push_back(std::move(listener)); }
  // Called with the bits of APB2RSTR/APB1RSTR (or AHB) that were just set: hold those blocks in reset.
  void on_reset(std::function<void(ClockBus bus, std::uint32_t mask)> listener) {
    reset_listeners_.push_back(std::move(listener));
  }

  // Test face.
  void set_crystal_present(bool present) { crystal_present_ = present; }

  // Start-up times of the oscillators and the PLL.
  static constexpr Ticks kHseStartup = from_us(500);
  static constexpr Ticks kPllLock = from_us(200);

 private:
  enum Event : std::uint32_t { kHseReady, kPllLocked };
  void after_cr_write(std::uint32_t old_value);
  void recompute_clock_tree();
  bool source_ready(std::uint32_t sw) const;
  ReadResult cr_read(std::uint32_t stored);
  void cr_written(const RegisterWrite& write);
  void cfgr_written(const RegisterWrite& write);
  void gates_written(const RegisterWrite& write);
  void apb2_reset_written(const RegisterWrite& write);
  void apb1_reset_written(const RegisterWrite& write);

  VirtualClock& clock_;
  ClockTree& tree_;
  SimLog& log_;
  VirtualClock::OwnerId owner_id_;
  RegisterBank regs_;
  // The enable registers, read by every gated access.
  const std::uint32_t& ahbenr_;
  const std::uint32_t& apb2enr_;
  const std::uint32_t& apb1enr_;
  bool crystal_present_ = true;
  VirtualClock::EventId hse_event_ = 0;
  VirtualClock::EventId pll_event_ = 0;
  Ticks hse_ready_at_ = 0;
  Ticks pll_ready_at_ = 0;
  std::vector<std::function<void()>> gate_listeners_;
  std::vector<std::function<void(ClockBus, std::uint32_t)>> reset_listeners_;
};

inline ClockGate::ClockGate(const Rcc& rcc, ClockBus bus, std::uint32_t mask)
    : enables_(&rcc.enables(bus)), mask_(mask) {}

}  // namespace qor::sim
