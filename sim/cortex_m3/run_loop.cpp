// The run loop: fetch through the flash interface and its prefetch buffer,
// execute, charge the cycles, service the board's events between
// instructions, and sleep in WFI or WFE.

#include <algorithm>

#include "sim/core/stop.h"
#include "sim/cortex_m3/core_text.h"
#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/executor.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {
namespace {

// Regions where instruction fetches fault with MemManage IACCVIOL (execute never).
constexpr std::uint32_t kPeripheralRegion = 0x4000'0000, kPeripheralRegionEnd = 0x6000'0000;
constexpr std::uint32_t kSystemRegion = 0xA000'0000;

}  // namespace

void CortexM3::run() {
  for (;;) {
    try {
      run_slice();
    } catch (const Fault& fault) {
      take_fault(fault);
    }
  }
}

void CortexM3::run_slice() {
  for (;;) {
    if (now_ >= deadline_) [[unlikely]]
      service();
    if (arch_.it != 0) [[unlikely]] {
      step_in_it_block(fetch(arch_.pc, true));
      continue;
    }
    if (watching_idle_ || coverage_ != nullptr) [[unlikely]] {
      execute(fetch_fast());
      continue;
    }
    run_straight();
  }
}

// Straight-line code runs from one decoded slot to the next; a branch, an IT
// instruction, the end of a page or code not decoded yet goes through the
// fetch again. An event due, a pending exception or a sleep stops it through
// the deadline; an IT block, the idle-loop watch or coverage hands back to the
// loop above, which looks at each instruction. Within straight-line code the
// flash line each instruction enters is known from where it lies, so only the
// first instruction after a fetch looks at the line state.
void CortexM3::run_straight() {
  const Op* op = &fetch_fast();
  std::uint32_t pc = arch_.pc;
  for (;;) {
    const std::uint32_t fall_through = pc + op->size;
    arch_.r[15] = pc + 4;
    next_pc_ = fall_through;
    op->exec(*this, *op);
    now_ += static_cast<Ticks>(op->cycles + extra_cycles_) * period_;
    extra_cycles_ = 0;
    previous_ = op->previous;
    ++stats_.instructions;
    pc = next_pc_;
    arch_.pc = pc;
    if (now_ >= deadline_) return;
    if (pc == fall_through && (op->flow & flow::kEndsRun) == 0) {
      op = reinterpret_cast<const Op*>(reinterpret_cast<const std::uint8_t*>(op) + op->next_slot_bytes);
      if (op->exec != nullptr) [[likely]] {
        if ((op->flow & (flow::kLineStart | flow::kStraddles)) != 0 && fetch_unit_.latency != 0) {
          const std::uint32_t offset = pc - kFlashBase < kFlashSize ? pc - kFlashBase : pc;
          if ((op->flow & flow::kLineStart) != 0) flash_line(offset >> kFlashLineShift);
          if ((op->flow & flow::kStraddles) != 0) flash_line((offset + 2) >> kFlashLineShift);
        }
        continue;
      }
    }
    if (arch_.it != 0 || watching_idle_ || coverage_ != nullptr) return;
    op = &fetch_fast();
  }
}

void CortexM3::sync_clock() {
  if (now_ > board_.clock.now()) board_.clock.advance_to(now_);  // due events run here; they may end the run
  now_ = board_.clock.now();
}

void CortexM3::service() {
  VirtualClock& clock = board_.clock;
  for (;;) {
    sync_clock();
    if (halt_requested_) {
      halt_requested_ = false;
      throw DebugBreak{{DebugEvent::kHaltRequest}};
    }
    if (!stop_reason_.empty()) {
      if (debugger_attached_) throw DebugBreak{{DebugEvent::kStopped}};
      // A stopped core executes nothing; the board's time goes on.
      const Ticks next = clock.next_event_time();
      if (next == kNever) throw SimulationStop{1, stop_reason_};
      asleep_ticks_ += next - now_;
      now_ = next;
      continue;
    }
    if (sleeping_) {
      int priority = 0;
      const int pending = board_.nvic.highest_pending(priority);
      // A pending exception wakes the core if it could pre-empt with PRIMASK clear.
      const bool wake =
          (pending != 0 && board_.nvic.group_priority(priority) < execution_priority_ignoring_primask()) ||
          (sleep_on_event_ && event_pending());
      if (!wake) {
        const Ticks next = clock.next_event_time();
        if (next == kNever) {
          throw SimulationStop{1,
                               "the core sleeps at PC " + hex_word(arch_.pc) + " with nothing left that could wake it"};
        }
        stats_.sleep_cycles += (next - now_) / period_;
        asleep_ticks_ += next - now_;
        now_ = next;
        continue;
      }
      sleeping_ = false;
      if (sleep_on_event_) consume_event();
    }
    check_pending();
    break;
  }
  deadline_ = clock.next_event_time();
  // With EPSR.T clear the next instruction faults; every PC write that clears it
  // sets the deadline, so the check costs nothing on the way of each instruction.
  if (!arch_.thumb)
    throw Fault{kExceptionUsageFault, kCfsrInvState, 0, false, "execution with EPSR.T = 0 at " + hex_word(arch_.pc)};
  if (board_.nvic.any_pending_enabled()) {
    int priority = 0;
    if (board_.nvic.highest_pending(priority) != 0 && board_.nvic.group_priority(priority) < execution_priority()) {
      deadline_ = 0;  // another one is due at the next boundary (after the handler's first instruction)
    }
  }
}

