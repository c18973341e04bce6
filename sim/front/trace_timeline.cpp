/*
 * Queues signal changes by time and hands them to the sink once the clock reaches them. Adding or
 * releasing triggers a commit, which a hold limits to the time before it.
 */
#include "sim/front/trace_timeline.h"

#include <algorithm>

namespace qor::sim {

void TraceTimeline::add(Ticks time, std::size_t signal, bool level) {
  pending_.push(Entry{std::max(time, passed_), next_order_++, signal, level});
  commit();
}

// The queue cannot remove entries from its middle, so the cut is only noted here and applied as
// entries come out.
void TraceTimeline::drop(std::size_t signal, Ticks from) { cuts_.push_back(Cut{signal, from, next_order_}); }

bool TraceTimeline::dropped(const Entry& entry) const {
  return std::any_of(cuts_.begin(), cuts_.end(), [&entry](const Cut& cut) {
    return entry.signal == cut.signal && entry.time >= cut.from && entry.order < cut.before_order;
  });
}

void TraceTimeline::hold(Ticks from) {
  held_ = true;
  hold_from_ = std::max(from, passed_);
}

void TraceTimeline::release() {
  held_ = false;
  commit();
}

void TraceTimeline::commit() {
  const Ticks now = clock_.now();
  if (!held_) {
    pass_until(now);
  } else if (hold_from_ > 0) {
    // A hold from 500 at time 800 passes changes up to 499; a hold from 0 passes none.
    pass_until(std::min(now, hold_from_ - 1));
  }
}

void TraceTimeline::close(Ticks end) {
  held_ = false;
  pass_until(end);
  pending_ = {};
  cuts_.clear();
}

void TraceTimeline::pass_until(Ticks last) {
  while (!pending_.empty() && pending_.top().time <= last) {
    const Entry entry = pending_.top();
    pending_.pop();
    if (dropped(entry)) continue;
    passed_ = entry.time;
    sink_(entry.time, entry.signal, entry.level);
  }
  // With nothing pending, every entry a cut could drop has gone by.
  if (pending_.empty()) cuts_.clear();
}

}  // namespace qor::sim
