/*
 * Delivers interrupts to firmware that runs as host code, lets virtual time pass while it sleeps
 * or spins, and saves or restores its state. Bus accesses, unmasking, sleeping and spinning all
 * lead to take_interrupts, which calls handlers as plain functions, so nesting is ordinary
 * recursion. taking_ and active_ hold that recursion's state and are saved along with the fiber's
 * stack and the firmware's data. A restore runs through all the bytes once before it changes
 * anything.
 */
#include "sim/core/cpu.h"

#include <string>

#include "sim/core/saved_bytes.h"
#include "sim/core/stop.h"

namespace qor::sim {

NativeCpu::NativeCpu(VirtualClock& clock, const ClockTree& clocks, Bus& bus, InterruptController& interrupts)
    : clock_(clock), clocks_(clocks), bus_(bus), interrupts_(interrupts) {
  active_.reserve(kVectorCount);
}

// Lower numbers are more urgent. PRIMASK lifts the level to 0 but leaves a negative one alone:
// active 5 becomes 0, active -1 stays -1. take_interrupts does not start while masked, so the mask
// counts in its loop only after a handler has returned with it set.
int NativeCpu::execution_priority() const {
  const int active = interrupts_.active_group_priority();
  return primask_ && active > 0 ? 0 : active;
}

void NativeCpu::take_interrupts() {
  // taking_ blocks re-entry only while a handler is chosen or retired; it is false during the
  // handler itself, so a more urgent exception can nest.
  if (taking_ || primask_ || !interrupts_.any_pending_enabled()) return;
  // Selecting and entering a handler is not itself a pre-emption point.
  taking_ = true;
  for (;;) {
    int priority = 0;
    const int exception = interrupts_.highest_pending(priority);
    if (exception == 0) break;
    // The comparison is strict: while group priority 5 runs, a pending 5 waits and a 4 pre-empts.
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

// Jumps to the earliest event and returns after it, whether or not it raised an interrupt. With
// PRIMASK set time still moves on, but no handler runs.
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
  // Calling after_access here would zero calls_since_access_ and give the loop another 64 free
  // calls. With HCLK at 8 MHz a cycle is 72 ticks, so each call costs 16 * 72 = 1152 ticks, or 2
  // us.
  clock_.advance(kSpinCallCycles * clocks_.hclk_period());
  take_interrupts();
}

void NativeCpu::firmware_thread() {
  // Through current_ each time: after a restore this stack may run on another board.
  current_->system_init_();
  current_->main_();
}

void NativeCpu::start_firmware(void (*system_init)(), int (*main)()) {
  system_init_ = system_init;
  main_ = main;
  fiber_.start(&NativeCpu::firmware_thread);
}

bool NativeCpu::save_firmware(std::vector<std::uint8_t>& out, bool portable, std::string& error) const {
  if (data_.save == nullptr) {
    error = "this firmware build keeps no record of its memory";
    return false;
  }
  if (portable && !active_.empty()) {
    error = "the firmware is inside the handler of exception " + std::to_string(active_.back()) +
            ", whose frames hold this process's models";
    return false;
  }
  // Kept so that a refused fiber save can take back the fields already appended.
  const std::size_t start = out.size();
  put_bytes(out, primask_);
  put_bytes(out, taking_);
  put_bytes(out, calls_since_access_);
  put_bytes(out, static_cast<std::uint32_t>(active_.size()));
  for (int exception : active_) put_bytes(out, static_cast<std::int32_t>(exception));
  // Inside a handler the frames below it hold this board's models.
  put_bytes(out, static_cast<std::uint64_t>(active_.empty() ? 0 : reinterpret_cast<std::uintptr_t>(this)));
  if (!fiber_.save(out, error)) {
    out.resize(start);
    return false;
  }
  data_.save(out);
  return true;
}

bool NativeCpu::restore_state(std::span<const std::uint8_t>& in, std::string& error, bool apply) {
  bool primask = false;
  bool taking = false;
  unsigned calls = 0;
  std::uint32_t handlers = 0;
  // The count is bounded before it is multiplied, and the length check covers the whole list, so
  // the reads in the loop below cannot run short.
  if (!take_bytes(in, primask) || !take_bytes(in, taking) || !take_bytes(in, calls) || !take_bytes(in, handlers) ||
      handlers > static_cast<std::uint32_t>(kVectorCount) || in.size() < handlers * sizeof(std::int32_t)) {
    error = "the firmware's saved CPU state is damaged";
    return false;
  }
  std::vector<int> active;
  for (std::uint32_t i = 0; i < handlers; ++i) {
    std::int32_t exception = 0;
    take_bytes(in, exception);
    if (exception <= 0 || exception >= kVectorCount) {
      error = "the firmware's saved CPU state names exception " + std::to_string(exception);
      return false;
    }
    active.push_back(exception);
  }
  std::uint64_t board = 0;
  if (!take_bytes(in, board)) {
    error = "the firmware's saved CPU state is damaged";
    return false;
  }
  if (!active.empty() && board != reinterpret_cast<std::uintptr_t>(this)) {
    error = "the firmware was saved inside the handler of exception " + std::to_string(active.back()) +
            " on another board: only the process that saved it can go on from there";
    return false;
  }
  if (!fiber_.restore(in, error, apply) || !data_.restore(in, error, apply)) return false;
  if (!in.empty()) {
    error = "the firmware's saved state has " + std::to_string(in.size()) + " bytes too many";
    return false;
  }
  if (apply) {
    primask_ = primask;
    taking_ = taking;
    calls_since_access_ = calls;
    active_.assign(active.begin(), active.end());  // keeps the reserved room
  }
  return true;
}

bool NativeCpu::restore_firmware(std::span<const std::uint8_t> bytes, std::string& error) {
  if (data_.restore == nullptr) {
    error = "this firmware build keeps no record of its memory";
    return false;
  }
  if (Fiber::on_fiber()) {
    error = "the firmware can be put back only from the main context";
    return false;
  }
  // The dry run consumes a copy of the span, leaving `bytes` at its start for the second pass.
  // Without it, surplus bytes would be noticed only after the stack had been overwritten.
  std::span<const std::uint8_t> check = bytes;
  return restore_state(check, error, false) && restore_state(bytes, error, true);
}

bool NativeCpu::check_firmware(std::span<const std::uint8_t> bytes, std::string& error) {
  if (data_.restore == nullptr) {
    error = "this firmware build keeps no record of its memory";
    return false;
  }
  return restore_state(bytes, error, false);
}

}  // namespace qor::sim
