#pragma once
// Virtual time for the whole board: one clock, an ordered event queue.

#include <cstdint>
#include <functional>
#include <vector>

namespace qor::sim {

// Time is counted in ticks of 1/576 MHz: every clock the board derives from
// its 8 MHz crystal or RC (8, 36, 72 MHz and their integer dividers) has a
// whole number of ticks per cycle. 2^64 ticks are about a thousand years.
using Ticks = std::uint64_t;
inline constexpr Ticks kTicksPerSecond = 576'000'000;
inline constexpr Ticks kTicksPerMs = kTicksPerSecond / 1000;
inline constexpr Ticks kTicksPerUs = kTicksPerSecond / 1'000'000;
inline constexpr Ticks kNever = UINT64_MAX;

constexpr Ticks from_us(std::uint64_t us) { return us * kTicksPerUs; }
constexpr Ticks from_ms(std::uint64_t ms) { return ms * kTicksPerMs; }
constexpr Ticks from_s(std::uint64_t s) { return s * kTicksPerSecond; }
constexpr double to_seconds(Ticks t) { return static_cast<double>(t) / kTicksPerSecond; }
// Ticks per cycle of a clock of `hz`, rounded to the nearest tick.
constexpr Ticks period_of(std::uint64_t hz) { return (kTicksPerSecond + hz / 2) / hz; }

class VirtualClock {
 public:
  using Callback = std::function<void()>;
  // Names one scheduled event; 0 is never a valid id.
  using EventId = std::uint64_t;

  Ticks now() const { return now_; }

  // Runs `callback` at time `when` (at once, on the next advance, if it is past).
  // Events at the same time run in the order they were scheduled.
  EventId schedule_at(Ticks when, Callback callback);
  EventId schedule_in(Ticks delay, Callback callback) { return schedule_at(now_ + delay, std::move(callback)); }
  // Returns false if the event has already run or was cancelled.
  bool cancel(EventId id);

  // Time of the earliest pending event, kNever when there is none.
  Ticks next_event_time() const { return next_due_; }

  // Moves time forward to `when`, running every event due on the way at its own time.
  void advance_to(Ticks when) {
    if (next_due_ <= when) run_due(when);
    if (when > now_) now_ = when;
  }
  void advance(Ticks delta) { advance_to(now_ + delta); }
  // advance_to for a time known to come before the next event.
  void move_to(Ticks when) { now_ = when; }

  std::uint64_t events_run() const { return events_run_; }

 private:
  // The heap holds (time, order, slot); a slot holds the callback and the
  // entry's heap position, so cancelling is a removal, not a tombstone.
  struct Entry {
    Ticks when;
    std::uint64_t order;
    std::uint32_t slot;
  };
  struct Slot {
    Callback callback;
    std::uint32_t generation = 0;
    std::uint32_t heap_index = 0;
    bool live = false;
  };

  void run_due(Ticks until);
  bool before(const Entry& a, const Entry& b) const { return a.when != b.when ? a.when < b.when : a.order < b.order; }
  void place(std::size_t index, const Entry& entry);
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);
  void remove_at(std::size_t index);

  Ticks now_ = 0;
  Ticks next_due_ = kNever;  // the heap front's time: every access checks it
  std::uint64_t next_order_ = 0;
  std::uint64_t events_run_ = 0;
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace qor::sim
