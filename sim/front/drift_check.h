#pragma once
// The drift check: every interval of virtual time the run is saved, runs on,
// is put back, runs the interval again with its outputs muted, and the two
// ends must be the same state. A difference stops the run naming the model
// and field that drifted: something the state lists leave out, or a model
// that depends on more than its state.

#include <functional>
#include <optional>
#include <string>

#include "sim/board/qor_board.h"
#include "sim/board/snapshot.h"
#include "sim/front/scenario.h"

namespace qor::sim {

class DriftCheck {
 public:
  // `mute` silences the run's outputs (true) or lets them go on (false).
  DriftCheck(QorBoard& board, ScenarioRunner& runner, Ticks interval, std::function<void(bool)> mute);

  // From the run's start (or the moment a state file put the board at).
  void start();
  // Intervals checked so far, and whether the last one drifted.
  std::uint64_t intervals() const { return intervals_; }
  bool drifted() const { return drifted_; }

 private:
  void arm(Ticks when);
  // At the interval's end, where the firmware can be taken whole.
  void at_end();
  // False (the run stopping) when the board cannot be saved.
  bool save(Snapshot& snapshot);
  // Ends the run with `reason`.
  void stop(std::string reason);
  static std::string seconds(Ticks time);

  QorBoard& board_;
  ScenarioRunner& runner_;
  Ticks interval_;
  std::function<void(bool)> mute_;
  // The interval's start, its end as first run and as run again; kept, so
  // that each save reuses their buffers.
  Snapshot start_, first_, replayed_;
  bool replaying_ = false;
  Ticks start_time_ = 0;
  Ticks end_time_ = 0;  // when the interval ends, its check due
  std::uint64_t intervals_ = 0;
  bool drifted_ = false;
};

}  // namespace qor::sim
