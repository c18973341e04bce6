#include "sim/mcu/tim.h"

#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                        kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34,
                        kCcr2 = 0x38, kCcr3 = 0x3C, kCcr4 = 0x40, kDcr = 0x48, kDmar = 0x4C;
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                        kCms = 3u << 5, kArpe = 1u << 7;
constexpr std::uint32_t kUif = 1u << 0, kUie = 1u << 0, kUg = 1u << 0, kSms = 7u << 0;
constexpr std::uint32_t kCounterRange = 0x10000;

}  // namespace

GeneralTimer::GeneralTimer(std::string_view name, int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate,
                           Nvic& nvic, SimLog& log)
    : name_(name),
      irq_(irq),
      clock_(clock),
      tree_(tree),
      gate_(gate),
      nvic_(nvic),
      log_(log),
      regs_({
          {kCr1, "CR1", 0, 0x03FF},
          {kCr2, "CR2", 0, 0x00F8},
          {kSmcr, "SMCR", 0, 0xFFF7},
          {kDier, "DIER", 0, 0x5F5F},
          {kSr, "SR", 0, 0, 0, 0x1E5F},
          {kEgr, "EGR", 0, 0},
          {kCcmr1, "CCMR1", 0, 0xFFFF},
          {kCcmr2, "CCMR2", 0, 0xFFFF},
          {kCcer, "CCER", 0, 0x3333},
          {kCnt, "CNT", 0, 0},
          {kPsc, "PSC", 0, 0xFFFF},
          {kArr, "ARR", 0, 0xFFFF},
          {kRcr, "RCR", 0, 0xFF},
          {kCcr1, "CCR1", 0, 0xFFFF},
          {kCcr2, "CCR2", 0, 0xFFFF},
          {kCcr3, "CCR3", 0, 0xFFFF},
          {kCcr4, "CCR4", 0, 0xFFFF},
          {kDcr, "DCR", 0, 0x1F1F},
          {kDmar, "DMAR", 0, 0xFFFF},
      }),
      cr1_(regs_.at(kCr1)),
      smcr_(regs_.at(kSmcr)),
      sr_(regs_.at(kSr)),
      dier_(regs_.at(kDier)) {}

bool GeneralTimer::running() const {
  return gate_.on() && (cr1_ & kCen) != 0 && (smcr_ & kSms) == 0 && arr_active_ != 0;
}

Ticks GeneralTimer::tick() const {
  return period_of(tree_.hz().timclk1_hz) * (psc_active_ + 1);
}

std::uint32_t GeneralTimer::active_reload() const { return arr_active_; }

std::uint64_t GeneralTimer::edges_since_epoch() const {
  const Ticks now = clock_.now();
  if (now >= known_edge_time_ && known_edge_time_ >= epoch_time_) {
    if (now < known_edge_time_ + period_) return known_edges_;
    if (now < known_edge_time_ + 2 * period_) {
      known_edge_time_ += period_;
      return ++known_edges_;
    }
  }
  known_edges_ = (now - epoch_time_) / period_;
  known_edge_time_ = epoch_time_ + known_edges_ * period_;
  return known_edges_;
}

std::uint16_t GeneralTimer::counter() const {
  if (!was_running_) return static_cast<std::uint16_t>(stopped_count_);
  const std::uint64_t ticks = edges_since_epoch();
  const bool down = (cr1_ & kDir) != 0;
  const std::uint64_t value = down ? epoch_count_ + kCounterRange - (ticks % kCounterRange) : epoch_count_ + ticks;
  return static_cast<std::uint16_t>(value % kCounterRange);
}

void GeneralTimer::forget_edges() {
  known_edge_time_ = epoch_time_;
  known_edges_ = 0;
}

void GeneralTimer::rebase() {
  const std::uint32_t count = counter();
  const bool run = running();
  if (was_running_) {
    // Keep the prescaler's phase: the new epoch is the last counter edge.
    epoch_time_ += (clock_.now() - epoch_time_) / period_ * period_;
  } else {
    epoch_time_ = clock_.now();
  }
  epoch_count_ = count;
  stopped_count_ = count;
  was_running_ = run;
  period_ = tick();
  forget_edges();
  if (run && (smcr_ & kSms) != 0 && !warned_mode_) {
    warned_mode_ = true;
    log_.warn(name_, "slave mode set: only the internal clock is modelled");
  }
  if (run && (cr1_ & kCms) != 0 && !warned_mode_) {
    warned_mode_ = true;
    log_.warn(name_, "centre-aligned counting is not modelled; the counter counts edge-aligned");
  }
  schedule_update();
}