// The instruction at PC outside an IT block: the common case, code in flash
// already decoded, without a call.
[[gnu::always_inline]] inline Op& CortexM3::fetch_fast() {
  std::uint32_t offset = arch_.pc - kFlashBase;
  if (offset >= kFlashSize) offset = arch_.pc;  // the boot alias at 0
  if (offset < kFlashSize) [[likely]] {
    if (CodePage* page = code_pages_[offset >> kCodePageShift].get()) [[likely]] {
      Op& op = page->ops[(offset >> 1) & (kCodePageSlots - 1)];
      if (op.exec != nullptr) [[likely]] {
        if (fetch_unit_.latency != 0) {
          if ((offset >> kFlashLineShift) != fetch_unit_.current_line) flash_line(offset >> kFlashLineShift);
          // A 32-bit instruction in the last halfword of a line needs the next line too.
          if ((op.flow & flow::kStraddles) != 0) flash_line((offset + 2) >> kFlashLineShift);
        }
        return op;
      }
    }
  }
  return fetch(arch_.pc, false);
}

[[gnu::always_inline]] inline void CortexM3::mark_coverage(const Op& op) {
  std::uint32_t offset = arch_.pc - kFlashBase;
  if (offset >= kFlashSize) offset = arch_.pc;  // the boot alias at 0
  if (offset < kFlashSize) coverage_[offset >> 1] |= next_pc_ == arch_.pc + op.size ? kFellThrough : kJumped;
}

[[gnu::always_inline]] inline void CortexM3::execute(Op& op) {
  arch_.r[15] = arch_.pc + 4;
  next_pc_ = arch_.pc + op.size;
  if (watching_idle_) [[unlikely]]
    idle_->instruction(op, false);
  op.exec(*this, op);
  if (coverage_ != nullptr) [[unlikely]]
    mark_coverage(op);
  now_ += static_cast<Ticks>(op.cycles + extra_cycles_) * period_;
  extra_cycles_ = 0;
  previous_ = op.previous;
  arch_.pc = next_pc_;
  ++stats_.instructions;
}

void CortexM3::step() {
  if (arch_.it != 0) {
    step_in_it_block(fetch(arch_.pc, true));
  } else {
    execute(fetch_fast());
  }
}

void CortexM3::step_in_it_block(Op& op) {
  const std::uint8_t state = arch_.it;
  // After each instruction the block's mask shifts; a mask of x000 ends it.
  const std::uint8_t next = it_advance(state);
  arch_.r[15] = arch_.pc + 4;
  next_pc_ = arch_.pc + op.size;
  it_touched_ = false;
  int cycles = 1;  // an instruction whose condition fails still takes a cycle
  if (watching_idle_) idle_->instruction(op, true);
  if (arch_.condition_passed(state >> 4) || op.opcode == Opcode::kBkpt || op.exec == &breakpoint_hit) {
    op.exec(*this, op);
    cycles = op.cycles + extra_cycles_;
  }
  if (coverage_ != nullptr) mark_coverage(op);
  extra_cycles_ = 0;
  if (!it_touched_) arch_.it = next;
  now_ += static_cast<Ticks>(cycles) * period_;
  previous_ = op.previous;
  arch_.pc = next_pc_;
  ++stats_.instructions;
}

