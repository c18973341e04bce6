#pragma once
// A stack of its own for the host build's firmware, so that the firmware can
// be suspended at one of its bus accesses and its execution position kept as
// plain bytes: the used part of that stack, and the stack pointer the switch
// left (the switch keeps the other registers it must preserve on the stack).
//
// The stack lies at a fixed address, mapped once per process, so a position
// saved by one process can be put back in another run of the same executable
// at the same addresses. One fiber runs at a time; the main context starts and
// resumes it, and only the fiber itself yields. Exceptions never cross a
// switch: whatever escapes the entry function ends the fiber and is handed to
// the main context as its outcome.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qor::sim {

class Fiber {
 public:
  using Entry = void (*)();
  enum class State : std::uint8_t { kIdle, kRunning, kSuspended, kFinished };

  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Sets `entry` up to run from the start of the stack at the next resume.
  // Main context; whatever the fiber held before is dropped.
  void start(Entry entry);
  // Runs the fiber until it yields (true) or its entry returns or throws (false;
  // see take_outcome). Main context, with the fiber suspended; `yield_soon`:
  // it yields again at its first yield point.
  bool resume(bool yield_soon = false);
  State state() const { return state_; }
  // What ended the fiber: the exception that escaped its entry, or none when it returned.
  std::exception_ptr take_outcome() { return std::exchange(outcome_, nullptr); }
  // Back to the idle state without running on (a board power cycle).
  void abandon();

  // Asks the running fiber to yield at its next yield point; nothing when no fiber runs.
  static void request_yield() {
    if (running_ != nullptr) yield_requested_ = true;
  }
  // The check at each yield point: one load and a branch that is almost never taken.
  static bool yield_requested() { return yield_requested_; }
  // From the running fiber: suspends it and returns to the main context, and
  // returns when the fiber is resumed (perhaps after its stack was put back).
  static void yield();
  // Whether the code calling this runs on a fiber.
  static bool on_fiber() { return running_ != nullptr; }

  // The suspended fiber's position as bytes (appended to `out`); an idle fiber
  // saves as idle. False with a one-line reason for a running or finished one.
  bool save(std::vector<std::uint8_t>& out, std::string& error) const;
  // Puts a saved position back, taking its bytes from the front of `in`. Main
  // context. False with a one-line reason, the fiber unchanged, when the bytes
  // are not a position saved on this executable's stack. `apply` false only
  // checks the bytes and takes them from `in`.
  bool restore(std::span<const std::uint8_t>& in, std::string& error, bool apply = true);

  // The stack's fixed place, and its size.
  static constexpr std::uintptr_t kStackBase = 0x5010'0000'0000u;
  static constexpr std::size_t kStackSize = std::size_t{8} << 20;

 private:
  [[noreturn]] static void first_entry();
  static void switched_in();

  State state_ = State::kIdle;
  Entry entry_ = nullptr;
  void* sp_ = nullptr;  // where the switch left the suspended fiber's registers
  std::exception_ptr outcome_;

  static inline Fiber* running_ = nullptr;
  static inline bool yield_requested_ = false;
};

}  // namespace qor::sim
