/*
 * Models a 16-bit up or down counter as a straight line in virtual time: epoch_count_ at
 * epoch_time_, then one step per period_. The line holds until the next over- or underflow, for
 * which schedule_update keeps a single clock event; update_event then loads the preloaded values
 * and starts a new line. Register writes that bend the line go through rebase, which moves the
 * epoch to the last counter edge and reschedules. was_running_ is the run state as of the last
 * rebase or update, and it decides how the stored count is read.
 */
#include "sim/mcu/tim.h"

#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                        kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34,
                        kCcr2 = 0x38, kCcr3 = 0x3C, kCcr4 = 0x40, kDcr = 0x48, kDmar = 0x4C;
// CR1
constexpr Field kCen{"CEN", 0}, kUdis{"UDIS", 1}, kUrs{"URS", 2}, kOpm{"OPM", 3}, kDir{"DIR", 4}, kCms{"CMS", 5, 2},
    kArpe{"ARPE", 7};
constexpr Field kSms{"SMS", 0, 3};  // SMCR
constexpr Field kUie{"UIE", 0};     // DIER
constexpr Field kUif{"UIF", 0};     // SR
constexpr Field kUg{"UG", 0};       // EGR
constexpr Field kCount{"CNT", 0, 16};
// The counter's arithmetic is modulo 16 bits whatever ARR holds; the reload only decides when the
// update event comes.
constexpr std::uint32_t kCounterRange = 0x10000;

}  // namespace

// CNT and EGR have no writable bits, so their writes act only through their hooks. PSC has no hook
// at all: a new prescaler waits in the bank until update_event copies it to psc_active_.
GeneralTimer::GeneralTimer(std::string_view name, int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate,
                           Nvic& nvic, SimLog& log)
    : name_(name),
      irq_(irq),
      clock_(clock),
      tree_(tree),
      gate_(gate),
      nvic_(nvic),
      log_(log),
      owner_id_(clock.add_owner(name, *this)),
      regs_(
          this, kNever,
          {
              {.offset = kCr1, .name = "CR1", .writable = 0x03FF, .write = write_hook<&GeneralTimer::mode_written>()},
              {.offset = kCr2, .name = "CR2", .writable = 0x00F8},
              {.offset = kSmcr, .name = "SMCR", .writable = 0xFFF7, .write = write_hook<&GeneralTimer::mode_written>()},
              {.offset = kDier, .name = "DIER", .writable = 0x5F5F, .write = write_hook<&GeneralTimer::irq_written>()},
              {.offset = kSr,
               .name = "SR",
               .writable = 0,
               .clear_on_zero = 0x1E5F,
               .read = read_hook<&GeneralTimer::sr_read>(),
               .write = write_hook<&GeneralTimer::irq_written>()},
              {.offset = kEgr, .name = "EGR", .writable = 0, .write = write_hook<&GeneralTimer::egr_written>()},
              {.offset = kCcmr1, .name = "CCMR1", .writable = 0xFFFF},
              {.offset = kCcmr2, .name = "CCMR2", .writable = 0xFFFF},
              {.offset = kCcer, .name = "CCER", .writable = 0x3333},
              {.offset = kCnt,
               .name = "CNT",
               .writable = 0,
               .peek = peek_hook<&GeneralTimer::cnt_value>(),
               .read = read_hook<&GeneralTimer::cnt_read>(),
               .write = write_hook<&GeneralTimer::cnt_written>()},
              {.offset = kPsc, .name = "PSC", .writable = 0xFFFF},
              {.offset = kArr, .name = "ARR", .writable = 0xFFFF, .write = write_hook<&GeneralTimer::arr_written>()},
              {.offset = kRcr, .name = "RCR", .writable = 0xFF},
              {.offset = kCcr1, .name = "CCR1", .writable = 0xFFFF},
              {.offset = kCcr2, .name = "CCR2", .writable = 0xFFFF},
              {.offset = kCcr3, .name = "CCR3", .writable = 0xFFFF},
              {.offset = kCcr4, .name = "CCR4", .writable = 0xFFFF},
              {.offset = kDcr, .name = "DCR", .writable = 0x1F1F},
              {.offset = kDmar, .name = "DMAR", .writable = 0xFFFF},
          }),
      cr1_(regs_.at(kCr1)),
      smcr_(regs_.at(kSmcr)),
      sr_(regs_.at(kSr)),
      dier_(regs_.at(kDier)) {}

