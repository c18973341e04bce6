#include "sim/mcu/nvic.h"

namespace qor::sim {
namespace {

// Offsets within the NVIC window at 0xE000_E100.
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIpr = 0x300;
constexpr std::uint32_t kIprEnd = kIpr + kIrqCount;
constexpr std::uint8_t kImplementedPriorityBits = 0xF0;  // 4 bits, the top of each byte

// Offsets within the SCB window at 0xE000_ED00.
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                        kShp = 0x18, kShcsr = 0x24;
constexpr std::uint32_t kCpuidValue = 0x411F'C231;  // Cortex-M3 r1p1
constexpr std::uint32_t kVectKeyWrite = 0x05FA, kVectKeyRead = 0xFA05;

}  // namespace

ReadResult Nvic::read(std::uint32_t offset, unsigned size) {
  if (offset >= kIpr && offset < kIprEnd) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kIprEnd; ++i) value |= std::uint32_t{priority_[offset - kIpr + i]} << (8 * i);
    return {value, kNever};
  }
  const std::uint32_t word = (offset & 0x7Fu) >> 2;
  if (word > 1) return {0, kNever};
  switch (offset & ~0x7Fu) {
    case kIser:
    case kIcer:
      return {enabled_[word], kNever};
    case kIspr:
    case kIcpr:
      return {pending_[word], 0};
    case kIabr:
      return {active_[word], 0};
    default:
      return {0, kNever};
  }
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kIpr && offset < kIprEnd) {
    for (unsigned i = 0; i < size && offset + i < kIprEnd; ++i) {
      priority_[offset - kIpr + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kImplementedPriorityBits;
    }
    return;
  }
  const std::uint32_t word = (offset & 0x7Fu) >> 2;
  if (word > 1) return;
  switch (offset & ~0x7Fu) {
    case kIser:
      enabled_[word] |= value;
      break;
    case kIcer:
      enabled_[word] &= ~value;
      break;
    case kIspr:
      pending_[word] |= value;
      break;
    case kIcpr:
      // A request line that is still asserted keeps its interrupt pending.
      pending_[word] &= ~value | line_[word];
      break;
    default:
      break;
  }
  refresh();
}

void Nvic::set_line(int irq, bool level) {
  set_bit(line_, irq, level);
  if (level && !bit(active_, irq)) set_bit(pending_, irq, true);
  refresh();
}

int Nvic::highest_pending(std::uint8_t& priority) const {
  int best = -1;
  for (int word = 0; word < 2; ++word) {
    std::uint32_t candidates = pending_[word] & enabled_[word];
    while (candidates != 0) {
      const int irq = word * 32 + __builtin_ctz(candidates);
      candidates &= candidates - 1;
      if (irq >= kIrqCount) continue;
      if (best < 0 || priority_[irq] < priority_[best]) best = irq;
    }
  }
  if (best >= 0) priority = priority_[best];
  return best;
}

void Nvic::activate(int irq) {
  set_bit(pending_, irq, false);
  set_bit(active_, irq, true);
  refresh();
}

void Nvic::deactivate(int irq) {
  set_bit(active_, irq, false);
  if (bit(line_, irq)) set_bit(pending_, irq, true);
  refresh();
}

ReadResult Scb::read(std::uint32_t offset, unsigned size) {
  if (offset >= kShp && offset < kShp + 12) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kShp + 12; ++i) value |= std::uint32_t{shp_[offset - kShp + i]} << (8 * i);
    return {value, kNever};
  }
  switch (offset) {
    case kCpuid:
      return {kCpuidValue, kNever};
    case kIcsr: {
      const int irq = cpu_.current_irq();
      return {irq < 0 ? 0u : static_cast<std::uint32_t>(irq + kSystemExceptions), 0};
    }
    case kVtor:
      return {vtor_, kNever};
    case kAircr:
      return {(kVectKeyRead << 16) | (aircr_prigroup_ << 8), kNever};
    case kScr:
      return {scr_, kNever};
    case kCcr:
      return {ccr_, kNever};
    case kShcsr:
      return {shcsr_, kNever};
    default:
      return {0, kNever};
  }
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kShp && offset < kShp + 12) {
    for (unsigned i = 0; i < size && offset + i < kShp + 12; ++i) {
      shp_[offset - kShp + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kImplementedPriorityBits;
    }
    return;
  }
  switch (offset) {
    case kVtor:
      vtor_ = value & 0x3FFF'FF80u;
      break;
    case kAircr:
      // Writes without the key are ignored.
      if ((value >> 16) == kVectKeyWrite) {
        aircr_prigroup_ = (value >> 8) & 7u;
        nvic_.set_priority_grouping(aircr_prigroup_);
      }
      break;
    case kScr:
      scr_ = value & 0x16u;
      break;
    case kCcr:
      ccr_ = value & 0x31Bu;
      break;
    case kShcsr:
      shcsr_ = value & 0x0007'0000u;
      break;
    default:
      break;
  }
}

}  // namespace qor::sim
