// The debugger's face: halting runs and single steps, breakpoints patched
// into the decoded code, watchpoints on the data path, BKPT and its
// semihosting call, and register writes while halted.

#include <algorithm>

#include "sim/cortex_m3/core_text.h"
#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/executor.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {

// Stops travel as DebugBreak exceptions: a breakpoint, watchpoint or BKPT throws one from deep
// inside execution, and debug_run or debug_step catches it, syncs the clock and returns its
// DebugStop. A breakpoint lives in two places that must agree, the breakpoints_ list and the
// decoded slots whose exec points at breakpoint_hit. Watchpoints instead shrink the memory limits
// to zero while any exist. Several of the writes made from outside also zero deadline_, so that a
// deadline worked out from the old state is not kept.
void CortexM3::outside_state_changed() {
  idle_->memory_changed();
  deadline_ = 0;
}

void CortexM3::breakpoint(const Op& op) {
  constexpr std::uint32_t kSemihostingImmediate = 0xAB;
  // Without a semihosting handler, this immediate is treated like any other BKPT.
  if (op.imm == kSemihostingImmediate && semihosting_) {
    // The host sees the board at the core's time (SYS_CLOCK, and the time of an exit).
    sync_clock();
    arch_.r[0] = semihosting_(*this, arch_.r[0], arch_.r[1]);
    return;
  }
  if (debugger_attached_) throw DebugBreak{{DebugEvent::kBreakpointInstruction}};
  halt("BKPT #" + std::to_string(op.imm) + " at PC " + hex_word(arch_.pc) +
       " with no debugger attached; the core halts");
  // Keeps the PC on the BKPT itself; the semihosting path returns earlier and so moves on past it.
  next_pc_ = arch_.pc;
}

DebugStop CortexM3::debug_run(bool single_step, bool step_takes_interrupts) {
  halt_requested_ = false;
  if (single_step) return debug_step(step_takes_interrupts);
  // Resuming on a breakpoint would hit the patched slot again without progress, so one step runs
  // the real instruction first. Anything but a plain step, such as a watchpoint hit, is reported
  // at once.
  if (is_breakpoint(arch_.pc) && stop_reason_.empty()) {
    const DebugStop first = debug_step(false);
    if (first.event != DebugEvent::kStep) return first;
  }
  for (;;) {
    try {
      // Two levels are needed: a fault becomes an exception entry and the loop goes on, while a
      // DebugBreak thrown during that entry still reaches the outer handler.
      try {
        run_slice();
      } catch (const Fault& fault) {
        take_fault(fault);
      }
    } catch (const DebugBreak& stop) {
      // The board stands at the core's time while the debugger looks at it.
      sync_clock();
      return stop.stop;
    }
  }
}

DebugStop CortexM3::debug_step(bool take_interrupts) {
  Op* patched = nullptr;
  try {
    try {
      sync_clock();
      if (!stop_reason_.empty()) return {DebugEvent::kStopped};
      if (sleeping_) {
        // A step over WFI or WFE waits for what wakes the core.
        deadline_ = 0;
        service();
        // A core that woke with interrupts held off falls through and executes its next
        // instruction in this same step.
        if (take_interrupts || sleeping_) return {DebugEvent::kStep};
      } else if (take_interrupts) {
        const std::uint32_t before = arch_.pc;
        check_pending();
        if (arch_.pc != before) return {DebugEvent::kStep};  // stopped at the handler's first instruction
      }
      // At a breakpoint the real instruction runs once.
      patched = is_breakpoint(arch_.pc) ? slot_at(arch_.pc, arch_.it != 0) : nullptr;
      if (patched != nullptr) bind(*patched);
      step();
    } catch (const Fault& fault) {
      take_fault(fault);  // the exception entry is this step's effect
    }
  } catch (const DebugBreak& stop) {
    // The patch must go back on every way out after bind, or the breakpoint would be lost after
    // one step.
    if (patched != nullptr) patched->exec = &breakpoint_hit;
    sync_clock();
    return stop.stop;
  }
  if (patched != nullptr) patched->exec = &breakpoint_hit;
  sync_clock();
  return {DebugEvent::kStep};
}