void GeneralTimer::schedule_update() {
  if (update_event_id_ != 0) clock_.cancel(update_event_id_);
  update_event_id_ = 0;
  if (!was_running_) return;
  const bool down = (cr1_ & kDir) != 0;
  const std::uint32_t count = epoch_count_;
  const std::uint32_t reload = active_reload();
  // Counter edges until the over- or underflow that makes the update event.
  std::uint64_t edges;
  if (down) {
    edges = std::uint64_t{count} + 1;
  } else if (count <= reload) {
    edges = std::uint64_t{reload} - count + 1;
  } else {
    edges = kCounterRange - count + std::uint64_t{reload} + 1;  // past ARR: wraps at 0xFFFF first
  }
  update_at_ = epoch_time_ + edges * period_;
  update_event_id_ = clock_.schedule_at(update_at_, [this] {
    update_event_id_ = 0;
    update_event(false);
  });
}

void GeneralTimer::update_event(bool from_ug) {
  std::uint32_t& cr1 = cr1_;
  if (!from_ug && (cr1 & kUdis)) {
    // No update: the counter still wraps.
    epoch_time_ = clock_.now();
    epoch_count_ = (cr1 & kDir) ? arr_active_ : 0;
    forget_edges();
    schedule_update();
    return;
  }
  ++update_events_;
  psc_active_ = regs_.at(kPsc);
  if (from_ug || (cr1 & kArpe) != 0) arr_active_ = regs_.at(kArr);
  if (!from_ug || (cr1 & kUrs) == 0) sr_ |= kUif;
  if (!from_ug && (cr1 & kOpm)) cr1 &= ~kCen;
  const std::uint32_t start = (cr1 & kDir) ? arr_active_ : 0;
  epoch_time_ = clock_.now();
  epoch_count_ = start;
  stopped_count_ = start;
  was_running_ = running();
  period_ = tick();
  forget_edges();
  schedule_update();
  update_irq_line();
}

void GeneralTimer::update_irq_line() {
  nvic_.set_line(irq_, (sr_ & dier_ & kUif & kUie) != 0);
}

ReadResult GeneralTimer::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  offset &= ~3u;
  if (offset == kCnt) {
    if (!was_running_) return {stopped_count_, 0};
    // The value holds until the next counter edge.
    const std::uint64_t edges = edges_since_epoch();
    const bool down = (cr1_ & kDir) != 0;
    const std::uint64_t value = down ? epoch_count_ + kCounterRange - (edges % kCounterRange) : epoch_count_ + edges;
    return {static_cast<std::uint32_t>(value % kCounterRange), epoch_time_ + (edges + 1) * period_};
  }
  const std::uint32_t value = GeneralTimer::peek(offset, 4);
  if (offset == kSr) return {value, update_event_id_ != 0 ? update_at_ : Ticks{0}};
  return {value, kNever};
}

std::uint32_t GeneralTimer::peek(std::uint32_t offset, unsigned) const {
  if (!gate_.on()) return 0;
  offset &= ~3u;
  if (offset == kCnt) return counter();
  const int index = regs_.find(offset);
  return index < 0 || offset == kEgr ? 0 : regs_.value(index);
}

bool GeneralTimer::ramp(std::uint32_t offset, unsigned, Ramp& ramp) const {
  if ((offset & ~3u) != kCnt || !gate_.on() || !was_running_) return false;
  ramp.step = (cr1_ & kDir) ? -1 : 1;
  ramp.period = period_;
  ramp.until = update_event_id_ != 0 ? update_at_ : kNever;
  return true;
}

void GeneralTimer::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  offset &= ~3u;
  const int index = regs_.find(offset);
  if (index < 0) return;
  switch (offset) {
    case kCnt:
      rebase();
      epoch_count_ = value & 0xFFFFu;
      stopped_count_ = epoch_count_;
      schedule_update();
      return;
    case kEgr:
      if (value & kUg) {
        // Re-initialise the counter and the prescaler, load the preloads.
        rebase();
        update_event(true);
      }
      return;
    case kArr:
      regs_.write(index, value);
      if ((cr1_ & kArpe) == 0) {
        rebase();
        arr_active_ = regs_.at(kArr);
        rebase();
      }
      return;
    case kCr1:
    case kSmcr:
      regs_.write(index, value);
      rebase();
      return;
    case kSr:
    case kDier:
      regs_.write(index, value);
      update_irq_line();
      return;
    default:
      regs_.write(index, value);
  }
}

void GeneralTimer::reset() {
  regs_.reset();
  psc_active_ = 0;
  arr_active_ = 0;
  stopped_count_ = 0;
  was_running_ = false;
  rebase();
  update_irq_line();
}

}  // namespace qor::sim
