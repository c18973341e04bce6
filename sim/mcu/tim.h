#pragma once
// General-purpose timer (TIM2..TIM5): a 16-bit counter computed from virtual time
// and the prescaler, with auto-reload, update events, UIF and its interrupt.
// Capture/compare registers are kept as storage; their channels are not modelled.

#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

class GeneralTimer : public BusDevice, public CounterSource, public EventOwner {
 public:
  GeneralTimer(std::string_view name, int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate, Nvic& nvic,
               SimLog& log);

  std::string_view name() const override { return name_; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // CNT counts on by one every prescaled tick until the update event.
  bool ramp(std::uint32_t offset, unsigned size, Ramp& ramp) const override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Model face.
  std::uint16_t counter() const;
  std::uint64_t update_events() const { return update_events_; }
  Counters counters() const override { return {{"update_events", update_events_}}; }
  void reset();
  // The clock tree or the clock gate changed: keep the count, continue at the new rate.
  void rebase();
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

 private:
  enum Event : std::uint32_t { kUpdateEvent };

  bool running() const;
  Ticks tick() const;
  std::uint32_t active_reload() const;
  std::uint64_t edges_since_epoch() const;
  void forget_edges();
  void schedule_update();
  void update_event(bool from_ug);
  void update_irq_line();
  [[gnu::always_inline]] inline ReadResult cnt_read(std::uint32_t stored);
  std::uint32_t cnt_value(std::uint32_t) const { return counter(); }
  ReadResult sr_read(std::uint32_t stored);
  void cnt_written(const RegisterWrite& write);
  void egr_written(const RegisterWrite& write);
  void arr_written(const RegisterWrite& write);
  void mode_written(const RegisterWrite& write);
  void irq_written(const RegisterWrite& write);

  std::string_view name_;
  int irq_;
  VirtualClock& clock_;
  const ClockTree& tree_;
  ClockGate gate_;
  Nvic& nvic_;
  SimLog& log_;
  VirtualClock::OwnerId owner_id_;
  RegisterBank regs_;
  // The registers the counter logic reads on every access.
  std::uint32_t& cr1_;
  std::uint32_t& smcr_;
  std::uint32_t& sr_;
  std::uint32_t& dier_;

  std::uint32_t psc_active_ = 0;
  std::uint32_t arr_active_ = 0;
  bool was_running_ = false;
  // While running: the counter held epoch_count_ at epoch_time_, a prescaler edge.
  Ticks epoch_time_ = 0;
  std::uint32_t epoch_count_ = 0;
  std::uint32_t stopped_count_ = 0;
  Ticks period_ = 0;
  // The last counter edge a read computed, so a poll one edge later needs no division.
  mutable Ticks known_edge_time_ = 0;
  mutable std::uint64_t known_edges_ = 0;
  VirtualClock::EventId update_event_id_ = 0;
  Ticks update_at_ = 0;
  std::uint64_t update_events_ = 0;
  bool warned_mode_ = false;
};

}  // namespace qor::sim