Op* CortexM3::slot_at(std::uint32_t address, bool in_it) {
  const std::uint32_t index = code_index(address);
  if (index == kNoCode) return nullptr;
  Op* op = code_slot(index, in_it);
  // A null exec marks a slot not decoded yet, which callers treat like an address outside code.
  return op != nullptr && op->exec != nullptr ? op : nullptr;
}

bool CortexM3::is_breakpoint(std::uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u) != breakpoints_.end();
}

void CortexM3::breakpoint_hit(CortexM3&, const Op&) { throw DebugBreak{{DebugEvent::kBreakpoint}}; }

void CortexM3::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (is_breakpoint(address)) return;
  breakpoints_.push_back(address);
  // The slots are patched when next decoded.
  for (const bool in_it : {false, true}) {
    if (Op* op = slot_at(address, in_it)) op->exec = nullptr;
  }
}

void CortexM3::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  const auto at = std::find(breakpoints_.begin(), breakpoints_.end(), address);
  if (at == breakpoints_.end()) return;
  breakpoints_.erase(at);
  for (const bool in_it : {false, true}) {
    if (Op* op = slot_at(address, in_it)) bind(*op);
  }
}

void CortexM3::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  // Length 0 is stored as 1, and remove_watchpoint maps it the same way so the pair matches.
  // Duplicates are kept, and each removal erases one.
  watchpoints_.push_back(Watchpoint{address, length == 0 ? 1 : length, kind});
  update_fast_limits();
}

void CortexM3::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  const auto at = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == (length == 0 ? 1 : length) && w.kind == kind;
  });
  if (at != watchpoints_.end()) watchpoints_.erase(at);
  update_fast_limits();
}

void CortexM3::update_fast_limits() {
  watching_access_ = !watchpoints_.empty();
  // No offset is below a limit of 0, so no access passes the fast check. Writes stay limited after
  // the last watchpoint goes if slow_stores_ is set.
  sram_read_limit_ = watching_access_ ? 0 : kSramSize;
  flash_read_limit_ = watching_access_ ? 0 : kFlashSize;
  sram_write_limit_ = watching_access_ || slow_stores_ ? 0 : kSramSize;
}

void CortexM3::check_watch(std::uint32_t address, unsigned size, bool is_write) {
  const auto wanted = static_cast<std::uint8_t>(is_write ? WatchKind::kWrite : WatchKind::kRead);
  for (const Watchpoint& w : watchpoints_) {
    // Both ranges are half-open. A word access at 0x20000000 hits a one-byte watch at 0x20000002,
    // since 0x20000000 < 0x20000003 and 0x20000002 < 0x20000004. The first match in the list is
    // reported.
    if ((static_cast<std::uint8_t>(w.kind) & wanted) && address < w.address + w.length && w.address < address + size) {
      throw DebugBreak{{DebugEvent::kWatchpoint, w.address, w.kind}};
    }
  }
}

void CortexM3::set_reg(int n, std::uint32_t value) {
  if (n == 15) {
    arch_.pc = value & ~1u;
  } else if (n == 13) {
    // The stack pointer stays word-aligned: 0x20000FFF is stored as 0x20000FFC.
    arch_.r[13] = value & ~3u;
  } else {
    arch_.r[static_cast<std::size_t>(n)] = value;
  }
  deadline_ = 0;
}

void CortexM3::set_xpsr(std::uint32_t value) {
  arch_.set_apsr(value);
  arch_.it = it_from_xpsr(value);
  arch_.thumb = (value & kXpsrThumb) != 0;
  deadline_ = 0;
}

// R13 holds the stack pointer in use and other_sp the banked one, so using_psp decides which of
// them is the MSP.
void CortexM3::set_msp(std::uint32_t value) { (arch_.using_psp ? arch_.other_sp : arch_.r[13]) = value & ~3u; }

void CortexM3::set_psp(std::uint32_t value) { (arch_.using_psp ? arch_.r[13] : arch_.other_sp) = value & ~3u; }

void CortexM3::set_control(std::uint32_t value) {
  arch_.npriv = (value & 1u) != 0;
  arch_.spsel = (value & 2u) != 0;
  // Inside an exception handler only the spsel field changes; the stacks are switched here in
  // thread mode alone, where ipsr is 0.
  if (arch_.ipsr == 0) arch_.switch_stack(arch_.spsel);
}

}  // namespace qor::sim::m3
