#include "sim/front/drift_check.h"

#include <cstdio>

namespace qor::sim {

DriftCheck::DriftCheck(QorBoard& board, ScenarioRunner& runner, Ticks interval, std::function<void(bool)> mute)
    : board_(board), runner_(runner), interval_(interval), mute_(std::move(mute)) {}

void DriftCheck::start() {
  // From the run's first event: the board is taken whole where the run can stop for it.
  board_.clock().observe_at(board_.now(), [this] {
    at_whole_moment(board_, [this] {
      if (!save(start_)) return;
      start_time_ = board_.now();
      arm(start_time_ + interval_);
    });
  });
}

void DriftCheck::arm(Ticks when) {
  end_time_ = when;
  board_.clock().observe_at(when, [this] { at_whole_moment(board_, [this] { at_end(); }); });
}

bool DriftCheck::save(Snapshot& snapshot) {
  std::string error;
  if (board_.save(snapshot, error)) return true;
  stop("--check-replay: the run cannot be saved at " + seconds(board_.now()) + ": " + error);
  return false;
}

void DriftCheck::at_end() {
  if (!replaying_) {
    // The first run of the interval is over: again from its start, unheard.
    if (!save(first_)) return;
    std::string error;
    if (!board_.restore(start_, error) || !runner_.after_restore(error)) {
      return stop("--check-replay: the run cannot be put back to " + seconds(start_time_) + ": " + error);
    }
    replaying_ = true;
    mute_(true);
    arm(end_time_);
    return;
  }
  if (!save(replayed_)) return;
  replaying_ = false;
  mute_(false);
  if (replayed_.hash != first_.hash) {
    drifted_ = true;
    std::string fields;
    for (const std::string& field : board_.state_diff(first_, replayed_))
      fields += (fields.empty() ? "" : ", ") + field;
    return stop("--check-replay: the run from " + seconds(start_time_) + " to " + seconds(board_.now()) +
                ", run again from its start, ended in another state: " + fields + " drifted");
  }
  std::swap(start_, replayed_);
  start_time_ = board_.now();
  ++intervals_;
  arm(start_time_ + interval_);
}

void DriftCheck::stop(std::string reason) {
  // The stop comes from the clock, as every stop of the run does.
  board_.clock().observe_at(board_.now(), [reason = std::move(reason)] { throw SimulationStop{1, reason}; });
}

std::string DriftCheck::seconds(Ticks time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", to_seconds(time));
  return text;
}

}  // namespace qor::sim