Op& CortexM3::fetch(std::uint32_t pc, bool in_it) {
  const std::uint32_t index = code_index(pc);
  if (index == kNoCode) fetch_fault(pc);
  const bool in_flash = index < kFlashSize;
  if (in_flash && fetch_unit_.latency != 0 && (index >> kFlashLineShift) != fetch_unit_.current_line) {
    flash_line(index >> kFlashLineShift);
  }
  std::unique_ptr<CodePage>& page = (in_it ? it_code_pages_ : code_pages_)[index >> kCodePageShift];
  if (!page) page = std::make_unique<CodePage>();
  Op& op = page->ops[(index >> 1) & (kCodePageSlots - 1)];
  if (op.exec == nullptr) [[unlikely]]
    return decode_at(op, pc, in_it, index);
  if (in_flash && op.size == 4 && fetch_unit_.latency != 0 &&
      ((index + 2) >> kFlashLineShift) != fetch_unit_.current_line) {
    flash_line((index + 2) >> kFlashLineShift);
  }
  return op;
}

Op& CortexM3::decode_at(Op& slot, std::uint32_t pc, bool in_it, std::uint32_t index) {
  std::uint16_t hw1 = 0, hw2 = 0;
  if (!read_memory(pc, &hw1, 2)) fetch_fault(pc);
  if (is_wide(hw1) && !read_memory(pc + 2, &hw2, 2)) fetch_fault(pc + 2);
  slot = decode(hw1, hw2, in_it);
  bind(slot);
  describe_register_use(slot);
  if (!breakpoints_.empty() && is_breakpoint(pc)) slot.exec = &breakpoint_hit;
  const bool in_flash = index < kFlashSize;
  if (in_flash && (index & ((1u << kFlashLineShift) - 1)) == 0) slot.flow |= flow::kLineStart;
  if (in_flash && slot.size == 4 && (index & 6u) == 6u) slot.flow |= flow::kStraddles;
  const std::uint32_t slot_in_page = (index >> 1) & (kCodePageSlots - 1);
  if (slot.opcode == Opcode::kIt || slot_in_page + slot.size / 2u >= kCodePageSlots) slot.flow |= flow::kEndsRun;
  static_assert(2 * sizeof(Op) <= 0xFF, "a slot step fits its byte");
  slot.next_slot_bytes = static_cast<std::uint8_t>(sizeof(Op) * (slot.size / 2u));
  slot.previous = {slot.opcode, slot.timing, slot.rd, 0};
  if (!in_flash) {
    const std::uint32_t sram = index - kFlashSize;
    sram_code_lines_[sram >> kCodeLineShift] = 1;
    sram_code_lines_[std::min(sram + 2, kSramSize - 1) >> kCodeLineShift] = 1;
  }
  if (in_flash && slot.size == 4 && fetch_unit_.latency != 0 &&
      ((index + 2) >> kFlashLineShift) != fetch_unit_.current_line) {
    flash_line((index + 2) >> kFlashLineShift);
  }
  return slot;
}

// The flash interface reads 64-bit lines. With the prefetch buffer on, the
// next line is read while the current one executes; a jump elsewhere waits
// for a fresh read of LATENCY cycles beyond the normal fetch.
void CortexM3::flash_line(std::uint32_t line) { now_ += fetch_unit_.enter_line(line, now_, period_); }

void CortexM3::fetch_fault(std::uint32_t pc) {
  const bool never_execute = (pc >= kPeripheralRegion && pc < kPeripheralRegionEnd) || pc >= kSystemRegion;
  if (never_execute) {
    throw Fault{kExceptionMemManage, kCfsrIaccViol, 0, false,
                "instruction fetch from " + hex_word(pc) + " (execute never)"};
  }
  throw Fault{kExceptionBusFault, kCfsrIBusErr, 0, false,
              "instruction fetch from " + hex_word(pc) + " (no memory there)"};
}

bool CortexM3::event_pending() const {
  return event_register_ || ((board_.scb.scr() & kScrSevOnPend) && board_.nvic.pend_events() != pend_events_seen_);
}

void CortexM3::consume_event() {
  event_register_ = false;
  pend_events_seen_ = board_.nvic.pend_events();
}

void CortexM3::sleep(bool wait_for_event) {
  if (wait_for_event && event_pending()) {
    consume_event();
    return;
  }
  sleeping_ = true;
  sleep_on_event_ = wait_for_event;
  deadline_ = 0;
  idle_->disturbed();
}

}  // namespace qor::sim::m3
