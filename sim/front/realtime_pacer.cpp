#include "sim/front/realtime_pacer.h"

#include <thread>

namespace qor::sim {
namespace {

// The clock event that compares virtual with wall time: virtual time can run at
// most this far ahead before the pacer sleeps.
constexpr Ticks kCheckInterval = from_ms(1);
// A lag beyond this is written off instead of being caught up at full speed, so
// that after a slow stretch the board goes on in real time rather than in a rush.
constexpr auto kMaxLag = std::chrono::milliseconds(20);
// The speed ratio is measured over periods of this much wall time.
constexpr auto kRatioPeriod = std::chrono::milliseconds(500);
// Below this ratio the simulation counts as not keeping up.
constexpr double kKeepingUp = 0.97;

double to_ms(RealtimePacer::WallClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

RealtimePacer::WallClock::duration to_wall(Ticks t) {
  return std::chrono::duration_cast<RealtimePacer::WallClock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(t / kTicksPerUs) * 1000));
}

}  // namespace

RealtimePacer::RealtimePacer(QorBoard& board)
    : board_(board),
      start_(WallClock::now()),
      origin_(start_ - to_wall(board.now())),
      period_start_wall_(start_),
      period_start_virtual_(board.now()) {
  board_.add_counters("realtime", *this);
  // While a debugger holds the core, virtual time stands still: the wall time
  // it is held is neither lag nor a slow stretch.
  board_.on_halt_change([this](bool halted) { hold(halted); });
  arm();
}

void RealtimePacer::hold(bool held) {
  if (held == held_) return;
  held_ = held;
  if (held) {
    held_since_ = WallClock::now();
    return;
  }
  const WallClock::duration duration = WallClock::now() - held_since_;
  origin_ += duration;
  period_start_wall_ += duration;
}

void RealtimePacer::set_speed(double factor) {
  speed_ = factor;
  const WallClock::time_point now = WallClock::now();
  origin_ = now - scaled(board_.now());
  period_start_wall_ = now;
  period_start_virtual_ = board_.now();
  keeping_up_ = true;
}

RealtimePacer::WallClock::duration RealtimePacer::scaled(Ticks t) const {
  if (speed_ <= 0) return {};
  return std::chrono::duration_cast<WallClock::duration>(
      std::chrono::duration<double, WallClock::period>(static_cast<double>(to_wall(t).count()) / speed_));
}

Counters RealtimePacer::counters() const {
  const Figures f = figures();
  return {{"sleeps", f.sleeps},
          {"lag_write_offs", f.rebases},
          {"worst_lead_us", static_cast<std::uint64_t>(f.worst_lead_ms * 1000)},
          {"worst_lag_us", static_cast<std::uint64_t>(f.worst_lag_ms * 1000)}};
}

void RealtimePacer::restart() {
  start_ = WallClock::now();
  origin_ = start_ - scaled(board_.now());
  period_start_wall_ = start_;
  period_start_virtual_ = board_.now();
}

void RealtimePacer::arm() {
  board_.clock().observe_in(kCheckInterval, [this] {
    check();
    arm();
  });
}

void RealtimePacer::check() {
  const Ticks now_virtual = board_.now();
  const WallClock::time_point due = origin_ + scaled(now_virtual);
  WallClock::time_point wall = WallClock::now();
  if (speed_ <= 0) {
    // As fast as it goes: nothing to wait for, nothing to lag behind.
  } else if (due > wall) {
    const double lead = to_ms(due - wall);
    if (lead > worst_lead_ms_) worst_lead_ms_ = lead;
    ++sleeps_;
    std::this_thread::sleep_until(due);
    wall = WallClock::now();
  } else {
    const auto lag = wall - due;
    const double lag_ms = to_ms(lag);
    if (lag_ms > worst_lag_ms_) worst_lag_ms_ = lag_ms;
    if (lag > kMaxLag) {
      origin_ += lag;
      ++rebases_;
    }
  }
  const auto period = wall - period_start_wall_;
  if (period >= kRatioPeriod) {
    const double wall_s = std::chrono::duration<double>(period).count();
    ratio_ = to_seconds(now_virtual - period_start_virtual_) / wall_s;
    keeping_up_ = speed_ <= 0 || ratio_ >= kKeepingUp * speed_;
    period_start_wall_ = wall;
    period_start_virtual_ = now_virtual;
  }
}

RealtimePacer::Figures RealtimePacer::figures() const {
  return Figures{to_seconds(board_.now()),
                 std::chrono::duration<double>(wall_elapsed()).count(),
                 worst_lead_ms_,
                 worst_lag_ms_,
                 sleeps_,
                 rebases_};
}

}  // namespace qor::sim
