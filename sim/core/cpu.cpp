#include "sim/core/cpu.h"

#include <string>

#include "sim/core/stop.h"

namespace qor::sim {

NativeCpu::NativeCpu(VirtualClock& clock, const ClockTree& clocks, Bus& bus, InterruptController& interrupts)
    : clock_(clock), clocks_(clocks), bus_(bus), interrupts_(interrupts) {
  active_.reserve(kVectorCount);
}

int NativeCpu::execution_priority() const {
  const int active = interrupts_.active_group_priority();
  return primask_ && active > 0 ? 0 : active;
}

void NativeCpu::take_interrupts() {
  if (taking_ || primask_ || !interrupts_.any_pending_enabled()) return;
  // Selecting and entering a handler is not itself a pre-emption point.
  taking_ = true;
  for (;;) {
    int priority = 0;
    const int exception = interrupts_.highest_pending(priority);
    if (exception == 0) break;
    if (interrupts_.group_priority(priority) >= execution_priority()) break;
    if (vectors_ == nullptr) {
      throw SimulationStop{1, "exception " + std::to_string(exception) + " with no vector table"};
    }
    const Handler handler = vectors_[exception];
    if (handler == nullptr) throw SimulationStop{1, "exception " + std::to_string(exception) + " has no handler"};

    interrupts_.activate(exception);
    active_.push_back(exception);
    taking_ = false;
    handler();  // nested interrupts are taken inside, at its bus accesses
    // What the handler did may change what the interrupted code polls.
    bus_.forget_last_access();
    taking_ = true;
    active_.pop_back();
    interrupts_.deactivate(exception);
    // Tail-chain: look again before returning to the interrupted code.
  }
  taking_ = false;
}

void NativeCpu::set_primask(bool masked) {
  primask_ = masked;
  if (!masked) take_interrupts();  // pending interrupts are taken right after unmasking
}

void NativeCpu::wait_for_interrupt() {
  bus_.forget_last_access();
  const Ticks next = clock_.next_event_time();
  if (next == kNever) throw SimulationStop{1, "WFI with nothing left that could wake the core"};
  clock_.advance_to(next);
  after_access();
}

void NativeCpu::spin_call() {
  // Work without I/O: time passes for it, so a loop that waits for an interrupt
  // without touching the bus still sees the interrupt come.
  bus_.forget_last_access();
  clock_.advance(kSpinCallCycles * clocks_.hclk_period());
  take_interrupts();
}

}  // namespace qor::sim
