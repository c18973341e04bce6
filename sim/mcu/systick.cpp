/*
 * Works out a 24-bit down counter from virtual time instead of stepping it. While it runs, the
 * count is base_value_ moved on by the edges of period_ since base_time_; while it stands still,
 * stopped_value_ holds it. A change of rate, reload or enable bit first goes through rebase on a
 * running counter, since edges already passed must be counted under the settings they passed in. A
 * clock event is scheduled only while TICKINT is set, and COUNTFLAG is worked out on demand from
 * the same bases.
 */
#include "sim/mcu/systick.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;
// TENMS = 9000: ten milliseconds of the reference clock (HCLK / 8) at 72 MHz, no skew.
constexpr std::uint32_t kCalibValue = 9000;
constexpr unsigned kReferenceDivider = 8;  // the external reference clock is HCLK / 8

}  // namespace

SysTick::SysTick(VirtualClock& clock, const ClockTree& tree, Nvic& nvic)
    : clock_(clock),
      tree_(tree),
      nvic_(nvic),
      owner_id_(clock.add_owner("systick", *this)),
      // CTRL and LOAD store their value in their hooks: the count is first brought up to date at the old one.
      regs_(this, kNever,
            {
                {.offset = kCtrl,
                 .name = "CTRL",
                 .writable = 0,
                 .peek = peek_hook<&SysTick::ctrl_value>(),
                 .read = read_hook<&SysTick::ctrl_read>(),
                 .write = write_hook<&SysTick::ctrl_written>()},
                {.offset = kLoad, .name = "LOAD", .writable = 0, .write = write_hook<&SysTick::load_written>()},
                {.offset = kVal,
                 .name = "VAL",
                 .writable = 0,
                 .peek = peek_hook<&SysTick::val_value>(),
                 .read = read_hook<&SysTick::val_read>(),
                 .write = write_hook<&SysTick::val_written>()},
                {.offset = kCalib, .name = "CALIB", .reset = kCalibValue, .writable = 0},
            }),
      ctrl_(regs_.at(kCtrl)),
      load_(regs_.at(kLoad)) {}

void SysTick::reset() {
  if (event_ != 0) clock_.cancel(event_);
  event_ = 0;
  regs_.reset();
  // base_time_ and period_ may stay stale here: they are used only while running, and ctrl_written
  // sets both when it starts the counter.
  stopped_value_ = base_value_ = 0;
  flag_ = false;
  flag_cleared_at_ = clock_.now();
}

Ticks SysTick::tick_period() const {
  return kClockSource.in(ctrl_) ? tree_.hclk_period() : tree_.hclk_period() * kReferenceDivider;
}

std::uint64_t SysTick::edges_at(Ticks time) const { return time <= base_time_ ? 0 : (time - base_time_) / period_; }

// With base_value_ 5 and LOAD 9, five edges give 0, the sixth reloads 9, the fifteenth gives 0
// again and the sixteenth reloads. A cycle takes LOAD + 1 edges because 0 lasts one edge too. From
// a base of 0 the first edge is already a reload.
std::uint32_t SysTick::value_after(std::uint64_t edges) const {
  if (edges == 0) return base_value_;
  if (base_value_ != 0 && edges <= base_value_) return base_value_ - static_cast<std::uint32_t>(edges);
  // The reload happens on the edge after the counter reached 0.
  const std::uint64_t since_reload = edges - base_value_ - 1;
  return load_ - static_cast<std::uint32_t>(since_reload % (std::uint64_t{load_} + 1));
}

// The result is strictly greater than `edges`, so a wrap just handled is not found twice. With
// base_value_ 5 and LOAD 9 the wraps fall on edges 5, 15 and 25: 4 gives 5, and 5 gives 15.
std::uint64_t SysTick::next_wrap_edge(std::uint64_t edges) const {
  // Wraps (1 -> 0) happen at edges base_value_ + k * (LOAD + 1); with LOAD = 0
  // the counter stays at 0 after its first reload.
  const std::uint64_t first = base_value_ != 0 ? base_value_ : std::uint64_t{load_} + 1;
  if (edges < first) return load_ == 0 && base_value_ == 0 ? UINT64_MAX : first;
  if (load_ == 0) return UINT64_MAX;
  const std::uint64_t cycle = std::uint64_t{load_} + 1;
  return first + ((edges - first) / cycle + 1) * cycle;
}

std::uint32_t SysTick::current_value() const {
  return running() ? value_after(edges_at(clock_.now())) : stopped_value_;
}

