#pragma once
// The native CPU: firmware code runs as host code, and this class gives it the
// core's exception model at every bus access (NVIC priorities, PRIMASK, nesting).

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/fiber.h"
#include "sim/core/interrupts.h"

namespace qor::sim {

// The firmware's memory outside its stack (globals, heap blocks), as the
// firmware build keeps it: appended to and taken from the saved bytes.
struct FirmwareData {
  void (*save)(std::vector<std::uint8_t>& out) = nullptr;
  // `apply` false only checks the bytes; both take them from the front of `in`.
  bool (*restore)(std::span<const std::uint8_t>& in, std::string& error, bool apply) = nullptr;
};

class NativeCpu : public ExecutionState {
 public:
  using Handler = void (*)();

  NativeCpu(VirtualClock& clock, const ClockTree& clocks, Bus& bus, InterruptController& interrupts);

  // The firmware's vector table, indexed by exception number (16 + n: IRQ n).
  void set_vector_table(const Handler* table) { vectors_ = table; }
  // Power-on state: no handler running, interrupts unmasked. For a board reset
  // that unwound the firmware, handlers and all, before it runs main again.
  void reset() {
    primask_ = false;
    taking_ = false;
    active_.clear();
    calls_since_access_ = 0;
    if (fiber_.state() != Fiber::State::kRunning) fiber_.abandon();
  }

  // The firmware on its own stack: SystemInit, then main, from the next
  // run_firmware on. Main context.
  void start_firmware(void (*system_init)(), int (*main)());
  // Runs the firmware until it waits at a bus access for the main context
  // (true) or ends (false: take_firmware_outcome says how). `yield_soon`: it
  // waits again at its first bus access.
  bool run_firmware(bool yield_soon = false) { return fiber_.resume(yield_soon); }
  // The exception that ended the firmware (a stop), or none when main returned.
  std::exception_ptr take_firmware_outcome() { return fiber_.take_outcome(); }
  // Whether the firmware waits where it can be saved and resumed.
  bool firmware_suspended() const { return fiber_.state() == Fiber::State::kSuspended; }

  void set_firmware_data(const FirmwareData& data) { data_ = data; }
  // The firmware's whole state, appended to `out`: its position on its stack,
  // the handlers it is in, its globals and heap. Main context, the firmware
  // suspended (or not started). `portable`: refused inside an interrupt
  // handler, whose frames below hold this process's models.
  bool save_firmware(std::vector<std::uint8_t>& out, bool portable, std::string& error) const;
  // Puts saved bytes back, all or nothing; false with a one-line reason. A
  // position inside a handler goes on only on the board that saved it (in
  // this process, or one forked from it).
  bool restore_firmware(std::span<const std::uint8_t> bytes, std::string& error);
  // Whether restore_firmware would take `bytes`; changes nothing.
  bool check_firmware(std::span<const std::uint8_t> bytes, std::string& error);

  // After a bus access: takes every pending interrupt that may pre-empt the
  // current execution priority.
  void after_access() {
    calls_since_access_ = 0;
    if (interrupts_.any_pending_enabled()) take_interrupts();
  }

  void set_primask(bool masked);
  bool primask() const { return primask_; }

  // A NOP instruction as the I2C delay loop counts it: kNopCycles of HCLK.
  // Inline and short: bit-banged buses spend most of their time in it.
  void nop() {
    bus_.forget_last_access();
    const Ticks end = clock_.now() + kNopCycles * clocks_.hclk_period();
    if (end < clock_.next_event_time()) {
      clock_.move_to(end);
    } else {
      clock_.advance_to(end);
    }
    after_access();
  }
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

  // 0 in thread mode, else the number of the exception whose handler runs.
  int current_exception() const override { return active_.empty() ? 0 : active_.back(); }

  static constexpr unsigned kNopCycles = 8;

  // The CPU the firmware's intrinsics reach; one board is active at a time.
  static NativeCpu* active() { return current_; }
  static void set_active(NativeCpu* cpu) { current_ = cpu; }

 private:
  void take_interrupts();
  void spin_call();
  int execution_priority() const;
  bool restore_state(std::span<const std::uint8_t>& in, std::string& error, bool apply);
  static void firmware_thread();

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
  std::vector<int> active_;  // exception numbers of the running handlers, innermost last
  unsigned calls_since_access_ = 0;
  Fiber fiber_;
  FirmwareData data_;
  void (*system_init_)() = nullptr;
  int (*main_)() = nullptr;

  static inline NativeCpu* current_ = nullptr;
};

}  // namespace qor::sim
