// The exception model: execution priority, entry with stacking, tail-chains
// and returns, synchronous faults with their escalation, lockup, and the
// diagnostic lines a fault leaves in the log.

#include <algorithm>

#include "sim/cortex_m3/core_text.h"
#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/disassembler.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {
namespace {

// Bit 9 of the stacked xPSR, which is unused in the live register, remembers that a padding word
// was left above the frame.
constexpr std::uint32_t kXpsrRealigned = 1u << 9;
constexpr std::uint32_t kFrameWords = 8;
// The low digit of EXC_RETURN names the context to go back to: 1 is Handler mode, 9 is Thread mode
// on the main stack, and D is Thread mode on the process stack.
constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;
// Exception entry to the first handler instruction, return to the interrupted
// code, and a tail-chain, in cycles with zero wait states.
constexpr int kEntryCycles = 12;
constexpr int kReturnCycles = 10;
constexpr int kTailChainCycles = 6;

}  // namespace

// A smaller number is a stronger priority, so each mask can only lower the result through
// std::min. A BASEPRI of zero means no masking, not priority 0, and must be left out.
int CortexM3::execution_priority_ignoring_primask() const {
  int priority = board_.nvic.active_group_priority();
  if (arch_.basepri != 0) priority = std::min(priority, board_.nvic.group_priority(arch_.basepri));
  if (arch_.faultmask) priority = std::min(priority, -1);
  return priority;
}

// PRIMASK brings the priority to 0, which still lets HardFault at -1 and NMI at -2 in.
int CortexM3::execution_priority() const {
  int priority = execution_priority_ignoring_primask();
  if (arch_.primask) priority = std::min(priority, 0);
  return priority;
}

// Takes the strongest pending exception if it is strictly stronger than what runs now; an equal
// priority waits. arch_.pc becomes the return address, so it must already name the next
// instruction to run.
void CortexM3::check_pending() {
  if (!board_.nvic.any_pending_enabled()) return;
  int priority = 0;
  const int exception = board_.nvic.highest_pending(priority);
  if (exception == 0 || board_.nvic.group_priority(priority) >= execution_priority()) return;
  now_ += static_cast<Ticks>(kEntryCycles) * period_;
  enter_exception(exception, arch_.pc);
}

// Saves eight words below the stack pointer, with an optional padding word that keeps the frame
// 8-byte aligned. With alignment on, SP 0x20001004 gives 0x20001004 - 32 - 4 = 0x20000FE0, and the
// stacked xPSR has bit 9 set. r13 moves after the last write, so a fault on the way leaves it
// unchanged.
void CortexM3::push_frame(std::uint32_t return_address) {
  const std::uint32_t sp = arch_.r[13];
  const bool realign = (board_.scb.ccr() & kCcrStackAlign) && (sp & 4u);
  const std::uint32_t frame = (sp - kFrameWords * 4 - (realign ? 4 : 0)) & ~3u;
  const std::uint32_t words[kFrameWords] = {
      arch_.r[0],  arch_.r[1],  arch_.r[2],     arch_.r[3],
      arch_.r[12], arch_.r[14], return_address, xpsr() | (realign ? kXpsrRealigned : 0)};
  const bool watched = watching_access_;
  watching_access_ = false;  // a debugger's watchpoints see the program's accesses, not the stacking
  try {
    for (std::uint32_t i = 0; i < kFrameWords; ++i) write(frame + 4 * i, words[i], 4, true);
  } catch (...) {
    watching_access_ = watched;
    throw;
  }
  watching_access_ = watched;
  arch_.r[13] = frame;
}

// Picks the exception that a fault is really taken as, or 0 for lockup. It also records the
// escalation in the HardFault status, so it should be called once per fault.
int CortexM3::fault_target(int exception) {
  const int now = execution_priority();
  if (exception != kExceptionHardFault && board_.nvic.fault_enabled(exception) &&
      board_.nvic.group_priority(board_.nvic.priority_of(exception)) < now) {
    return exception;
  }
  // A configurable fault that is disabled or cannot pre-empt escalates; at
  // priority -1 or -2 nothing can be taken and the core locks up.
  if (now <= -1) return 0;
  // FORCED marks an escalated fault; one that was a HardFault from the start does not get it.
  if (exception != kExceptionHardFault) board_.scb.record_hard_fault(kHfsrForced);
  return kExceptionHardFault;
}

