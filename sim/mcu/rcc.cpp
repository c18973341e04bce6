/*
 * Models the clock and reset registers of the simulated chip and turns their contents into bus and
 * timer frequencies. A bus write goes to the register bank, whose hooks work on the value already
 * stored there: CR edges start or cancel timed ready events, while CFGR writes and changes of
 * ready flags lead to recompute_clock_tree(), which publishes the result to the shared ClockTree.
 * Enable and reset registers do not affect frequencies; their hooks only run the registered
 * listeners.
 */
#include "sim/mcu/rcc.h"

#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10, kAhbEnr = 0x14,
                        kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

// CR
constexpr Field kHsiOn{"HSION", 0}, kHsiRdy{"HSIRDY", 1}, kHseOn{"HSEON", 16}, kHseRdy{"HSERDY", 17},
    kHseByp{"HSEBYP", 18}, kPllOn{"PLLON", 24}, kPllRdy{"PLLRDY", 25};
// CFGR
constexpr Field kSw{"SW", 0, 2}, kSws{"SWS", 2, 2}, kHpre{"HPRE", 4, 4}, kPpre1{"PPRE1", 8, 3}, kPpre2{"PPRE2", 11, 3},
    kPllSrc{"PLLSRC", 16}, kPllXtpre{"PLLXTPRE", 17}, kPllMul{"PLLMUL", 18, 4};
// Bits 16 to 21 of CFGR, the ones held while the PLL is on.
constexpr std::uint32_t kPllSettings = mask_of(kPllSrc, kPllXtpre, kPllMul);
enum ClockSource : std::uint32_t { kSourceHsi = 0, kSourceHse = 1, kSourcePll = 2 };
constexpr std::uint32_t kMaxPllMultiplier = 16;

constexpr std::uint64_t kHsiHz = 8'000'000;
constexpr std::uint64_t kHseHz = 8'000'000;

// Prescaler shifts by HPRE and PPREx.
constexpr unsigned kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr unsigned kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// PLLMUL codes start at a factor of 2, and the top code 15 would give 17, so it is capped at 16.
// The internal oscillator always enters halved: at most 4 MHz * 16 = 64 MHz. With the 8 MHz HSE
// undivided, code 7 gives 8 * 9 = 72 MHz.
std::uint64_t pll_output(std::uint32_t cfgr) {
  std::uint32_t multiplier = kPllMul.get(cfgr) + 2;
  if (multiplier > kMaxPllMultiplier) multiplier = kMaxPllMultiplier;
  std::uint64_t input = kHsiHz / 2;
  if (kPllSrc.in(cfgr)) input = kPllXtpre.in(cfgr) ? kHseHz / 2 : kHseHz;
  return input * multiplier;
}

}  // namespace

