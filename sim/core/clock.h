#pragma once
// Virtual time for the whole board: one clock, an ordered event queue.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/state_list.h"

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

// A model that runs clock events of its own: the clock calls it back with the
// kind and argument it scheduled. Events are data, so they can be saved.
class EventOwner {
 public:
  virtual void on_clock_event(std::uint32_t kind, std::uint64_t arg) = 0;

 protected:
  ~EventOwner() = default;
};

// One pending event of an owner, as a snapshot keeps it.
struct PendingEvent {
  Ticks when = 0;
  std::uint64_t sequence = 0;  // the id it was scheduled under
  std::uint16_t owner = 0;
  std::uint32_t kind = 0;
  std::uint64_t arg = 0;

  void list_state(StateList& list) {
    list("when", when)("sequence", sequence)("owner", owner)("kind", kind)("arg", arg);
  }
};

class VirtualClock {
 public:
  using Callback = std::function<void()>;
  // Names one scheduled event; 0 is never a valid id.
  using EventId = std::uint64_t;
  // An event owner's place in the clock's table; stable for a name.
  using OwnerId = std::uint16_t;

  Ticks now() const { return now_; }

  // ---- Board state: events as data ----
  // Registers `owner` under `name` and returns its id. A name seen before gets
  // its old id back (a card put in the slot again), so ids follow names.
  OwnerId add_owner(std::string_view name, EventOwner& owner);
  // The owner leaves the board: its pending events are cancelled.
  void remove_owner(OwnerId owner);
  // Runs owner.on_clock_event(kind, arg) at time `when` (at once, on the next
  // advance, if it is past). Events at the same time run in the order they
  // were scheduled, whatever their kind.
  EventId schedule_at(Ticks when, OwnerId owner, std::uint32_t kind, std::uint64_t arg = 0);
  EventId schedule_in(Ticks delay, OwnerId owner, std::uint32_t kind, std::uint64_t arg = 0) {
    return schedule_at(now_ + delay, owner, kind, arg);
  }

  // ---- Observers: not board state ----
  // An event that watches the board from outside (pacing, a window's refresh,
  // a debugger's poll, a run's time limit): neither saved, hashed nor touched
  // by a restore.
  EventId observe_at(Ticks when, Callback callback) { return schedule_callback(when, std::move(callback), true); }
  EventId observe_in(Ticks delay, Callback callback) { return observe_at(now_ + delay, std::move(callback)); }
  // A closure that is board state but not yet data: it runs as scheduled, and
  // a save refuses while one is pending.
  EventId schedule_at(Ticks when, Callback callback) { return schedule_callback(when, std::move(callback), false); }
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

  // Every event run so far, observers included (statistics, poll skips).
  std::uint64_t events_run() const { return events_run_; }

  // ---- Snapshot face ----
  // The time, the next event id, the owners' names and the pending owner
  // events in the order they will run. A restore reads them aside and checks
  // every event's owner; apply_restored() then replaces the pending owner
  // events (observers stay as they are).
  void list_state(StateList& list);
  // Empty when the state read by the last restore fits this board, else why not.
  std::string check_restored() const;
  void apply_restored();
  // "clock.now", "clock.events"... for the parts that differ between two saved clocks.
  static std::vector<std::string> saved_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
  // Pending closures that are board state (a save cannot keep them).
  std::size_t pending_closures() const { return pending_closures_; }
  // The pending owner events in the order they will run.
  std::vector<PendingEvent> pending_events() const;
  // Whether `owner` names a registered owner.
  bool has_owner(OwnerId owner) const { return owner < owners_.size() && owners_[owner].owner != nullptr; }

 private:
  // The heap holds (time, order, slot); a slot holds the event and the
  // entry's heap position, so cancelling is a removal, not a tombstone.
  // Owner events have ids from their own counter (board state, saved);
  // closures have ids with the top bit set.
  struct Entry {
    Ticks when;
    std::uint64_t order;
    std::uint32_t slot;
  };
  enum class SlotKind : std::uint8_t { kOwner, kObserver, kClosure };
  struct Slot {
    Callback callback;
    std::uint64_t id = 0;
    std::uint64_t arg = 0;
    std::uint32_t kind = 0;
    std::uint32_t heap_index = 0;
    std::uint32_t generation = 0;
    std::uint16_t owner = 0;
    SlotKind type = SlotKind::kOwner;
    bool live = false;
  };
  struct Owner {
    std::string name;
    EventOwner* owner = nullptr;
  };
  static constexpr EventId kCallbackIdBit = EventId{1} << 63;

  EventId schedule_callback(Ticks when, Callback callback, bool observer);
  std::uint32_t take_slot();
  void release_slot(std::uint32_t slot);
  void push(Ticks when, std::uint32_t slot);
  int find_owner_event(EventId id) const;
  void clear_owner_events();
  void run_due(Ticks until);
  bool before(const Entry& a, const Entry& b) const { return a.when != b.when ? a.when < b.when : a.order < b.order; }
  void place(std::size_t index, const Entry& entry);
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);
  void remove_at(std::size_t index);

  Ticks now_ = 0;
  Ticks next_due_ = kNever;  // the heap front's time: every access checks it
  std::uint64_t next_order_ = 0;
  std::uint64_t next_sequence_ = 1;  // owner events' ids
  std::uint64_t events_run_ = 0;
  std::size_t pending_closures_ = 0;
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<std::uint32_t> owner_slots_;  // slots of pending owner events, unordered
  std::vector<Owner> owners_;
  // The clock as saved; a restore's until it is applied.
  struct Saved {
    Ticks now = 0;
    std::uint64_t next_sequence = 0;
    std::vector<std::string> owners;
    std::vector<PendingEvent> events;
    void list_state(StateList& list) {
      list("now", now)("next_sequence", next_sequence)("owners", owners)("events", events);
    }
  };
  Saved saved_;
};

}  // namespace qor::sim
