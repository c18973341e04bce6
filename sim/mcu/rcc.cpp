#include "sim/mcu/rcc.h"

#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10, kAhbEnr = 0x14,
                        kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kHseRdy = 1u << 17,
                        kHseByp = 1u << 18, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kCrReadyBits = kHsiRdy | kHseRdy | kPllRdy;

constexpr std::uint64_t kHsiHz = 8'000'000;
constexpr std::uint64_t kHseHz = 8'000'000;

// CFGR: SW 1:0, SWS 3:2 (read only), HPRE 7:4, PPRE1 10:8, PPRE2 13:11, PLLSRC 16, PLLXTPRE 17, PLLMUL 21:18.
constexpr unsigned kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr unsigned kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

std::uint64_t pll_output(std::uint32_t cfgr) {
  std::uint32_t multiplier = ((cfgr >> 18) & 0xFu) + 2;
  if (multiplier > 16) multiplier = 16;
  std::uint64_t input = kHsiHz / 2;
  if (cfgr & (1u << 16)) input = (cfgr & (1u << 17)) ? kHseHz / 2 : kHseHz;
  return input * multiplier;
}

}  // namespace

Rcc::Rcc(VirtualClock& clock, ClockTree& tree, SimLog& log)
    : clock_(clock),
      tree_(tree),
      log_(log),
      regs_({
          {kCr, "CR", 0x0000'0083, 0x010D'00F9},  // HSION, HSIRDY, HSITRIM = 16
          {kCfgr, "CFGR", 0, 0x077F'FFF3},
          {kCir, "CIR", 0, 0x0000'1F00},
          {kApb2Rstr, "APB2RSTR", 0, 0x0038'FFFD},
          {kApb1Rstr, "APB1RSTR", 0, 0x3AFE'C9FF},
          {kAhbEnr, "AHBENR", 0x0000'0014, 0x0000'0557},
          {kApb2Enr, "APB2ENR", 0, 0x0038'FFFD},
          {kApb1Enr, "APB1ENR", 0, 0x3AFE'C9FF},
          {kBdcr, "BDCR", 0, 0x0001'8305},
          {kCsr, "CSR", 0x0C00'0000, 0x0100'0001},
      }),
      ahbenr_(regs_.at(kAhbEnr)),
      apb2enr_(regs_.at(kApb2Enr)),
      apb1enr_(regs_.at(kApb1Enr)) {
  regs_.on_write(kCr, [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) { after_cr_write(old_value); });
  regs_.on_write(kCfgr, [this](std::uint32_t, std::uint32_t, std::uint32_t) { recompute_clock_tree(); });
  auto gates_changed = [this](std::uint32_t, std::uint32_t, std::uint32_t) {
    for (auto& listener : gate_listeners_) listener();
  };
  regs_.on_write(kAhbEnr, gates_changed);
  regs_.on_write(kApb2Enr, gates_changed);
  regs_.on_write(kApb1Enr, gates_changed);
  regs_.on_write(kApb2Rstr, [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
    for (auto& listener : reset_listeners_) listener(ClockBus::kApb2, new_value & ~old_value);
  });
  regs_.on_write(kApb1Rstr, [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
    for (auto& listener : reset_listeners_) listener(ClockBus::kApb1, new_value & ~old_value);
  });
  recompute_clock_tree();
}

ReadResult Rcc::read(std::uint32_t offset, unsigned size) {
  // A ready flag that is on its way says when it will change, so a poll of it skips there.
  return {Rcc::peek(offset, size), pending_until(offset & ~3u)};
}

std::uint32_t Rcc::peek(std::uint32_t offset, unsigned) const {
  const int index = regs_.find(offset & ~3u);
  return index < 0 ? 0 : regs_.value(index);
}

void Rcc::reset() {
  for (VirtualClock::EventId* event : {&hse_event_, &pll_event_}) {
    if (*event != 0) clock_.cancel(*event);
    *event = 0;
  }
  regs_.reset();
  recompute_clock_tree();
  for (auto& listener : gate_listeners_) listener();
}

Ticks Rcc::pending_until(std::uint32_t offset) const {
  if (offset != kCr) return 0;
  Ticks next = 0;
  if (hse_event_ != 0) next = hse_ready_at_;
  if (pll_event_ != 0 && (next == 0 || pll_ready_at_ < next)) next = pll_ready_at_;
  return next;
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  const int index = regs_.find(offset & ~3u);
  if (index < 0) return;
  if ((offset & ~3u) == kCr) {
    // The ready bits belong to the hardware.
    const std::uint32_t ready = regs_.value(index) & kCrReadyBits;
    const std::uint32_t old_value = regs_.value(index);
    regs_.value(index) = (old_value & ~0x010D'00F9u) | (value & 0x010D'00F9u) | ready;
    after_cr_write(old_value);
    return;
  }
  if ((offset & ~3u) == kCfgr) {
    const std::uint32_t old_value = regs_.value(index);
    const std::uint32_t sws = old_value & 0xCu;
    std::uint32_t next = (old_value & ~0x077F'FFF3u) | (value & 0x077F'FFF3u);
    // PLL source and multiplier can only change while the PLL is off.
    if (regs_.at(kCr) & kPllOn) next = (next & ~0x003F'0000u) | (old_value & 0x003F'0000u);
    regs_.value(index) = (next & ~0xCu) | sws;
    recompute_clock_tree();
    return;
  }
  regs_.write(index, value);
}

void Rcc::after_cr_write(std::uint32_t old_value) {
  std::uint32_t& cr = regs_.at(kCr);
  const std::uint32_t turned_on = cr & ~old_value;
  const std::uint32_t turned_off = old_value & ~cr;

  if (turned_on & kHseOn) {
    if (crystal_present_ || (cr & kHseByp)) {
      hse_ready_at_ = clock_.now() + kHseStartup;
      hse_event_ = clock_.schedule_at(hse_ready_at_, [this] {
        hse_event_ = 0;
        regs_.at(kCr) |= kHseRdy;
        recompute_clock_tree();
      });
    } else {
      log_.warn("rcc", "HSE switched on but no crystal oscillates: HSERDY stays low");
    }
  }
  if (turned_off & kHseOn) {
    if (hse_event_ != 0) clock_.cancel(hse_event_);
    hse_event_ = 0;
    cr &= ~kHseRdy;
  }
  if (turned_on & kPllOn) {
    pll_ready_at_ = clock_.now() + kPllLock;
    pll_event_ = clock_.schedule_at(pll_ready_at_, [this] {
      pll_event_ = 0;
      // The PLL locks only on a running input.
      const bool from_hse = (regs_.at(kCfgr) & (1u << 16)) != 0;
      if (!from_hse || (regs_.at(kCr) & kHseRdy)) {
        regs_.at(kCr) |= kPllRdy;
        recompute_clock_tree();
      } else {
        log_.warn("rcc", "PLL on with HSE as input, but HSE is not ready: the PLL does not lock");
      }
    });
  }
  if (turned_off & kPllOn) {
    if (pll_event_ != 0) clock_.cancel(pll_event_);
    pll_event_ = 0;
    cr &= ~kPllRdy;
  }
  if (turned_off & kHsiOn) cr &= ~kHsiRdy;
  if (turned_on & kHsiOn) cr |= kHsiRdy;
  recompute_clock_tree();
}

bool Rcc::source_ready(std::uint32_t sw) const {
  const std::uint32_t cr = regs_.at(kCr);
  switch (sw) {
    case 0:
      return (cr & kHsiRdy) != 0;
    case 1:
      return (cr & kHseRdy) != 0;
    case 2:
      return (cr & kPllRdy) != 0;
    default:
      return false;
  }
}

void Rcc::recompute_clock_tree() {
  std::uint32_t& cfgr = regs_.at(kCfgr);
  // The switch moves to the requested source once it runs; SWS reports it.
  const std::uint32_t requested = cfgr & 0x3u;
  if (source_ready(requested)) cfgr = (cfgr & ~0xCu) | (requested << 2);
  const std::uint32_t in_use = (cfgr >> 2) & 0x3u;

  ClockFrequencies hz;
  hz.sysclk_hz = in_use == 1 ? kHseHz : in_use == 2 ? pll_output(cfgr) : kHsiHz;
  hz.hclk_hz = hz.sysclk_hz >> kAhbShift[(cfgr >> 4) & 0xFu];
  const unsigned ppre1 = (cfgr >> 8) & 0x7u;
  const unsigned ppre2 = (cfgr >> 11) & 0x7u;
  hz.pclk1_hz = hz.hclk_hz >> kApbShift[ppre1];
  hz.pclk2_hz = hz.hclk_hz >> kApbShift[ppre2];
  hz.timclk1_hz = kApbShift[ppre1] == 0 ? hz.pclk1_hz : 2 * hz.pclk1_hz;
  hz.timclk2_hz = kApbShift[ppre2] == 0 ? hz.pclk2_hz : 2 * hz.pclk2_hz;

  const ClockFrequencies& now = tree_.hz();
  if (hz.sysclk_hz != now.sysclk_hz || hz.hclk_hz != now.hclk_hz || hz.pclk1_hz != now.pclk1_hz ||
      hz.pclk2_hz != now.pclk2_hz) {
    if (hz.pclk1_hz > 36'000'000) log_.warn("rcc", "PCLK1 at " + std::to_string(hz.pclk1_hz) + " Hz exceeds 36 MHz");
    if (hz.sysclk_hz > 72'000'000) log_.warn("rcc", "SYSCLK at " + std::to_string(hz.sysclk_hz) + " Hz exceeds 72 MHz");
    tree_.set(hz);
  }
}

}  // namespace qor::sim
