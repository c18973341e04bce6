#include "sim/mcu/dwt.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCtrl = 0x00, kCyccnt = 0x04, kComparatorsStart = 0x20, kComparatorsEnd = 0x60;
constexpr std::uint32_t kCycCntEnable = 1u << 0;
constexpr std::uint32_t kNumComp = 4u << 28;  // four comparators
constexpr std::uint32_t kCtrlWritable = 0x007F'1FFF;

}  // namespace

Dwt::Dwt(VirtualClock& clock, const ClockTree& tree, const Scb& scb) : clock_(clock), tree_(tree), scb_(scb) {}

void Dwt::reset() {
  ctrl_ = 0;
  base_count_ = 0;
  comparators_ = {};
  rebase();
}

bool Dwt::counting() const { return (ctrl_ & kCycCntEnable) && (scb_.demcr() & kDemcrTraceEnable); }

std::uint32_t Dwt::cycle_count() const {
  if (period_ == 0) return base_count_;
  return base_count_ + static_cast<std::uint32_t>((clock_.now() - base_time_) / period_);
}

void Dwt::rebase() {
  base_count_ = cycle_count();
  const Ticks now = clock_.now();
  // Keep the phase of the counter: the next count comes a whole period after the last one.
  base_time_ = period_ == 0 ? now : now - (now - base_time_) % period_;
  period_ = counting() ? tree_.hclk_period() : 0;
  if (period_ == 0) base_time_ = now;
}

ReadResult Dwt::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t value = Dwt::peek(offset, size);
  if ((offset & ~3u) != kCyccnt || period_ == 0) return {value, kNever};
  // The count holds until the next HCLK edge.
  return {value, clock_.now() + period_ - (clock_.now() - base_time_) % period_};
}

std::uint32_t Dwt::peek(std::uint32_t offset, unsigned) const {
  offset &= ~3u;
  if (offset == kCtrl) return kNumComp | ctrl_;
  if (offset == kCyccnt) return cycle_count();
  if (offset >= kComparatorsStart && offset < kComparatorsEnd) return comparators_[(offset - kComparatorsStart) / 4];
  return 0;  // the event counters and PCSR are not modelled
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  offset &= ~3u;
  if (offset == kCtrl) {
    rebase();
    ctrl_ = value & kCtrlWritable;
    rebase();
  } else if (offset == kCyccnt) {
    rebase();
    base_count_ = value;
    base_time_ = clock_.now();
  } else if (offset >= kComparatorsStart && offset < kComparatorsEnd) {
    comparators_[(offset - kComparatorsStart) / 4] = value;
  }
}

}  // namespace qor::sim
