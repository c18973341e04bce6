#pragma once
// External interrupt controller: edge detection on the pins AFIO routes to
// lines 0..15, the pending register, and the request lines to the NVIC.

#include <array>
#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"
#include "sim/mcu/afio.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"

namespace qor::sim {

class Exti : public BusDevice, public CounterSource {
 public:
  Exti(ClockGate gate, Afio& afio, Nvic& nvic, const std::array<GpioPort*, 7>& ports);

  std::string_view name() const override { return "exti"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // Power-on state: no line enabled, nothing pending.
  void reset();
  void list_state(StateList& list) {
    regs_.list_state(list);
    list("edges", edges_);
  }

  std::uint32_t pending() const { return regs_.at(0x14); }
  std::uint64_t edges_detected() const { return edges_; }
  Counters counters() const override { return {{"edges", edges_}}; }

 private:
  void pin_changed(int port, int pin, bool level);
  void update_irq_lines();
  void lines_written(const RegisterWrite& write);
  void swier_written(const RegisterWrite& write);
  void pr_written(const RegisterWrite& write);

  ClockGate gate_;
  Afio& afio_;
  Nvic& nvic_;
  RegisterBank regs_;
  std::uint64_t edges_ = 0;
};

}  // namespace qor::sim
