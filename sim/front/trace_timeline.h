#pragma once
// The changes of traced signals put in time order before they are written.
// A pin reports a change as it happens; a bus token is laid out when it starts
// (its changes lie ahead), and a block the host sends is known only once it has
// gone out (its changes lie behind, inside a hold declared when it began).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "sim/core/clock.h"

namespace qor::sim {

class TraceTimeline {
 public:
  // Receives the changes in time order (changes at the same time in the order added).
  using Sink = std::function<void(Ticks time, std::size_t signal, bool level)>;

  TraceTimeline(const VirtualClock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {}

  // A change at `time`, no earlier than the last change passed on (a later
  // one would be a fault of its source: it is moved up to that time).
  void add(Ticks time, std::size_t signal, bool level);
  // Drops the changes of `signal` at or after `from` added so far (a clock's
  // run cut short by the next token).
  void drop(std::size_t signal, Ticks from);
  // Changes from `from` on may still come until release(): none at or after it is passed on.
  void hold(Ticks from);
  void release();
  // Passes on every change due by now that no hold keeps back.
  void commit();
  // The end of the trace: passes on every change up to `end`, drops the rest and any hold.
  void close(Ticks end);

 private:
  struct Entry {
    Ticks time;
    std::uint64_t order;
    std::size_t signal;
    bool level;
    bool operator>(const Entry& other) const { return time != other.time ? time > other.time : order > other.order; }
  };
  void pass_until(Ticks last);
  bool dropped(const Entry& entry) const;

  struct Cut {
    std::size_t signal;
    Ticks from;
    std::uint64_t before_order;  // entries added before the cut
  };
  std::vector<Cut> cuts_;

  const VirtualClock& clock_;
  Sink sink_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> pending_;
  std::uint64_t next_order_ = 0;
  Ticks passed_ = 0;  // time of the last change passed on
  bool held_ = false;
  Ticks hold_from_ = 0;
};

}  // namespace qor::sim
