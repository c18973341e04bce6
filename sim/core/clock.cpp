/*
 * Keeps pending events in a binary min-heap ordered by time, then by scheduling order, while their
 * callbacks sit in reusable slots. A live slot records where its entry sits in the heap, so cancel
 * goes straight to it. Entries therefore move through place, which updates that position and, at
 * the front, the cached next due time.
 */
#include "sim/core/clock.h"

#include "sim/core/stop_signal.h"

namespace qor::sim {

VirtualClock::EventId VirtualClock::schedule_at(Ticks when, Callback callback) {
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.callback = std::move(callback);
  s.live = true;
  // A reused slot gets a new generation, so an old id no longer matches it. The first use makes it
  // 1: slot 0 then gives id 0x1'0000'0000, not the invalid 0.
  ++s.generation;
  heap_.push_back(Entry{when < now_ ? now_ : when, next_order_++, slot});
  s.heap_index = static_cast<std::uint32_t>(heap_.size() - 1);
  sift_up(heap_.size() - 1);
  return (static_cast<EventId>(s.generation) << 32) | slot;
}

bool VirtualClock::cancel(EventId id) {
  const std::uint32_t slot = static_cast<std::uint32_t>(id & 0xFFFF'FFFFu);
  const std::uint32_t generation = static_cast<std::uint32_t>(id >> 32);
  if (id == 0 || slot >= slots_.size()) return false;
  Slot& s = slots_[slot];
  if (!s.live || s.generation != generation) return false;
  remove_at(s.heap_index);
  s.live = false;
  s.callback = nullptr;
  free_slots_.push_back(slot);
  return true;
}

void VirtualClock::run_due(Ticks until) {
  while (!heap_.empty() && heap_.front().when <= until) {
    // A stop signal ends the run here, before the next event, whoever drives the clock.
    stop_if_signalled();
    const Entry entry = heap_.front();
    remove_at(0);
    Slot& s = slots_[entry.slot];
    // The callback may schedule or cancel events: take it out of its slot first.
    Callback callback = std::move(s.callback);
    s.callback = nullptr;
    // The slot is free before the call, so a callback cancelling its own id gets false. Don't use
    // s after the call: scheduling may reallocate slots_.
    s.live = false;
    free_slots_.push_back(entry.slot);
    if (entry.when > now_) now_ = entry.when;
    ++events_run_;
    callback();
  }
}

void VirtualClock::place(std::size_t index, const Entry& entry) {
  heap_[index] = entry;
  if (index == 0) next_due_ = entry.when;
  slots_[entry.slot].heap_index = static_cast<std::uint32_t>(index);
}

void VirtualClock::sift_up(std::size_t index) {
  const Entry entry = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!before(entry, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, entry);
}

void VirtualClock::sift_down(std::size_t index) {
  const Entry entry = heap_[index];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], entry)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

void VirtualClock::remove_at(std::size_t index) {
  const std::size_t last = heap_.size() - 1;
  if (index != last) {
    place(index, heap_[last]);
    heap_.pop_back();
    // The entry moved in from the end may belong lower or, coming from another branch, higher; at
    // most one of the two sifts moves it.
    sift_down(index);
    sift_up(index);
  } else {
    heap_.pop_back();
    if (heap_.empty()) next_due_ = kNever;
  }
}

}  // namespace qor::sim
