#include "sim/mcu/scb.h"

namespace qor::sim {
namespace {

// Offsets within the window at 0xE000_ED00.
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                        kShpr = 0x18, kShpEnd = 0x24, kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C, kDfsr = 0x30,
                        kMmfar = 0x34, kBfar = 0x38, kDhcsr = 0xF0, kDcrdr = 0xF8,
                        kDemcr = 0xFC, kStir = 0x200;
constexpr std::uint32_t kCpuidValue = 0x411F'C231;  // Cortex-M3 r1p1
constexpr std::uint32_t kVectKeyWrite = 0x05FA, kVectKeyRead = 0xFA05;
constexpr std::uint32_t kAircrVectReset = 1u << 0, kAircrSysResetReq = 1u << 2;
constexpr std::uint32_t kVtorWritable = 0x3FFF'FF80;  // TBLOFF, bit 29 selects the SRAM region
constexpr std::uint32_t kScrWritable = 0x16;
constexpr std::uint32_t kCcrWritable = 0x31B;
constexpr std::uint32_t kDemcrWritable = 0x010F'07F1;
constexpr std::uint32_t kDhcsrKey = 0xA05F;
constexpr std::uint32_t kDhcsrControl = 0x2F;  // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL
constexpr std::uint32_t kDhcsrRegisterReady = 1u << 16;

// ICSR bits.
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClear = 1u << 27,
                        kPendStSet = 1u << 26, kPendStClear = 1u << 25, kIsrPending = 1u << 22,
                        kRetToBase = 1u << 11;

// SHCSR: which exception's active, pending or enable state each bit shows.
struct ShcsrBit {
  unsigned bit;
  int exception;
  enum Kind { kActive, kPending, kEnable } kind;
};
constexpr ShcsrBit kShcsrBits[] = {
    {0, kExceptionMemManage, ShcsrBit::kActive},      {1, kExceptionBusFault, ShcsrBit::kActive},
    {3, kExceptionUsageFault, ShcsrBit::kActive},     {7, kExceptionSvCall, ShcsrBit::kActive},
    {8, kExceptionDebugMonitor, ShcsrBit::kActive},   {10, kExceptionPendSv, ShcsrBit::kActive},
    {11, kExceptionSysTick, ShcsrBit::kActive},       {12, kExceptionUsageFault, ShcsrBit::kPending},
    {13, kExceptionMemManage, ShcsrBit::kPending},    {14, kExceptionBusFault, ShcsrBit::kPending},
    {15, kExceptionSvCall, ShcsrBit::kPending},       {16, kExceptionMemManage, ShcsrBit::kEnable},
    {17, kExceptionBusFault, ShcsrBit::kEnable},      {18, kExceptionUsageFault, ShcsrBit::kEnable},
};

// System exceptions with a priority byte in SHPR1-3.
bool has_priority(int exception) {
  return (exception >= kExceptionMemManage && exception <= kExceptionUsageFault) ||
         exception == kExceptionSvCall || exception == kExceptionDebugMonitor || exception == kExceptionPendSv ||
         exception == kExceptionSysTick;
}

std::uint32_t byte_lanes(std::uint32_t offset, unsigned size) {
  const std::uint32_t lanes = size >= 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
  return lanes << (8 * (offset & 3u));
}

}  // namespace

void Scb::reset() {
  vtor_ = scr_ = ccr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = 0;
  dhcsr_ = dcrdr_ = demcr_ = 0;
  if (demcr_listener_) demcr_listener_();
}

std::uint32_t Scb::icsr() const {
  const int current = cpu_ != nullptr ? cpu_->current_exception() : 0;
  int priority = 0;
  const std::uint32_t pending = static_cast<std::uint32_t>(nvic_.highest_pending(priority));
  std::uint32_t value = static_cast<std::uint32_t>(current) | (pending << 12);
  if (current != 0 && nvic_.active_count() <= 1) value |= kRetToBase;
  for (int irq = 0; irq < kIrqCount; ++irq) {
    if (nvic_.pending(irq)) {
      value |= kIsrPending;
      break;
    }
  }
  if (nvic_.is_pending(kExceptionSysTick)) value |= kPendStSet;
  if (nvic_.is_pending(kExceptionPendSv)) value |= kPendSvSet;
  if (nvic_.is_pending(kExceptionNmi)) value |= kNmiPendSet;
  return value;
}

std::uint32_t Scb::shcsr() const {
  std::uint32_t value = 0;
  for (const ShcsrBit& b : kShcsrBits) {
    const bool on = b.kind == ShcsrBit::kActive    ? nvic_.is_active(b.exception)
                    : b.kind == ShcsrBit::kPending ? nvic_.is_pending(b.exception)
                                                   : nvic_.fault_enabled(b.exception);
    if (on) value |= 1u << b.bit;
  }
  return value;
}

void Scb::write_shcsr(std::uint32_t value) {
  for (const ShcsrBit& b : kShcsrBits) {
    const bool on = (value >> b.bit) & 1u;
    switch (b.kind) {
      case ShcsrBit::kActive:
        nvic_.set_active(b.exception, on);
        break;
      case ShcsrBit::kPending:
        nvic_.set_pending(b.exception, on);
        break;
      case ShcsrBit::kEnable:
        nvic_.set_fault_enabled(b.exception, on);
        break;
    }
  }
}

void Scb::write_icsr(std::uint32_t value) {
  if (value & kNmiPendSet) nvic_.set_pending(kExceptionNmi, true);
  if (value & kPendSvSet) nvic_.set_pending(kExceptionPendSv, true);
  if (value & kPendSvClear) nvic_.set_pending(kExceptionPendSv, false);
  if (value & kPendStSet) nvic_.set_pending(kExceptionSysTick, true);
  if (value & kPendStClear) nvic_.set_pending(kExceptionSysTick, false);
}

void Scb::write_aircr(std::uint32_t value) {
  // Writes without the key are ignored.
  if ((value >> 16) != kVectKeyWrite) return;
  nvic_.set_priority_grouping((value >> 8) & 7u);
  if ((value & (kAircrSysResetReq | kAircrVectReset)) && reset_request_) {
    reset_request_((value & kAircrSysResetReq) != 0);
  }
}

ReadResult Scb::value_at(std::uint32_t offset, unsigned size) const {
  if (offset >= kShpr && offset < kShpEnd) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kShpEnd; ++i) {
      const int exception = kExceptionMemManage + static_cast<int>(offset + i - kShpr);
      if (has_priority(exception)) value |= std::uint32_t{nvic_.system_priority(exception)} << (8 * i);
    }
    return {value, kNever};
  }
  std::uint32_t word = 0;
  Ticks stable = kNever;
  switch (offset & ~3u) {
    case kCpuid: word = kCpuidValue; break;
    case kIcsr: word = icsr(); stable = 0; break;
    case kVtor: word = vtor_; break;
    case kAircr: word = (kVectKeyRead << 16) | (nvic_.priority_grouping() << 8); break;
    case kScr: word = scr_; break;
    case kCcr: word = ccr_; break;
    case kShcsr: word = shcsr(); stable = 0; break;
    case kCfsr: word = cfsr_; stable = 0; break;
    case kHfsr: word = hfsr_; stable = 0; break;
    case kDfsr: word = dfsr_; break;
    case kMmfar: word = mmfar_; break;
    case kBfar: word = bfar_; break;
    case kDhcsr: word = dhcsr_ | kDhcsrRegisterReady; break;
    case kDcrdr: word = dcrdr_; break;
    case kDemcr: word = demcr_; break;
    default: break;  // AFSR, the feature registers, DCRSR and STIR read as zero
  }
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u;
  return {(word >> shift) & mask, stable};
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kShpr && offset < kShpEnd) {
    for (unsigned i = 0; i < size && offset + i < kShpEnd; ++i) {
      const int exception = kExceptionMemManage + static_cast<int>(offset + i - kShpr);
      if (has_priority(exception)) nvic_.set_system_priority(exception, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return;
  }
  const std::uint32_t lanes = byte_lanes(offset, size);
  const std::uint32_t written = (value << (8 * (offset & 3u))) & lanes;
  auto merge = [lanes, written](std::uint32_t& reg, std::uint32_t writable) {
    reg = (reg & ~(lanes & writable)) | (written & writable);
  };
  switch (offset & ~3u) {
    case kIcsr: write_icsr(written); break;
    case kVtor: merge(vtor_, kVtorWritable); break;
    case kAircr: if (size == 4) write_aircr(value); break;
    case kScr: merge(scr_, kScrWritable); break;
    case kCcr: merge(ccr_, kCcrWritable); break;
    case kShcsr: write_shcsr((shcsr() & ~lanes) | written); break;
    case kCfsr: cfsr_ &= ~written; break;  // write 1 to clear
    case kHfsr: hfsr_ &= ~written; break;
    case kDfsr: dfsr_ &= ~written; break;
    case kMmfar: merge(mmfar_, 0xFFFF'FFFFu); break;
    case kBfar: merge(bfar_, 0xFFFF'FFFFu); break;
    case kDhcsr:
      if (size == 4 && (value >> 16) == kDhcsrKey) dhcsr_ = value & kDhcsrControl;
      break;
    case kDcrdr: merge(dcrdr_, 0xFFFF'FFFFu); break;
    case kDemcr:
      merge(demcr_, kDemcrWritable);
      if (demcr_listener_) demcr_listener_();
      break;
    case kStir: {
      const int irq = static_cast<int>(value & 0x1FFu);
      if (irq < kIrqCount) nvic_.set_pending(exception_of_irq(irq), true);
      break;
    }
    default: break;  // CPUID, AFSR and the feature registers are read-only
  }
}

}  // namespace qor::sim
