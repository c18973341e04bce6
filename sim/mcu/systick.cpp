#include "sim/mcu/systick.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;
// TENMS = 9000: ten milliseconds of the reference clock (HCLK / 8) at 72 MHz, no skew.
constexpr std::uint32_t kCalibValue = 9000;
constexpr unsigned kReferenceDivider = 8;  // the external reference clock is HCLK / 8

}  // namespace

SysTick::SysTick(VirtualClock& clock, const ClockTree& tree, Nvic& nvic) : clock_(clock), tree_(tree), nvic_(nvic) {}

void SysTick::reset() {
  if (event_ != 0) clock_.cancel(event_);
  event_ = 0;
  ctrl_ = load_ = stopped_value_ = base_value_ = 0;
  flag_ = false;
  flag_cleared_at_ = clock_.now();
}

Ticks SysTick::tick_period() const {
  return (ctrl_ & kClockSource) ? tree_.hclk_period() : tree_.hclk_period() * kReferenceDivider;
}

std::uint64_t SysTick::edges_at(Ticks time) const { return time <= base_time_ ? 0 : (time - base_time_) / period_; }

std::uint32_t SysTick::value_after(std::uint64_t edges) const {
  if (edges == 0) return base_value_;
  if (base_value_ != 0 && edges <= base_value_) return base_value_ - static_cast<std::uint32_t>(edges);
  // The reload happens on the edge after the counter reached 0.
  const std::uint64_t since_reload = edges - base_value_ - 1;
  return load_ - static_cast<std::uint32_t>(since_reload % (std::uint64_t{load_} + 1));
}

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
  const std::uint64_t wrap = next_wrap_edge(edges_at(flag_cleared_at_));
  return wrap != UINT64_MAX && base_time_ + wrap * period_ <= clock_.now();
}

void SysTick::rebase() {
  if (running()) {
    flag_ = wrapped_since_flag_cleared();
    flag_cleared_at_ = clock_.now();
    const std::uint64_t edges = edges_at(clock_.now());
    base_value_ = value_after(edges);
    base_time_ += edges * period_;
    period_ = tick_period();
  }
  schedule_interrupt();
}

void SysTick::schedule_interrupt() {
  if (event_ != 0) clock_.cancel(event_);
  event_ = 0;
  if (!running() || !(ctrl_ & kTickInt)) return;
  const std::uint64_t wrap = next_wrap_edge(edges_at(clock_.now()));
  if (wrap == UINT64_MAX) return;
  event_ = clock_.schedule_at(base_time_ + wrap * period_, [this] {
    event_ = 0;
    ++wraps_;
    nvic_.set_pending(kExceptionSysTick, true);
    schedule_interrupt();
  });
}

ReadResult SysTick::read(std::uint32_t offset, unsigned) {
  const std::uint32_t value = SysTick::peek(offset, 4);
  switch (offset & ~3u) {
    case kCtrl:
      // Reading CTRL returns COUNTFLAG and clears it.
      flag_ = false;
      flag_cleared_at_ = clock_.now();
      return {value, 0};
    case kVal:
      return {value, running() ? 0 : kNever};
    default:
      return {value, kNever};
  }
}

std::uint32_t SysTick::peek(std::uint32_t offset, unsigned) const {
  switch (offset & ~3u) {
    case kCtrl:
      return ctrl_ | (wrapped_since_flag_cleared() ? kCountFlag : 0u);
    case kLoad:
      return load_;
    case kVal:
      return current_value();
    case kCalib:
      return kCalibValue;
    default:
      return 0;
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  switch (offset & ~3u) {
    case kCtrl: {
      const bool was_running = running();
      if (was_running) {
        stopped_value_ = current_value();
        rebase();
      }
      ctrl_ = value & (kEnable | kTickInt | kClockSource);
      if (running() && !was_running) {
        base_time_ = clock_.now();
        base_value_ = stopped_value_;
        period_ = tick_period();
      } else if (running()) {
        period_ = tick_period();
      }
      schedule_interrupt();
      break;
    }
    case kLoad:
      if (running()) rebase();
      load_ = value & kCounterMask;
      schedule_interrupt();
      break;
    case kVal:
      // Any write clears the counter and COUNTFLAG.
      flag_ = false;
      flag_cleared_at_ = clock_.now();
      stopped_value_ = 0;
      if (running()) {
        base_time_ = clock_.now();
        base_value_ = 0;
      }
      schedule_interrupt();
      break;
    default:
      break;
  }
}

}  // namespace qor::sim