// The enable references bind to words inside regs_, so regs_ must stay declared before them in the
// class.
Rcc::Rcc(VirtualClock& clock, ClockTree& tree, SimLog& log)
    : clock_(clock),
      tree_(tree),
      log_(log),
      owner_id_(clock.add_owner("rcc", *this)),
      regs_(this, 0,
            {
                // HSION, HSIRDY, HSITRIM = 16
                {.offset = kCr,
                 .name = "CR",
                 .reset = 0x0000'0083,
                 .writable = 0x010D'00F9,
                 .read = read_hook<&Rcc::cr_read>(),
                 .write = write_hook<&Rcc::cr_written>()},
                {.offset = kCfgr, .name = "CFGR", .writable = 0x077F'FFF3, .write = write_hook<&Rcc::cfgr_written>()},
                {.offset = kCir, .name = "CIR", .writable = 0x0000'1F00},
                {.offset = kApb2Rstr,
                 .name = "APB2RSTR",
                 .writable = 0x0038'FFFD,
                 .write = write_hook<&Rcc::apb2_reset_written>()},
                {.offset = kApb1Rstr,
                 .name = "APB1RSTR",
                 .writable = 0x3AFE'C9FF,
                 .write = write_hook<&Rcc::apb1_reset_written>()},
                {.offset = kAhbEnr,
                 .name = "AHBENR",
                 .reset = 0x0000'0014,
                 .writable = 0x0000'0557,
                 .write = write_hook<&Rcc::gates_written>()},
                {.offset = kApb2Enr,
                 .name = "APB2ENR",
                 .writable = 0x0038'FFFD,
                 .write = write_hook<&Rcc::gates_written>()},
                {.offset = kApb1Enr,
                 .name = "APB1ENR",
                 .writable = 0x3AFE'C9FF,
                 .write = write_hook<&Rcc::gates_written>()},
                {.offset = kBdcr, .name = "BDCR", .writable = 0x0001'8305},
                {.offset = kCsr, .name = "CSR", .reset = 0x0C00'0000, .writable = 0x0100'0001},
            }),
      ahbenr_(regs_.at(kAhbEnr)),
      apb2enr_(regs_.at(kApb2Enr)),
      apb1enr_(regs_.at(kApb1Enr)) {
  recompute_clock_tree();
}

void Rcc::cr_written(const RegisterWrite& write) { after_cr_write(write.old_value); }

void Rcc::cfgr_written(const RegisterWrite& write) {
  // PLL source and multiplier can only change while the PLL is off.
  if (kPllOn.in(regs_.at(kCr))) {
    // Only the PLL fields go back to their old value; the clock switch and prescalers from the
    // same write still take effect.
    regs_.at(kCfgr) = (write.new_value & ~kPllSettings) | (write.old_value & kPllSettings);
  }
  recompute_clock_tree();
}

void Rcc::gates_written(const RegisterWrite&) {
  // The new enable bits are already in the bank, so a listener that asks its ClockGate sees the
  // new state.
  for (auto& listener : gate_listeners_) listener();
}

void Rcc::apb2_reset_written(const RegisterWrite& write) {
  // Only bits going from 0 to 1 are passed: 0x4 followed by 0xC gives 0x8. Releasing a reset still
  // calls the listeners, with a mask of 0.
  for (auto& listener : reset_listeners_) listener(ClockBus::kApb2, write.new_value & ~write.old_value);
}

void Rcc::apb1_reset_written(const RegisterWrite& write) {
  for (auto& listener : reset_listeners_) listener(ClockBus::kApb1, write.new_value & ~write.old_value);
}

ReadResult Rcc::read(std::uint32_t offset, unsigned) { return regs_.read(offset); }

std::uint32_t Rcc::peek(std::uint32_t offset, unsigned) const { return regs_.peek(offset); }

void Rcc::reset() {
  // A start-up event left scheduled would later set a ready flag in the freshly reset CR. Id 0
  // means no event is pending.
  for (VirtualClock::EventId* event : {&hse_event_, &pll_event_}) {
    if (*event != 0) clock_.cancel(*event);
    *event = 0;
  }
  regs_.reset();
  recompute_clock_tree();
  for (auto& listener : gate_listeners_) listener();
}

ReadResult Rcc::cr_read(std::uint32_t stored) {
  // A ready flag that is on its way says when it will change, so a poll of it skips there.
  Ticks next = 0;
  if (hse_event_ != 0) next = hse_ready_at_;
  // The earlier of the two pending changes wins; with neither pending, next stays 0.
  if (pll_event_ != 0 && (next == 0 || pll_ready_at_ < next)) next = pll_ready_at_;
  return {stored, next};
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned) { regs_.write(offset, value); }

// Acts on edges only, so rewriting CR with an oscillator already on does not restart its start-up
// time.
void Rcc::after_cr_write(std::uint32_t old_value) {
  std::uint32_t& cr = regs_.at(kCr);
  const std::uint32_t turned_on = cr & ~old_value;
  const std::uint32_t turned_off = old_value & ~cr;

  if (kHseOn.in(turned_on)) {
    if (crystal_present_ || kHseByp.in(cr)) {
      hse_ready_at_ = clock_.now() + kHseStartup;
      hse_event_ = clock_.schedule_at(hse_ready_at_, owner_id_, kHseReady);
    } else {
      log_.warn("rcc", "HSE switched on but no crystal oscillates: HSERDY stays low");
    }
  }
  if (kHseOn.in(turned_off)) {
    if (hse_event_ != 0) clock_.cancel(hse_event_);
    hse_event_ = 0;
    cr &= ~kHseRdy.mask();
  }
  if (kPllOn.in(turned_on)) {
    pll_ready_at_ = clock_.now() + kPllLock;
    pll_event_ = clock_.schedule_at(pll_ready_at_, owner_id_, kPllLocked);
  }
  if (kPllOn.in(turned_off)) {
    if (pll_event_ != 0) clock_.cancel(pll_event_);
    pll_event_ = 0;
    cr &= ~kPllRdy.mask();
  }
  // HSI has no start-up delay: its ready flag follows the enable bit at once.
  if (kHsiOn.in(turned_off)) cr &= ~kHsiRdy.mask();
  if (kHsiOn.in(turned_on)) cr |= kHsiRdy.mask();
  recompute_clock_tree();
}

void Rcc::on_clock_event(std::uint32_t kind, std::uint64_t) {
  if (kind == kHseReady) {
    // The event has fired, so its id is dropped; otherwise cr_read() would keep announcing a past
    // time and a later switch-off would cancel a spent event.
    hse_event_ = 0;
    regs_.at(kCr) |= kHseRdy.mask();
    recompute_clock_tree();
    return;
  }
  pll_event_ = 0;
  // The PLL locks only on a running input.
  const bool from_hse = kPllSrc.in(regs_.at(kCfgr));
  // The input is judged once, at the moment the lock time ends, not when PLLON was set.
  if (!from_hse || kHseRdy.in(regs_.at(kCr))) {
    regs_.at(kCr) |= kPllRdy.mask();
    recompute_clock_tree();
  } else {
    log_.warn("rcc", "PLL on with HSE as input, but HSE is not ready: the PLL does not lock");
  }
}

void Rcc::list_state(StateList& list) {
  regs_.list_state(list);
  // The ids refer to events held by the VirtualClock, so they are meaningful only alongside that
  // clock's matching state.
  list("crystal_present", crystal_present_)("hse_event", hse_event_)("pll_event", pll_event_);
  list("hse_ready_at", hse_ready_at_)("pll_ready_at", pll_ready_at_);
}

bool Rcc::source_ready(std::uint32_t sw) const {
  const std::uint32_t cr = regs_.at(kCr);
  switch (sw) {
    case kSourceHsi:
      return kHsiRdy.in(cr);
    case kSourceHse:
      return kHseRdy.in(cr);
    case kSourcePll:
      return kPllRdy.in(cr);
    default:
      // SW = 3 selects no source, so it never counts as ready.
      return false;
  }
}

void Rcc::recompute_clock_tree() {
  std::uint32_t& cfgr = regs_.at(kCfgr);
  // The switch moves to the requested source once it runs; SWS reports it.
  const std::uint32_t requested = kSw.get(cfgr);
  // Until the requested source is ready, SWS keeps its old value and the previous source goes on
  // setting the frequencies. SWS is outside CFGR's writable mask, so this is where it changes.
  if (source_ready(requested)) cfgr = kSws.with(cfgr, requested);
  const std::uint32_t in_use = kSws.get(cfgr);

  ClockFrequencies hz;
  hz.sysclk_hz = in_use == kSourceHse ? kHseHz : in_use == kSourcePll ? pll_output(cfgr) : kHsiHz;
  // HPRE codes below 8 do not divide. The table steps from shift 4 to 6, so code 11 divides by 16
  // and code 12 by 64.
  hz.hclk_hz = hz.sysclk_hz >> kAhbShift[kHpre.get(cfgr)];
  const unsigned ppre1 = kPpre1.get(cfgr);
  const unsigned ppre2 = kPpre2.get(cfgr);
  hz.pclk1_hz = hz.hclk_hz >> kApbShift[ppre1];
  hz.pclk2_hz = hz.hclk_hz >> kApbShift[ppre2];
  // Timers run at twice the bus clock once the bus is divided: HCLK at 72 MHz with PPRE1 = 4 gives
  // PCLK1 36 MHz and timer clock 72 MHz.
  hz.timclk1_hz = kApbShift[ppre1] == 0 ? hz.pclk1_hz : 2 * hz.pclk1_hz;
  hz.timclk2_hz = kApbShift[ppre2] == 0 ? hz.pclk2_hz : 2 * hz.pclk2_hz;

  const ClockFrequencies& now = tree_.hz();
  // Timer clocks need no comparison: with HCLK and the PCLKs unchanged, the shifts they derive
  // from are unchanged too. Skipping equal results also keeps the limit warnings below from
  // repeating on every register write.
  if (hz.sysclk_hz != now.sysclk_hz || hz.hclk_hz != now.hclk_hz || hz.pclk1_hz != now.pclk1_hz ||
      hz.pclk2_hz != now.pclk2_hz) {
    if (hz.pclk1_hz > 36'000'000) log_.warn("rcc", "PCLK1 at " + std::to_string(hz.pclk1_hz) + " Hz exceeds 36 MHz");
    if (hz.sysclk_hz > 72'000'000) log_.warn("rcc", "SYSCLK at " + std::to_string(hz.sysclk_hz) + " Hz exceeds 72 MHz");
    tree_.set(hz);
  }
}

}  // namespace qor::sim
