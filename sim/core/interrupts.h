#pragma once
// The exception model both CPUs share: exception numbers, priorities, and the
// interface of the interrupt controller that keeps every exception's pending
// and active state (the NVIC and SCB models). The native CPU and the
// Cortex-M3 core ask it what to take; neither keeps a copy of that state.

#include <cstdint>

namespace qor::sim {

inline constexpr int kSystemExceptions = 16;
inline constexpr int kIrqCount = 60;  // high-density STM32F103
inline constexpr int kVectorCount = kSystemExceptions + kIrqCount;

// Exception numbers (the vector index); IRQ n is exception 16 + n.
inline constexpr int kExceptionReset = 1;
inline constexpr int kExceptionNmi = 2;
inline constexpr int kExceptionHardFault = 3;
inline constexpr int kExceptionMemManage = 4;
inline constexpr int kExceptionBusFault = 5;
inline constexpr int kExceptionUsageFault = 6;
inline constexpr int kExceptionSvCall = 11;
inline constexpr int kExceptionDebugMonitor = 12;
inline constexpr int kExceptionPendSv = 14;
inline constexpr int kExceptionSysTick = 15;
constexpr int exception_of_irq(int irq) { return kSystemExceptions + irq; }

// Priorities as the architecture orders them: Reset -3, NMI -2, HardFault -1,
// then the configurable priority bytes 0..255. Thread mode with nothing
// active runs below all of them.
inline constexpr int kThreadPriority = 256;

class InterruptController {
 public:
  virtual ~InterruptController() = default;

  // True when some exception is pending and enabled: checked at every access.
  bool any_pending_enabled() const { return pending_enabled_; }
  // The pending and enabled exception that wins arbitration (lowest priority,
  // then lowest number), or 0 for none; its priority goes to `priority`.
  virtual int highest_pending(int& priority) const = 0;
  // The vector was taken: pending becomes active.
  virtual void activate(int exception) = 0;
  // The handler returned.
  virtual void deactivate(int exception) = 0;
  // Makes an exception pending (a fault, SVC, a software request).
  virtual void set_pending(int exception, bool pending) = 0;
  virtual bool is_active(int exception) const = 0;
  virtual bool is_pending(int exception) const = 0;
  // Number of active exceptions (nesting depth).
  virtual int active_count() const = 0;
  // The group priority of a priority (the sub-priority bits of AIRCR.PRIGROUP masked off).
  virtual int group_priority(int priority) const = 0;
  // The priority of an exception: fixed for Reset, NMI and HardFault.
  virtual int priority_of(int exception) const = 0;
  // The lowest group priority among the active exceptions, or kThreadPriority.
  virtual int active_group_priority() const = 0;
  // Times the vector of each exception was taken.
  virtual std::uint64_t taken(int exception) const = 0;

 protected:
  bool pending_enabled_ = false;  // kept up to date by the controller
};

// What the system control block reads from whichever CPU runs: the number of
// the exception whose handler is running (IPSR), 0 in Thread mode.
class ExecutionState {
 public:
  virtual ~ExecutionState() = default;
  virtual int current_exception() const = 0;
};

}  // namespace qor::sim
