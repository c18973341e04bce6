/*
 * Derives the cycle counter from virtual time instead of ticking it: a count at a base time plus
 * the whole HCLK periods since then. rebase folds the elapsed time into that base and picks up the
 * current period, so it has to run whenever the clock or an enable bit changes. Register writes do
 * this themselves; changes from outside need a call to rebase.
 */
#include "sim/mcu/dwt.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCtrl = 0x00, kCyccnt = 0x04, kComparators = 0x20;
constexpr Field kCycCntEnable{"CYCCNTENA", 0};
constexpr Field kNumComp{"NUMCOMP", 28, 4};
constexpr std::uint32_t kComparatorCount = 4;
constexpr std::uint32_t kCtrlWritable = 0x007F'1FFF;
// COMP, MASK, FUNCTION and a reserved word for each comparator, kept as storage.
constexpr std::uint16_t kComparatorWords = 4 * kComparatorCount;

}  // namespace

Dwt::Dwt(VirtualClock& clock, const ClockTree& tree, const Scb& scb)
    : clock_(clock),
      tree_(tree),
      scb_(scb),
      // CTRL stores its value in its hook, between two rebases.
      regs_(this, kNever,
            {
                {.offset = kCtrl,
                 .name = "CTRL",
                 .writable = 0,
                 .peek = peek_hook<&Dwt::ctrl_value>(),
                 .write = write_hook<&Dwt::ctrl_written>()},
                {.offset = kCyccnt,
                 .name = "CYCCNT",
                 .writable = 0,
                 .peek = peek_hook<&Dwt::cyccnt_value>(),
                 .read = read_hook<&Dwt::cyccnt_read>(),
                 .write = write_hook<&Dwt::cyccnt_written>()},
                {.offset = kComparators, .name = "COMPARATOR", .count = kComparatorWords},
            }),
      ctrl_(regs_.at(kCtrl)) {}

void Dwt::reset() {
  regs_.reset();
  base_count_ = 0;
  rebase();
}

bool Dwt::counting() const { return kCycCntEnable.in(ctrl_) && (scb_.demcr() & kDemcrTraceEnable); }

std::uint32_t Dwt::cycle_count() const {
  if (period_ == 0) return base_count_;
  // With base 100, period 10 and 57 ticks elapsed the count is 105. The 32-bit sum wraps like the
  // hardware counter.
  return base_count_ + static_cast<std::uint32_t>((clock_.now() - base_time_) / period_);
}

void Dwt::rebase() {
  // The old period_ must still be in force here, so that time already passed is counted at the old
  // rate. With 57 ticks elapsed and period 10, the base then moves to 7 ticks before now.
  base_count_ = cycle_count();
  const Ticks now = clock_.now();
  // Keep the phase of the counter: the next count comes a whole period after the last one.
  base_time_ = period_ == 0 ? now : now - (now - base_time_) % period_;
  period_ = counting() ? tree_.hclk_period() : 0;
  if (period_ == 0) base_time_ = now;
}

ReadResult Dwt::read(std::uint32_t offset, unsigned) { return regs_.read(offset); }

std::uint32_t Dwt::peek(std::uint32_t offset, unsigned) const { return regs_.peek(offset); }

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned) { regs_.write(offset, value); }

std::uint32_t Dwt::ctrl_value(std::uint32_t stored) const { return kNumComp.place(kComparatorCount) | stored; }

ReadResult Dwt::cyccnt_read(std::uint32_t) {
  const std::uint32_t value = cycle_count();
  if (period_ == 0) return {value, kNever};
  // The count holds until the next HCLK edge.
  return {value, clock_.now() + period_ - (clock_.now() - base_time_) % period_};
}

void Dwt::ctrl_written(const RegisterWrite& write) {
  // Closes the count under the old enable bit; the second rebase starts or stops counting under
  // the new one.
  rebase();
  ctrl_ = write.written & kCtrlWritable;
  rebase();
}

void Dwt::cyccnt_written(const RegisterWrite& write) {
  rebase();
  base_count_ = write.written;
  // The written value lasts a full period, as the phase restarts here.
  base_time_ = clock_.now();
}

}  // namespace qor::sim
