#pragma once
// The native CPU: firmware code runs as host code, and this class gives it the
// core's exception model at every bus access (NVIC priorities, PRIMASK, nesting).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"

namespace qor::sim {

inline constexpr int kSystemExceptions = 16;
inline constexpr int kIrqCount = 60;  // high-density STM32F103
inline constexpr int kVectorCount = kSystemExceptions + kIrqCount;

// What the CPU needs from the NVIC and SCB models.
class InterruptController {
 public:
  virtual ~InterruptController() = default;
  // True when some interrupt is both pending and enabled: checked at every access.
  bool any_pending_enabled() const { return pending_enabled_; }
  // The pending and enabled IRQ that wins arbitration (lowest priority value, then
  // lowest number), or -1; its priority byte goes to `priority`.
  virtual int highest_pending(std::uint8_t& priority) const = 0;
  virtual void activate(int irq) = 0;
  virtual void deactivate(int irq) = 0;
  // AIRCR.PRIGROUP: bits [7:PRIGROUP+1] of a priority byte are the group priority.
  virtual unsigned priority_grouping() const = 0;

 protected:
  bool pending_enabled_ = false;  // kept up to date by the controller
};

class NativeCpu {
 public:
  using Handler = void (*)();

  NativeCpu(VirtualClock& clock, const ClockTree& clocks, Bus& bus, InterruptController& interrupts);

  // The firmware's vector table: entry 16 + n is the handler of IRQ n.
  void set_vector_table(const Handler* table) { vectors_ = table; }

  // After a bus access: takes every pending interrupt that may pre-empt the
  // current execution priority.
  void after_access() {
    calls_since_access_ = 0;
    if (interrupts_.any_pending_enabled()) take_interrupts();
  }

  void set_primask(bool masked);
  bool primask() const { return primask_; }

  // A NOP instruction as the I2C delay loop counts it: kNopCycles of HCLK.
  void nop();
  // Sleeps until the next event (WFI).
  void wait_for_interrupt();
  // Entry of a firmware function (host instrumentation). A firmware that keeps
  // calling functions without touching the bus is spinning: time passes for it.
  void function_entered() {
    if (calls_since_access_ < kCallsBeforeSpinning) {
      ++calls_since_access_;
      return;
    }
    spin_call();
  }

  // -1 in thread mode, else the IRQ number whose handler runs.
  int current_irq() const { return active_.empty() ? -1 : active_.back().irq; }
  std::uint64_t interrupts_taken(int irq) const { return taken_[static_cast<std::size_t>(irq)]; }

  static constexpr unsigned kNopCycles = 8;

  // The CPU the firmware's intrinsics reach; one board is active at a time.
  static NativeCpu* active() { return current_; }
  static void set_active(NativeCpu* cpu) { current_ = cpu; }

 private:
  struct Active {
    int irq;
    unsigned group_priority;
  };
  void take_interrupts();
  void spin_call();
  unsigned execution_priority() const;

  static constexpr unsigned kThreadPriority = 0x100;
  // After this many calls without a bus access, each further call costs
  // kSpinCallCycles: about what a call and a loop pass take on the core.
  static constexpr unsigned kCallsBeforeSpinning = 64;
  static constexpr unsigned kSpinCallCycles = 16;

  VirtualClock& clock_;
  const ClockTree& clocks_;
  Bus& bus_;
  InterruptController& interrupts_;
  const Handler* vectors_ = nullptr;
  bool primask_ = false;
  bool taking_ = false;
  std::vector<Active> active_;
  std::array<std::uint64_t, kIrqCount> taken_{};
  unsigned calls_since_access_ = 0;

  static inline NativeCpu* current_ = nullptr;
};

}  // namespace qor::sim
