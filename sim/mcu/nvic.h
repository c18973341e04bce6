#pragma once
// Nested vectored interrupt controller: the one home of every exception's
// pending, active and enable state and of the priorities. Its bus face is the
// NVIC window at 0xE000_E100 (ISER, ICER, ISPR, ICPR, IABR, IPR); the system
// control block reaches the system exceptions' part of the same state.

#include <array>
#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/interrupts.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"

namespace qor::sim {

class Nvic : public BusDevice, public InterruptController {
 public:
  Nvic();

  // Bus face.
  std::string_view name() const override { return "nvic"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Peripheral face: the level of an interrupt request line. A level that is
  // still high when its handler ends makes the interrupt pending again.
  void set_line(int irq, bool level);

  // CPU face.
  int highest_pending(int& priority) const override;
  void activate(int exception) override;
  void deactivate(int exception) override;
  void set_pending(int exception, bool pending) override;
  bool is_active(int exception) const override { return bit(active_, exception); }
  bool is_pending(int exception) const override { return bit(pending_, exception); }
  int active_count() const override;
  int group_priority(int priority) const override;
  int priority_of(int exception) const override;
  int active_group_priority() const override;
  std::uint64_t taken(int exception) const override { return taken_[static_cast<std::size_t>(exception)]; }
  // How many times an exception has become pending (SCR.SEVONPEND makes each an event).
  std::uint64_t pend_events() const { return pend_events_; }

  // System control block face: AIRCR.PRIGROUP, the system handler priorities
  // (SHPR1-3), the fault enables of SHCSR, and a reset of all exception state.
  void set_priority_grouping(unsigned prigroup) { prigroup_ = prigroup & 7u; }
  unsigned priority_grouping() const { return prigroup_; }
  void set_system_priority(int exception, std::uint8_t priority);
  std::uint8_t system_priority(int exception) const { return priority_[static_cast<std::size_t>(exception)]; }
  void set_fault_enabled(int exception, bool enabled);
  bool fault_enabled(int exception) const { return bit(enabled_, exception); }
  void set_active(int exception, bool active);
  // The state after a system reset: nothing enabled, active or pending but
  // what a request line still asserts; priorities and grouping 0.
  void reset();
  void list_state(StateList& list) {
    regs_.list_state(list);
    list("enabled", enabled_)("pending", pending_)("active", active_)("line", line_)("last_pending", last_pending_);
    list("pend_events", pend_events_)("priority", priority_)("taken", taken_)("prigroup", prigroup_);
  }

  // Test face, by IRQ number.
  bool pending(int irq) const { return bit(pending_, exception_of_irq(irq)); }
  bool enabled(int irq) const { return bit(enabled_, exception_of_irq(irq)); }
  std::uint8_t priority(int irq) const { return priority_[static_cast<std::size_t>(exception_of_irq(irq))]; }

 private:
  static constexpr int kWords = (kVectorCount + 31) / 32;
  using Bits = std::array<std::uint32_t, kWords>;

  static bool in_priorities(std::uint32_t offset);
  void refresh();
  // Register hooks; `word` is the register's number (ISER0, ISER1...).
  std::uint32_t enabled_word(unsigned word, std::uint32_t stored) const;
  ReadResult pending_read(unsigned word, std::uint32_t stored);
  ReadResult active_read(unsigned word, std::uint32_t stored);
  void iser_written(unsigned word, const RegisterWrite& write);
  void icer_written(unsigned word, const RegisterWrite& write);
  void ispr_written(unsigned word, const RegisterWrite& write);
  void icpr_written(unsigned word, const RegisterWrite& write);
  std::uint32_t priority_word(unsigned word, std::uint32_t stored) const;
  void ipr_written(unsigned word, const RegisterWrite& write);
  static bool bit(const Bits& bits, int n) { return (bits[static_cast<std::size_t>(n >> 5)] >> (n & 31)) & 1u; }
  static void set_bit(Bits& bits, int n, bool on) {
    const std::uint32_t mask = 1u << (n & 31);
    std::uint32_t& word = bits[static_cast<std::size_t>(n >> 5)];
    word = on ? (word | mask) : (word & ~mask);
  }
  // IRQ register bank `word` (ISER0, ISER1...) as a 32-bit view of exception bits.
  std::uint32_t irq_word(const Bits& bits, unsigned word) const;
  void set_irq_word(Bits& bits, unsigned word, std::uint32_t value);

  // Indexed by exception number. `enabled_` holds the IRQ enables, the SHCSR
  // fault enables, and the always-enabled system exceptions.
  Bits enabled_{};
  Bits pending_{};
  Bits active_{};
  Bits line_{};  // request lines of the IRQs
  Bits last_pending_{};
  std::uint64_t pend_events_ = 0;
  std::array<std::uint8_t, kVectorCount> priority_{};
  std::array<std::uint64_t, kVectorCount> taken_{};
  unsigned prigroup_ = 0;
  RegisterBank regs_;  // the bus face; the state above is the exceptions' own
};

}  // namespace qor::sim
