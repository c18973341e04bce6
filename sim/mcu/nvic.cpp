#include "sim/mcu/nvic.h"

namespace qor::sim {
namespace {

// Offsets within the NVIC window at 0xE000_E100.
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIpr = 0x300;
constexpr std::uint32_t kIprEnd = kIpr + kIrqCount;
constexpr unsigned kIrqWords = (kIrqCount + 31) / 32;
constexpr std::uint8_t kImplementedPriorityBits = 0xF0;  // 4 bits, the top of each byte

// System exceptions that have no enable bit: they are taken whenever their priority allows.
constexpr int kAlwaysEnabled[] = {kExceptionNmi, kExceptionHardFault, kExceptionSvCall, kExceptionPendSv,
                                  kExceptionSysTick};

}  // namespace

Nvic::Nvic() { reset(); }

std::uint32_t Nvic::irq_word(const Bits& bits, unsigned word) const {
  const std::size_t low = word;
  std::uint32_t value = bits[low] >> kSystemExceptions;
  if (low + 1 < bits.size()) value |= bits[low + 1] << (32 - kSystemExceptions);
  if (word == kIrqWords - 1) value &= (1u << (kIrqCount % 32)) - 1u;
  return value;
}

void Nvic::set_irq_word(Bits& bits, unsigned word, std::uint32_t value) {
  for (int i = 0; i < 32; ++i) {
    const int irq = static_cast<int>(word) * 32 + i;
    if (irq >= kIrqCount) break;
    set_bit(bits, exception_of_irq(irq), (value >> i) & 1u);
  }
}

ReadResult Nvic::read(std::uint32_t offset, unsigned size) { return value_at(offset, size); }

ReadResult Nvic::value_at(std::uint32_t offset, unsigned size) const {
  if (offset >= kIpr && offset < kIprEnd) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kIprEnd; ++i) {
      value |= std::uint32_t{priority_[static_cast<std::size_t>(exception_of_irq(static_cast<int>(offset - kIpr + i)))]}
               << (8 * i);
    }
    return {value, kNever};
  }
  const std::uint32_t word = (offset & 0x7Fu) >> 2;
  if (word >= kIrqWords) return {0, kNever};
  switch (offset & ~0x7Fu) {
    case kIser:
    case kIcer:
      return {irq_word(enabled_, word), kNever};
    case kIspr:
    case kIcpr:
      return {irq_word(pending_, word), 0};
    case kIabr:
      return {irq_word(active_, word), 0};
    default:
      return {0, kNever};
  }
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kIpr && offset < kIprEnd) {
    for (unsigned i = 0; i < size && offset + i < kIprEnd; ++i) {
      priority_[static_cast<std::size_t>(exception_of_irq(static_cast<int>(offset - kIpr + i)))] =
          static_cast<std::uint8_t>(value >> (8 * i)) & kImplementedPriorityBits;
    }
    return;
  }
  const std::uint32_t word = (offset & 0x7Fu) >> 2;
  if (word >= kIrqWords) return;
  switch (offset & ~0x7Fu) {
    case kIser:
      set_irq_word(enabled_, word, irq_word(enabled_, word) | value);
      break;
    case kIcer:
      set_irq_word(enabled_, word, irq_word(enabled_, word) & ~value);
      break;
    case kIspr:
      set_irq_word(pending_, word, irq_word(pending_, word) | value);
      break;
    case kIcpr:
      // A request line that is still asserted keeps its interrupt pending.
      set_irq_word(pending_, word, irq_word(pending_, word) & (~value | irq_word(line_, word)));
      break;
    default:
      break;
  }
  refresh();
}

void Nvic::refresh() {
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    any |= pending_[i] & enabled_[i];
    pend_events_ += static_cast<std::uint64_t>(__builtin_popcount(pending_[i] & ~last_pending_[i]));
    last_pending_[i] = pending_[i];
  }
  pending_enabled_ = any != 0;
}

void Nvic::set_line(int irq, bool level) {
  const int exception = exception_of_irq(irq);
  set_bit(line_, exception, level);
  if (level && !bit(active_, exception)) set_bit(pending_, exception, true);
  refresh();
}

int Nvic::priority_of(int exception) const {
  switch (exception) {
    case kExceptionReset:
      return -3;
    case kExceptionNmi:
      return -2;
    case kExceptionHardFault:
      return -1;
    default:
      return priority_[static_cast<std::size_t>(exception)];
  }
}

int Nvic::group_priority(int priority) const {
  if (priority < 0 || priority >= kThreadPriority) return priority;
  // AIRCR.PRIGROUP: bits [7:PRIGROUP+1] of a priority byte are the group priority.
  return priority & static_cast<int>((0xFFu << (prigroup_ + 1)) & 0xFFu);
}

int Nvic::highest_pending(int& priority) const {
  int best = 0;
  int best_priority = kThreadPriority;
  for (std::size_t word = 0; word < pending_.size(); ++word) {
    std::uint32_t candidates = pending_[word] & enabled_[word];
    while (candidates != 0) {
      const int exception = static_cast<int>(word) * 32 + __builtin_ctz(candidates);
      candidates &= candidates - 1;
      if (exception >= kVectorCount) continue;
      const int p = priority_of(exception);
      if (best == 0 || p < best_priority) {
        best = exception;
        best_priority = p;
      }
    }
  }
  priority = best_priority;
  return best;
}

int Nvic::active_group_priority() const {
  int lowest = kThreadPriority;
  for (std::size_t word = 0; word < active_.size(); ++word) {
    std::uint32_t active = active_[word];
    while (active != 0) {
      const int exception = static_cast<int>(word) * 32 + __builtin_ctz(active);
      active &= active - 1;
      const int p = group_priority(priority_of(exception));
      if (p < lowest) lowest = p;
    }
  }
  return lowest;
}

int Nvic::active_count() const {
  int count = 0;
  for (std::uint32_t word : active_) count += __builtin_popcount(word);
  return count;
}

void Nvic::activate(int exception) {
  set_bit(pending_, exception, false);
  set_bit(active_, exception, true);
  ++taken_[static_cast<std::size_t>(exception)];
  refresh();
}

void Nvic::deactivate(int exception) {
  set_bit(active_, exception, false);
  if (bit(line_, exception)) set_bit(pending_, exception, true);
  refresh();
}

void Nvic::set_pending(int exception, bool pending) {
  set_bit(pending_, exception, pending || bit(line_, exception));
  refresh();
}

void Nvic::set_active(int exception, bool active) {
  set_bit(active_, exception, active);
  refresh();
}

void Nvic::set_system_priority(int exception, std::uint8_t priority) {
  priority_[static_cast<std::size_t>(exception)] = priority & kImplementedPriorityBits;
}

void Nvic::set_fault_enabled(int exception, bool enabled) {
  set_bit(enabled_, exception, enabled);
  refresh();
}

void Nvic::reset() {
  enabled_ = {};
  for (int exception : kAlwaysEnabled) set_bit(enabled_, exception, true);
  active_ = {};
  pending_ = line_;  // a request line still asserted pends its interrupt again
  priority_ = {};
  prigroup_ = 0;
  refresh();
}

}  // namespace qor::sim
