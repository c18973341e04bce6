#pragma once
// Real-time pacing: keeps virtual time within a few milliseconds of wall time.
// The one place of the simulator that reads the wall clock (--realtime and
// --window only); the window takes its frame timing from here.

#include <chrono>
#include <cstdint>

#include "sim/board/qor_board.h"

namespace qor::sim {

class RealtimePacer : public CounterSource {
 public:
  using WallClock = std::chrono::steady_clock;

  explicit RealtimePacer(QorBoard& board);
  RealtimePacer(const RealtimePacer&) = delete;
  RealtimePacer& operator=(const RealtimePacer&) = delete;

  // Starts pacing afresh from now (when the run begins, after the set-up).
  void restart();
  // Virtual seconds per wall second to keep to: 1 real time, 10 ten times
  // faster, 0 as fast as the host goes (no sleeping). Takes effect from now.
  void set_speed(double factor);
  double speed() const { return speed_; }
  // While held (a debugger halted the core, the window paused the board)
  // virtual time stands still; the wall time held is neither lag nor slowness.
  void hold(bool held);
  // Wall time since pacing began.
  WallClock::duration wall_elapsed() const { return WallClock::now() - start_; }
  // Virtual seconds per wall second over the last measuring period (1.0 when paced).
  double ratio() const { return ratio_; }
  // False while the simulation runs slower than the speed it should keep.
  bool keeping_up() const { return keeping_up_; }

  // Figures of the whole run, for the exit line and the statistics.
  struct Figures {
    double virtual_seconds;
    double wall_seconds;
    double worst_lead_ms;  // virtual time ahead of wall time at a check, before the sleep
    double worst_lag_ms;   // wall time ahead of virtual time at a check
    std::uint64_t sleeps;
    std::uint64_t rebases;  // times the lag grew too large and was written off
  };
  Figures figures() const;
  // The figures in whole units, under "realtime" in the statistics.
  Counters counters() const override;

 private:
  void arm();
  void check();
  // Wall time at which virtual time `t` is due at the current speed.
  WallClock::duration scaled(Ticks t) const;

  QorBoard& board_;
  WallClock::time_point start_;
  // Wall time that corresponds to virtual time 0; moved forward when the lag is written off.
  WallClock::time_point origin_;
  WallClock::time_point period_start_wall_;
  WallClock::time_point held_since_;  // when a debugger last halted the core
  Ticks period_start_virtual_ = 0;
  double ratio_ = 1.0;
  double speed_ = 1.0;
  bool held_ = false;
  bool keeping_up_ = true;
  double worst_lead_ms_ = 0;
  double worst_lag_ms_ = 0;
  std::uint64_t sleeps_ = 0;
  std::uint64_t rebases_ = 0;
};

}  // namespace qor::sim
