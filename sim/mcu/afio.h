#pragma once
// Alternate-function I/O: the EXTI line routing (EXTICR) and the remap registers.
// Its registers work only while AFIOEN is set; line 0..15 default to port A.

#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

class Afio : public BusDevice {
 public:
  explicit Afio(ClockGate gate);

  std::string_view name() const override { return "afio"; }
  ReadResult read(std::uint32_t offset, unsigned size) override { return {Afio::peek(offset, size), kNever}; }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Port index (0 = A ... 6 = G) routed to EXTI line `line` (0..15).
  int exti_port(int line) const;
  void reset() { regs_.reset(); }
  void list_state(StateList& list) { regs_.list_state(list); }

 private:
  ClockGate gate_;
  RegisterBank regs_;
};

}  // namespace qor::sim
