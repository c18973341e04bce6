/*
 * Keeps the pending, active, enabled and request-line state as bit sets indexed by exception
 * number, and shows the IRQ part of them as registers. Register writes, request lines and CPU
 * calls all change these sets and then call refresh(), which counts new pending events and updates
 * pending_enabled_. The CPU side asks highest_pending() for a candidate, compares group
 * priorities, and brackets a handler with activate() and deactivate(). A request line still high
 * at the end of its handler makes the interrupt pending again.
 */
#include "sim/mcu/nvic.h"

namespace qor::sim {
namespace {

// Offsets within the NVIC window at 0xE000_E100.
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIpr = 0x300;
// One byte per IRQ, so the IRQ count is also the length in bytes.
constexpr std::uint32_t kIprEnd = kIpr + kIrqCount;
// Rounded up, so 43 IRQs would take 2 words here and 11 priority words below.
constexpr std::uint16_t kIrqWords = (kIrqCount + 31) / 32;
constexpr std::uint16_t kIprWords = (kIrqCount + 3) / 4;
constexpr std::uint8_t kImplementedPriorityBits = 0xF0;  // 4 bits, the top of each byte

// System exceptions that have no enable bit: they are taken whenever their priority allows.
constexpr int kAlwaysEnabled[] = {kExceptionNmi, kExceptionHardFault, kExceptionSvCall, kExceptionPendSv,
                                  kExceptionSysTick};

}  // namespace

// Every register has a writable mask of 0: the state lives in the bit sets and priority_, and the
// hooks translate. ISER and ICER read back the same enable word, and IABR has no write hook.
Nvic::Nvic()
    : regs_(this, kNever,
            {
                {.offset = kIser,
                 .name = "ISER",
                 .writable = 0,
                 .peek = peek_hook<&Nvic::enabled_word>(),
                 .write = write_hook<&Nvic::iser_written>(),
                 .count = kIrqWords},
                {.offset = kIcer,
                 .name = "ICER",
                 .writable = 0,
                 .peek = peek_hook<&Nvic::enabled_word>(),
                 .write = write_hook<&Nvic::icer_written>(),
                 .count = kIrqWords},
                {.offset = kIspr,
                 .name = "ISPR",
                 .writable = 0,
                 .read = read_hook<&Nvic::pending_read>(),
                 .write = write_hook<&Nvic::ispr_written>(),
                 .count = kIrqWords},
                {.offset = kIcpr,
                 .name = "ICPR",
                 .writable = 0,
                 .read = read_hook<&Nvic::pending_read>(),
                 .write = write_hook<&Nvic::icpr_written>(),
                 .count = kIrqWords},
                {.offset = kIabr,
                 .name = "IABR",
                 .writable = 0,
                 .read = read_hook<&Nvic::active_read>(),
                 .count = kIrqWords},
                // One priority byte per IRQ, four to a word.
                {.offset = kIpr,
                 .name = "IPR",
                 .writable = 0,
                 .peek = peek_hook<&Nvic::priority_word>(),
                 .write = write_hook<&Nvic::ipr_written>(),
                 .count = kIprWords},
            }) {
  // Needed for the exceptions without an enable bit, which start disabled in the zeroed set.
  reset();
}

std::uint32_t Nvic::irq_word(const Bits& bits, unsigned word) const {
  const std::size_t low = word;
  // IRQs start kSystemExceptions bits into the sets, so one register straddles two words. With 16
  // system exceptions, IRQ 0-15 come from the upper half of this word and IRQ 16-31 from the lower
  // half of the next.
  std::uint32_t value = bits[low] >> kSystemExceptions;
  if (low + 1 < bits.size()) value |= bits[low + 1] << (32 - kSystemExceptions);
  // Bits beyond the last IRQ read as 0; with 43 IRQs the last word is masked with 0x7FF.
  if (word == kIrqWords - 1) value &= (1u << (kIrqCount % 32)) - 1u;
  return value;
}

// Goes bit by bit so that the system exceptions sharing a word with the first IRQs keep their
// state.
void Nvic::set_irq_word(Bits& bits, unsigned word, std::uint32_t value) {
  for (int i = 0; i < 32; ++i) {
    const int irq = static_cast<int>(word) * 32 + i;
    if (irq >= kIrqCount) break;
    set_bit(bits, exception_of_irq(irq), (value >> i) & 1u);
  }
}

bool Nvic::in_priorities(std::uint32_t offset) { return offset >= kIpr && offset < kIprEnd; }

ReadResult Nvic::read(std::uint32_t offset, unsigned size) {
  ReadResult result = regs_.read(offset);
  // Priorities are bytes; the other registers answer every access with the whole word.
  if (in_priorities(offset)) result.value = RegisterBank::lane_value(result.value, offset, size);
  return result;
}

std::uint32_t Nvic::peek(std::uint32_t offset, unsigned size) const {
  const std::uint32_t word = regs_.peek(offset);
  return in_priorities(offset) ? RegisterBank::lane_value(word, offset, size) : word;
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (in_priorities(offset)) {
    // By lanes, so a byte write reaches its own IRQ's priority and not the three beside it.
    regs_.write_lanes(offset, value, size);
  } else {
    regs_.write(offset, value);
  }
}

std::uint32_t Nvic::enabled_word(unsigned word, std::uint32_t) const { return irq_word(enabled_, word); }

// The 0 beside the value, where a stable register would give kNever, is there because request
// lines and the CPU change this word without a register write.
ReadResult Nvic::pending_read(unsigned word, std::uint32_t) { return {irq_word(pending_, word), 0}; }

ReadResult Nvic::active_read(unsigned word, std::uint32_t) { return {irq_word(active_, word), 0}; }

// Ones act and zeros change nothing, so software can enable one IRQ without reading the others
// first.
void Nvic::iser_written(unsigned word, const RegisterWrite& write) {
  set_irq_word(enabled_, word, irq_word(enabled_, word) | write.written);
  refresh();
}

void Nvic::icer_written(unsigned word, const RegisterWrite& write) {
  set_irq_word(enabled_, word, irq_word(enabled_, word) & ~write.written);
  refresh();
}

void Nvic::ispr_written(unsigned word, const RegisterWrite& write) {
  set_irq_word(pending_, word, irq_word(pending_, word) | write.written);
  refresh();
}

void Nvic::icpr_written(unsigned word, const RegisterWrite& write) {
  // A request line that is still asserted keeps its interrupt pending.
  set_irq_word(pending_, word, irq_word(pending_, word) & (~write.written | irq_word(line_, word)));
  refresh();
}

std::uint32_t Nvic::priority_word(unsigned word, std::uint32_t) const {
  return word_of_bytes([&](unsigned lane) -> std::uint8_t {
    // IRQ 5 is lane 1 of word 1. Lanes past the last IRQ read as 0, and writes to them are
    // dropped.
    const int irq = static_cast<int>(4 * word + lane);
    return irq < kIrqCount ? priority_[static_cast<std::size_t>(exception_of_irq(irq))] : 0;
  });
}

// A written 0xFF is kept as 0xF0. No refresh() is needed, since priorities affect neither the
// event count nor pending_enabled_.
void Nvic::ipr_written(unsigned word, const RegisterWrite& write) {
  write.for_each_byte([&](unsigned lane, std::uint8_t priority) {
    const int irq = static_cast<int>(4 * word + lane);
    if (irq < kIrqCount)
      priority_[static_cast<std::size_t>(exception_of_irq(irq))] = priority & kImplementedPriorityBits;
  });
}

// Has to follow every change to pending_ or enabled_. An event is a bit that was clear at the last
// call: going from 0b01 to 0b11 adds one.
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
  // While the handler is active a high line is just recorded, and deactivate() pends it later. A
  // falling line does not withdraw an interrupt already pending.
  if (level && !bit(active_, exception)) set_bit(pending_, exception, true);
  refresh();
}