// A reload value of 0 stops the counter even with CEN set, so arr_active_ must be loaded before
// this is asked.
bool GeneralTimer::running() const { return gate_.on() && kCen.in(cr1_) && !kSms.in(smcr_) && arr_active_ != 0; }

// The divider is PSC + 1: with PSC 7199 and a 72 MHz timer clock, one count lasts 7200 clocks, or
// 100 us.
Ticks GeneralTimer::tick() const { return period_of(tree_.hz().timclk1_hz) * (psc_active_ + 1); }

std::uint32_t GeneralTimer::active_reload() const { return arr_active_; }

std::uint64_t GeneralTimer::edges_since_epoch() const {
  const Ticks now = clock_.now();
  // The remembered edge serves while now lies within its period or the one after, where it moves
  // on by one. Anything else, including a remembered edge older than the epoch, falls through to
  // the division.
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
  const bool down = kDir.in(cr1_);
  // Adding the full range first keeps the unsigned difference from going below zero: 5 counted
  // down by 3 gives 5 + 65536 - 3 = 65538, which is 2 modulo 65536.
  const std::uint64_t value = down ? epoch_count_ + kCounterRange - (ticks % kCounterRange) : epoch_count_ + ticks;
  return static_cast<std::uint16_t>(value % kCounterRange);
}

// Must follow a change of epoch_time_ or period_, or edges_since_epoch would go on from an edge of
// the old line.
void GeneralTimer::forget_edges() {
  known_edge_time_ = epoch_time_;
  known_edges_ = 0;
}

void GeneralTimer::rebase() {
  // The count is taken first, while was_running_, the epoch and period_ still describe the time
  // that has passed.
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
  // tick() uses psc_active_, not the PSC register, so a rebase follows clock changes but leaves a
  // pending prescaler pending.
  period_ = tick();
  forget_edges();
  if (run && kSms.in(smcr_) && !warned_mode_) {
    warned_mode_ = true;
    log_.warn(name_, "slave mode set: only the internal clock is modelled");
  }
  if (run && kCms.in(cr1_) && !warned_mode_) {
    warned_mode_ = true;
    log_.warn(name_, "centre-aligned counting is not modelled; the counter counts edge-aligned");
  }
  schedule_update();
}

void GeneralTimer::schedule_update() {
  if (update_event_id_ != 0) clock_.cancel(update_event_id_);
  update_event_id_ = 0;
  if (!was_running_) return;
  const bool down = kDir.in(cr1_);
  const std::uint32_t count = epoch_count_;
  const std::uint32_t reload = active_reload();
  // Counter edges until the over- or underflow that makes the update event.
  std::uint64_t edges;
  if (down) {
    // From 5, five edges reach 0 and the sixth is the underflow.
    edges = std::uint64_t{count} + 1;
  } else if (count <= reload) {
    // From 0 with a reload of 999 this is 1000 edges, as the reload value itself lasts a full
    // count.
    edges = std::uint64_t{reload} - count + 1;
  } else {
    // From 200 with a reload of 99: 65336 edges to wrap to 0, then 100 more, 65436 in all.
    edges = kCounterRange - count + std::uint64_t{reload} + 1;  // past ARR: wraps at 0xFFFF first
  }
  update_at_ = epoch_time_ + edges * period_;
  update_event_id_ = clock_.schedule_at(update_at_, owner_id_, kUpdateEvent);
}

void GeneralTimer::on_clock_event(std::uint32_t, std::uint64_t) {
  // The event has fired, so its id is dropped before schedule_update could try to cancel it.
  update_event_id_ = 0;
  update_event(false);
}

void GeneralTimer::list_state(StateList& list) {
  regs_.list_state(list);
  list("psc_active", psc_active_)("arr_active", arr_active_)("was_running", was_running_);
  list("epoch_time", epoch_time_)("epoch_count", epoch_count_)("stopped_count", stopped_count_)("period", period_);
  list("update_event_id", update_event_id_)("update_at", update_at_)("update_events", update_events_);
  list("warned_mode", warned_mode_);
  // The remembered edge is not in the list; it is derived again from the restored epoch.
  if (list.restoring()) forget_edges();
}

