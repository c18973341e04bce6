#include "sim/core/clock.h"

namespace qor::sim {

VirtualClock::EventId VirtualClock::schedule_at(Ticks when, Callback callback) {
  const EventId id = next_id_++;
  queue_.push(Event{when < now_ ? now_ : when, id, std::move(callback)});
  pending_.insert(id);
  return id;
}

bool VirtualClock::cancel(EventId id) {
  if (pending_.erase(id) == 0) return false;
  cancelled_.insert(id);
  if (id == live_top_) live_top_ = 0;
  return true;
}

void VirtualClock::drop_cancelled_top() {
  if (cancelled_.empty()) return;  // the common case: nothing to look up
  while (!queue_.empty()) {
    const EventId top = queue_.top().id;
    if (top == live_top_) return;  // checked already, and nothing was cancelled since
    if (cancelled_.count(top) == 0) {
      live_top_ = top;
      return;
    }
    cancelled_.erase(top);
    queue_.pop();
  }
}

Ticks VirtualClock::next_event_time() const {
  // Cancelled events at the top are dropped lazily; report past them.
  auto& self = const_cast<VirtualClock&>(*this);
  self.drop_cancelled_top();
  return queue_.empty() ? kNever : queue_.top().when;
}

void VirtualClock::advance_to(Ticks when) {
  for (;;) {
    drop_cancelled_top();
    if (queue_.empty() || queue_.top().when > when) break;
    // The callback may schedule or cancel events, so take it off the queue first.
    Event event = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    pending_.erase(event.id);
    if (event.when > now_) now_ = event.when;
    ++events_run_;
    event.callback();
  }
  if (when > now_) now_ = when;
}

}  // namespace qor::sim