// EXC_RETURN is worked out first, while IPSR and the stack selection still describe the
// interrupted code. LR is replaced after the push, because the frame must hold the old LR, and the
// handler is entered last, because that switches to the main stack.
void CortexM3::enter_exception(int exception, std::uint32_t return_address) {
  const std::uint32_t exc_return =
      arch_.ipsr != 0 ? kExcReturnHandler : (arch_.using_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  try {
    push_frame(return_address);
  } catch (const Fault& fault) {
    // A failed stacking leaves the exception pending and takes a BusFault
    // (STKERR) on the partial frame instead.
    board_.nvic.set_pending(exception, true);
    board_.scb.record_fault(kCfsrStkErr);
    ++stats_.bus_faults;
    const Fault stacking{kExceptionBusFault, kCfsrStkErr, 0, false,
                         "stacking for " + exception_name(exception) + ": " + fault.detail};
    const int target = fault_target(kExceptionBusFault);
    if (target == 0) {
      lockup("a fault while stacking at priority " + std::to_string(execution_priority()));
      return;
    }
    if (target == kExceptionHardFault) ++stats_.hard_faults;
    report_fault(stacking, target, arch_.pc);
    arch_.r[14] = exc_return;
    enter_handler(target);
    return;
  }
  arch_.r[14] = exc_return;
  enter_handler(exception);
}

// Loads the handler address from the vector table and sets the core up to run it, without stacking
// anything; callers have already dealt with the frame and LR. The entry for SVCall, number 11, is
// at VTOR + 44.
void CortexM3::enter_handler(int exception) {
  std::uint32_t vector = 0;
  const std::uint32_t vector_address = board_.scb.vtor() + 4u * static_cast<std::uint32_t>(exception);
  if (!read_memory(vector_address, &vector, 4)) {
    board_.scb.record_hard_fault(kHfsrVectTbl);
    // An unreadable vector is replaced by that of HardFault, unless HardFault is what was being
    // entered or the priority already shuts it out.
    if (exception == kExceptionHardFault || execution_priority() <= -1 ||
        !read_memory(board_.scb.vtor() + 4u * kExceptionHardFault, &vector, 4)) {
      lockup("the vector of " + exception_name(exception) + " at " + hex_word(vector_address) + " cannot be read");
      return;
    }
    exception = kExceptionHardFault;
  }
  // The vector fetch waits for the flash array as any data read does. The first subtraction wraps
  // for addresses below the flash base, so one comparison covers both ends; the second test covers
  // the alias at 0.
  if (vector_address - kFlashBase < kFlashSize || vector_address < kFlashSize) {
    now_ += static_cast<Ticks>(fetch_unit_.latency) * period_;
  }
  board_.nvic.activate(exception);
  arch_.ipsr = static_cast<std::uint32_t>(exception);
  arch_.switch_stack(false);
  arch_.spsel = false;
  // The handler starts outside any IT block; the interrupted block's state is in the stacked xPSR
  // and comes back from there.
  arch_.it = 0;
  it_touched_ = true;
  arch_.thumb = (vector & 1u) != 0;
  arch_.pc = next_pc_ = vector & ~1u;
  if (!arch_.thumb) deadline_ = 0;
  // Dropping the monitor makes a store-exclusive fail if an exception came between it and its
  // load, so the program's retry loop runs again.
  exclusive_ = false;
  // Exception entry counts as an event, so a later WFE does not sleep through it.
  event_register_ = true;
  previous_ = Previous{};
  idle_->disturbed();
  deadline_ = 0;
}

void CortexM3::invalid_return(std::uint32_t exc_return, const std::string& why) {
  // The returning exception is deactivated and a UsageFault (INVPC) entered
  // on the frame still on the stack, with LR holding the refused value.
  const int returning = static_cast<int>(arch_.ipsr);
  // Deactivated before fault_target is asked, since the priority of the returning exception would
  // otherwise hold the UsageFault back. The test is needed because one reason for refusal is that
  // it was not active.
  if (board_.nvic.is_active(returning)) board_.nvic.deactivate(returning);
  const Fault fault{kExceptionUsageFault, kCfsrInvPc, 0, false,
                    "exception return with " + hex_word(exc_return) + ": " + why};
  board_.scb.record_fault(kCfsrInvPc);
  ++stats_.usage_faults;
  const int target = fault_target(kExceptionUsageFault);
  if (target == 0) {
    lockup("UsageFault (INVPC) at priority " + std::to_string(execution_priority()) + ": " + fault.detail);
    return;
  }
  if (target == kExceptionHardFault) ++stats_.hard_faults;
  report_fault(fault, target, arch_.pc);
  arch_.r[14] = exc_return;
  extra_cycles_ += kTailChainCycles;
  enter_handler(target);
}

// Checks the return value against the active exceptions, deactivates the current one, then either
// tail-chains into a pending exception or unstacks the frame. The checks come before any change,
// so invalid_return still sees the state of the returning handler.
void CortexM3::exception_return(std::uint32_t exc_return) {
  const unsigned kind = exc_return & 0xFu;
  const int returning = static_cast<int>(arch_.ipsr);
  if ((exc_return & 0x0FFF'FFF0u) != 0x0FFF'FFF0u || (kind != 1 && kind != 9 && kind != 0xD)) {
    invalid_return(exc_return, "not a valid EXC_RETURN");
    return;
  }
  if (!board_.nvic.is_active(returning)) {
    invalid_return(exc_return, exception_name(returning) + " is not active");
    return;
  }
  const bool to_thread = kind != 1;
  // Counts the exceptions besides the returning one: Thread mode normally needs none left, while
  // Handler mode needs at least one.
  const int others = board_.nvic.active_count() - 1;
  if (to_thread && others > 0 && !(board_.scb.ccr() & kCcrNonBaseThreadEnable)) {
    invalid_return(exc_return, "return to Thread mode with other exceptions active");
    return;
  }
  if (!to_thread && others == 0) {
    invalid_return(exc_return, "return to Handler mode with no other exception active");
    return;
  }

  // Must precede the tail-chain test, so that execution_priority describes the context being
  // returned to. FAULTMASK is cleared for the same reason, except on return from NMI.
  board_.nvic.deactivate(returning);
  if (returning != kExceptionNmi) arch_.faultmask = false;
  exclusive_ = false;
  event_register_ = true;
  idle_->disturbed();
  deadline_ = 0;

  // Tail-chain: an exception that pre-empts the context being returned to is
  // entered at once, on the frame already stacked. Its cycles include the
  // fetch of the new handler: no branch refill on top.
  if (board_.nvic.any_pending_enabled()) {
    int priority = 0;
    const int pending = board_.nvic.highest_pending(priority);
    if (pending != 0 && board_.nvic.group_priority(priority) < execution_priority()) {
      extra_cycles_ += kTailChainCycles;
      // The next handler gets the same EXC_RETURN, so it later unstacks the frame that this return
      // left alone.
      arch_.r[14] = exc_return;
      enter_handler(pending);
      return;
    }
  }

  extra_cycles_ += kBranchRefill;
  const bool psp = kind == 0xD;
  // The frame is on the stack EXC_RETURN names; switch to it before unstacking.
  arch_.ipsr = to_thread ? 0 : arch_.ipsr;
  arch_.switch_stack(psp);
  arch_.spsel = psp;
  const std::uint32_t frame = arch_.r[13];
  std::uint32_t words[kFrameWords];
  const bool watched = watching_access_;
  watching_access_ = false;
  try {
    // All eight words go to a local array first, so a bus fault halfway leaves the registers
    // without a partly restored set.
    for (std::uint32_t i = 0; i < kFrameWords; ++i) words[i] = read(frame + 4 * i, 4, true);
  } catch (const Fault& fault) {
    watching_access_ = watched;
    throw Fault{kExceptionBusFault, kCfsrUnstkErr, 0, false, "unstacking: " + fault.detail};
  }
  watching_access_ = watched;
  arch_.r[0] = words[0];
  arch_.r[1] = words[1];
  arch_.r[2] = words[2];
  arch_.r[3] = words[3];
  arch_.r[12] = words[4];
  arch_.r[14] = words[5];
  const std::uint32_t stacked_psr = words[7];
  arch_.set_apsr(stacked_psr);
  arch_.it = it_from_xpsr(stacked_psr);
  it_touched_ = true;
  arch_.thumb = (stacked_psr & kXpsrThumb) != 0;
  if (!arch_.thumb) deadline_ = 0;
  arch_.ipsr = to_thread ? 0 : (stacked_psr & 0x1FFu);
  // Undoes the padding of push_frame: a frame at 0x20000FE0 with bit 9 set gives 0x20000FE0 + 32 +
  // 4 = 0x20001004 again.
  const bool realigned = (stacked_psr & kXpsrRealigned) && (board_.scb.ccr() & kCcrStackAlign);
  arch_.r[13] = frame + kFrameWords * 4 + (realigned ? 4 : 0);
  // Goes to next_pc_, as the instruction that caused the return is still being executed at
  // arch_.pc.
  next_pc_ = words[6] & ~1u;
  extra_cycles_ += kReturnCycles;
  // Sleep-on-exit applies to returns to Thread mode, and sleeps as WFI does, not waiting for an
  // event.
  if (to_thread && (board_.scb.scr() & kScrSleepOnExit)) {
    sleeping_ = true;
    sleep_on_event_ = false;
  }
}

// Records the fault's status, counts it, finds what it is taken as and enters that. The PC and the
// instruction text are captured first, because entry overwrites both the PC and the IT state they
// depend on.
void CortexM3::take_fault(const Fault& fault) {
  const std::uint32_t faulting_pc = arch_.pc;
  const std::string instruction = instruction_text(faulting_pc);
  extra_cycles_ = 0;  // the faulting instruction does not complete
  board_.scb.record_fault(fault.exception == kExceptionHardFault ? 0 : fault.status);
  if (fault.exception == kExceptionHardFault) board_.scb.record_hard_fault(fault.status);
  if (fault.address_valid) board_.scb.record_bus_fault_address(fault.address);
  switch (fault.exception) {
    case kExceptionBusFault:
      ++stats_.bus_faults;
      break;
    case kExceptionUsageFault:
      ++stats_.usage_faults;
      break;
    case kExceptionMemManage:
      ++stats_.mem_manage_faults;
      break;
    default:
      break;
  }
  const int target = fault_target(fault.exception);
  if (target == 0) {
    report_fault(fault, 0, faulting_pc, instruction);
    lockup(exception_name(fault.exception) + " (" + fault_status_text(fault) + ") at priority " +
           std::to_string(execution_priority()) + ": " + fault.detail);
    return;
  }
  if (target == kExceptionHardFault) ++stats_.hard_faults;
  now_ += static_cast<Ticks>(kEntryCycles) * period_;
  // The return address is the faulting instruction itself, so a handler that returns without
  // changing the frame runs it again.
  enter_exception(target, faulting_pc);
  // Reported after entry, when r13 points at the new frame that the line prints. If entry ended in
  // lockup, stop_reason_ is set and there is no such frame to show.
  if (stop_reason_.empty()) report_fault(fault, target, faulting_pc, instruction);
}

// Unlike take_fault, this returns to the address given by the caller, which for SVC is the
// instruction after it.
void CortexM3::raise_synchronous(int exception, std::uint32_t return_address) {
  // SVC and the like: taken at once if they can pre-empt, else a HardFault.
  int target = exception;
  if (board_.nvic.group_priority(board_.nvic.priority_of(exception)) >= execution_priority()) {
    if (execution_priority() <= -1) {
      lockup(exception_name(exception) + " at priority " + std::to_string(execution_priority()));
      return;
    }
    target = kExceptionHardFault;
    board_.scb.record_hard_fault(kHfsrForced);
    ++stats_.hard_faults;
    report_fault(Fault{kExceptionHardFault, kHfsrForced, 0, false, exception_name(exception) + " that cannot pre-empt"},
                 target, arch_.pc, instruction_text(arch_.pc));
  }
  extra_cycles_ += kEntryCycles - 1;
  enter_exception(target, return_address);
}

// A taken_as of 0 means the core locks up, and then no frame is printed.
void CortexM3::report_fault(const Fault& fault, int taken_as, std::uint32_t pc, const std::string& instruction) {
  std::string line = exception_name(fault.exception) + " (" + fault_status_text(fault) + ") at PC " + hex_word(pc) +
                     instruction + ": " + fault.detail;
  if (taken_as != 0 && taken_as != fault.exception) line += "; taken as " + exception_name(taken_as);
  if (taken_as != 0) line += "; frame " + frame_text(arch_.r[13]);
  board_.log.warn("core", line);
}

std::string CortexM3::instruction_text(std::uint32_t pc) const {
  std::uint16_t hw1 = 0, hw2 = 0;
  // The second halfword is read just for a wide instruction, so a narrow one at the very end of
  // memory still prints. An unreadable PC gives an empty text, and the report goes on without it.
  if (!read_memory(pc, &hw1, 2) || (is_wide(hw1) && !read_memory(pc + 2, &hw2, 2))) return "";
  const std::uint8_t condition = arch_.it != 0 ? static_cast<std::uint8_t>(arch_.it >> 4) : kOutsideItBlock;
  return " (" + disassemble(decode(hw1, hw2, arch_.it != 0), pc, condition) + ")";
}

// A word that cannot be read shows as "?", so a bad stack pointer does not stop the report.
std::string CortexM3::frame_text(std::uint32_t frame) const {
  static constexpr const char* kNames[kFrameWords] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  std::string text;
  for (std::uint32_t i = 0; i < kFrameWords; ++i) {
    std::uint32_t word = 0;
    const bool readable = read_memory(frame + 4 * i, &word, 4);
    if (i != 0) text += ' ';
    text += kNames[i];
    text += '=';
    text += readable ? hex_word(word) : "?";
  }
  return text;
}

void CortexM3::lockup(const std::string& reason) {
  ++stats_.lockups;
  halt("core locked up: " + reason);
}

void CortexM3::halt(const std::string& reason) {
  // Set before the listener is called and before control returns, since take_fault tests it to
  // learn that entry failed.
  stop_reason_ = reason;
  board_.log.warn("core", reason);
  deadline_ = 0;
  if (stop_listener_) stop_listener_(reason);
}

void CortexM3::supervisor_call(const Op&) {
  // The IT state moves past the SVC before stacking; otherwise the instruction after it would
  // resume with the condition that belonged to the SVC.
  if (arch_.it != 0) arch_.it = it_advance(arch_.it);
  raise_synchronous(kExceptionSvCall, next_pc_);
}

}  // namespace qor::sim::m3