// Runs at the counter's own wrap and, with from_ug, when software sets UG. The preloads go in
// first because the start value, running() and tick() below all depend on them.
void GeneralTimer::update_event(bool from_ug) {
  std::uint32_t& cr1 = cr1_;
  if (!from_ug && kUdis.in(cr1)) {
    // No update: the counter still wraps.
    epoch_time_ = clock_.now();
    epoch_count_ = kDir.in(cr1) ? arr_active_ : 0;
    forget_edges();
    schedule_update();
    return;
  }
  ++update_events_;
  psc_active_ = regs_.at(kPsc);
  // ARR writes made with ARPE clear took effect at once in arr_written; with ARPE set this is
  // where they arrive.
  if (from_ug || kArpe.in(cr1)) arr_active_ = regs_.at(kArr);
  // URS keeps a software update from setting UIF; a wrap sets it regardless.
  if (!from_ug || !kUrs.in(cr1)) sr_ |= kUif.mask();
  // In one-pulse mode the wrap clears CEN, so running() below turns false, no further event is
  // scheduled and the counter rests at its start value.
  if (!from_ug && kOpm.in(cr1)) cr1 &= ~kCen.mask();
  const std::uint32_t start = kDir.in(cr1) ? arr_active_ : 0;
  // At a wrap, now is exactly the scheduled edge, so successive periods join without drift. For UG
  // it restarts the prescaler's phase.
  epoch_time_ = clock_.now();
  epoch_count_ = start;
  stopped_count_ = start;
  was_running_ = running();
  period_ = tick();
  forget_edges();
  schedule_update();
  update_irq_line();
}

void GeneralTimer::update_irq_line() { nvic_.set_line(irq_, kUif.in(sr_) && kUie.in(dier_)); }

ReadResult GeneralTimer::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  // Delay loops poll CNT: it goes straight to its hook.
  if ((offset & ~3u) == kCnt) [[likely]]
    return cnt_read(0);
  return regs_.read_other(offset);
}

// Same count as counter(), together with the time of the next edge, up to which the value cannot
// change by counting.
ReadResult GeneralTimer::cnt_read(std::uint32_t) {
  if (!was_running_) return {stopped_count_, 0};
  // The value holds until the next counter edge.
  const std::uint64_t edges = edges_since_epoch();
  const bool down = kDir.in(cr1_);
  const std::uint64_t value = down ? epoch_count_ + kCounterRange - (edges % kCounterRange) : epoch_count_ + edges;
  return {static_cast<std::uint32_t>(value % kCounterRange), epoch_time_ + (edges + 1) * period_};
}

ReadResult GeneralTimer::sr_read(std::uint32_t stored) {
  // UIF sets at the scheduled update event.
  return {stored, update_event_id_ != 0 ? update_at_ : Ticks{0}};
}

std::uint32_t GeneralTimer::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

// Describes CNT as a ramp of one step per period_, valid until the update event starts a new line.
// It declines when CNT is stopped or the gate is off.
bool GeneralTimer::ramp(std::uint32_t offset, unsigned, Ramp& ramp) const {
  if ((offset & ~3u) != kCnt || !gate_.on() || !was_running_) return false;
  ramp.step = kDir.in(cr1_) ? -1 : 1;
  ramp.period = period_;
  ramp.until = update_event_id_ != 0 ? update_at_ : kNever;
  return true;
}

void GeneralTimer::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (gate_.on()) regs_.write(offset, value);
}

void GeneralTimer::cnt_written(const RegisterWrite& write) {
  // rebase puts the epoch on the last edge, which keeps the prescaler's phase; only the count is
  // then replaced. The update it scheduled was for the old count, hence the second scheduling
  // below.
  rebase();
  epoch_count_ = kCount.get(write.written);
  stopped_count_ = epoch_count_;
  schedule_update();
}

void GeneralTimer::egr_written(const RegisterWrite& write) {
  // UG is tested in the written value because EGR stores nothing.
  if (!kUg.in(write.written)) return;
  // Re-initialise the counter and the prescaler, load the preloads.
  rebase();
  update_event(true);
}

void GeneralTimer::arr_written(const RegisterWrite&) {
  // With ARPE set the new value waits in the register for the next update event.
  if (kArpe.in(cr1_)) return;
  rebase();
  arr_active_ = regs_.at(kArr);
  // The new reload moves the update time and may start or stop the counter: going from 0 to 999
  // with CEN set makes running() true only now.
  rebase();
}

void GeneralTimer::mode_written(const RegisterWrite&) { rebase(); }

void GeneralTimer::irq_written(const RegisterWrite&) { update_irq_line(); }

void GeneralTimer::reset() {
  regs_.reset();
  psc_active_ = 0;
  arr_active_ = 0;
  stopped_count_ = 0;
  // Cleared before rebase so that the count comes from stopped_count_, just zeroed, and not from
  // the old epoch. rebase also cancels the pending update event.
  was_running_ = false;
  rebase();
  update_irq_line();
}

}  // namespace qor::sim