// The fixed negative values rank above any priority byte, so a byte stored for these three has no
// effect.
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
  // Fixed priorities must skip the mask: HardFault's -1 would turn into 0xF0 under PRIGROUP 3 and
  // lose its rank.
  if (priority < 0 || priority >= kThreadPriority) return priority;
  // AIRCR.PRIGROUP: bits [7:PRIGROUP+1] of a priority byte are the group priority.
  return priority & static_cast<int>((0xFFu << (prigroup_ + 1)) & 0xFFu);
}

// Compares full priorities, not groups. The scan runs upwards with a strict comparison, so the
// lower exception number wins a tie. With nothing to take it returns 0 and sets kThreadPriority.
int Nvic::highest_pending(int& priority) const {
  int best = 0;
  int best_priority = kThreadPriority;
  for (std::size_t word = 0; word < pending_.size(); ++word) {
    std::uint32_t candidates = pending_[word] & enabled_[word];
    while (candidates != 0) {
      const int exception = static_cast<int>(word) * 32 + __builtin_ctz(candidates);
      candidates &= candidates - 1;
      // The last word can have bits beyond the vector table, which would index past priority_.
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

// The numerically lowest value is the most urgent, so this is the level a new exception has to
// beat; kThreadPriority if none is active.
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
  // Cleared on entry, so a request made while the handler runs stays pending for another run.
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
  // Clearing fails while the request line is high. set_line() covers IRQs alone, so system
  // exceptions can always be cleared.
  set_bit(pending_, exception, pending || bit(line_, exception));
  refresh();
}

// Unlike activate() and deactivate(), this leaves the pending state and the taken count alone.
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

// line_ is kept because the peripherals own it. last_pending_ is kept too, so an interrupt pending
// both before and after the reset is not counted as a new event.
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