bool SysTick::wrapped_since_flag_cleared() const {
  if (flag_) return true;
  if (!running()) return false;
  // Takes the first wrap after the last clearing and asks whether its time has come. A clearing
  // before base_time_ counts as edge 0.
  const std::uint64_t wrap = next_wrap_edge(edges_at(flag_cleared_at_));
  return wrap != UINT64_MAX && base_time_ + wrap * period_ <= clock_.now();
}

void SysTick::rebase() {
  if (running()) {
    // The flag must be settled before the bases move: wraps before the new base can no longer be
    // found from them.
    flag_ = wrapped_since_flag_cleared();
    flag_cleared_at_ = clock_.now();
    const std::uint64_t edges = edges_at(clock_.now());
    base_value_ = value_after(edges);
    // Advancing by whole old periods keeps base_time_ on an edge; only after that may period_ take
    // the new rate.
    base_time_ += edges * period_;
    period_ = tick_period();
  }
  schedule_interrupt();
}

void SysTick::schedule_interrupt() {
  if (event_ != 0) clock_.cancel(event_);
  event_ = 0;
  if (!running() || !kTickInt.in(ctrl_)) return;
  const std::uint64_t wrap = next_wrap_edge(edges_at(clock_.now()));
  if (wrap == UINT64_MAX) return;
  event_ = clock_.schedule_at(base_time_ + wrap * period_, owner_id_, kWrapEvent);
}

void SysTick::on_clock_event(std::uint32_t, std::uint64_t) {
  // The id is spent once the event has fired; clearing it keeps schedule_interrupt from cancelling
  // it.
  event_ = 0;
  // Counts only wraps that raised the exception, as no event is scheduled with TICKINT clear.
  ++wraps_;
  nvic_.set_pending(kExceptionSysTick, true);
  schedule_interrupt();
}

void SysTick::list_state(StateList& list) {
  regs_.list_state(list);
  list("stopped_value", stopped_value_)("base_time", base_time_)("period", period_)("base_value", base_value_);
  list("flag_cleared_at", flag_cleared_at_)("flag", flag_)("event", event_)("wraps", wraps_);
}

ReadResult SysTick::read(std::uint32_t offset, unsigned) { return regs_.read(offset); }

std::uint32_t SysTick::peek(std::uint32_t offset, unsigned) const { return regs_.peek(offset); }

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned) { regs_.write(offset, value); }

std::uint32_t SysTick::ctrl_value(std::uint32_t stored) const {
  return stored | (wrapped_since_flag_cleared() ? kCountFlag.mask() : 0u);
}

ReadResult SysTick::ctrl_read(std::uint32_t stored) {
  const std::uint32_t value = ctrl_value(stored);
  // Reading CTRL returns COUNTFLAG and clears it.
  flag_ = false;
  flag_cleared_at_ = clock_.now();
  return {value, 0};
}

// The second value tells how long the answer holds: a stopped count stays until something sets it
// anew, a running one gets no such promise.
ReadResult SysTick::val_read(std::uint32_t stored) { return {val_value(stored), running() ? 0 : kNever}; }

void SysTick::ctrl_written(const RegisterWrite& write) {
  const bool was_running = running();
  if (was_running) {
    // Both steps need the old CTRL, so they come before the store; stopped_value_ is then ready in
    // case this write stops the counter.
    stopped_value_ = current_value();
    rebase();
  }
  // COUNTFLAG is not stored: the mask drops it and ctrl_value adds it when CTRL is read.
  ctrl_ = write.written & mask_of(kEnable, kTickInt, kClockSource);
  if (running() && !was_running) {
    base_time_ = clock_.now();
    base_value_ = stopped_value_;
    period_ = tick_period();
  } else if (running()) {
    // CLKSOURCE may have changed, and rebase above took the period of the old choice.
    period_ = tick_period();
  }
  schedule_interrupt();
}

void SysTick::load_written(const RegisterWrite& write) {
  // The count so far belongs to the old LOAD; the new one shows at the next reload.
  if (running()) rebase();
  load_ = write.written & kCounterMask;
  schedule_interrupt();
}

void SysTick::val_written(const RegisterWrite&) {
  // Any write clears the counter and COUNTFLAG.
  flag_ = false;
  flag_cleared_at_ = clock_.now();
  stopped_value_ = 0;
  if (running()) {
    base_time_ = clock_.now();
    // The written value is ignored. From 0 the next edge loads LOAD without a wrap, so with LOAD 9
    // the first wrap comes ten edges later.
    base_value_ = 0;
  }
  schedule_interrupt();
}

}  // namespace qor::sim
