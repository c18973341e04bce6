// Reset, statistics and the registers; the run loop, memory (with the
// core's construction at power-up), exceptions and the debugger's face are
// in files of their own.

#include "sim/cortex_m3/cortex_m3.h"

#include <utility>

#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {

void CortexM3::reset() {
  r_ = {};
  n_ = z_ = c_ = v_ = q_ = false;
  it_ = 0;
  ipsr_ = 0;
  primask_ = faultmask_ = false;
  basepri_ = 0;
  npriv_ = spsel_ = using_psp_ = false;
  exclusive_ = false;
  event_register_ = false;
  sleeping_ = false;
  stop_reason_.clear();
  previous_ = &kNoInstruction;
  current_line_ = 0xFFFF'FFFF;
  std::uint32_t sp = 0, entry = 0;
  read_memory(0, &sp, 4);
  read_memory(4, &entry, 4);
  r_[13] = sp & ~3u;
  other_sp_ = 0;
  r_[14] = 0xFFFF'FFFF;
  thumb_ = (entry & 1u) != 0;
  pc_ = entry & ~1u;
  now_ = board_.clock.now();
  deadline_ = 0;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

void CortexM3::fold_cycles() {
  folded_cycles_ += (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

CoreStats CortexM3::stats() const {
  CoreStats s = stats_;
  s.cycles = folded_cycles_ + (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  return s;
}

void CortexM3::switch_stack(bool use_psp) {
  if (use_psp != using_psp_) std::swap(r_[13], other_sp_);
  using_psp_ = use_psp;
}

void CortexM3::write_pc_branch(std::uint32_t target) {
  next_pc_ = target & ~1u;
  extra_cycles_ += kBranchRefill;
}

void CortexM3::write_pc_interworking(std::uint32_t target) {
  if (ipsr_ != 0 && (target & 0xF000'0000u) == 0xF000'0000u) {
    exception_return(target);
    return;
  }
  thumb_ = (target & 1u) != 0;
  if (!thumb_) deadline_ = 0;
  next_pc_ = target & ~1u;
  extra_cycles_ += kBranchRefill;
}

std::uint32_t CortexM3::apsr() const { return pack_flags(n_, z_, c_, v_, q_); }

void CortexM3::set_apsr(std::uint32_t value) {
  n_ = (value & kApsrN) != 0;
  z_ = (value & kApsrZ) != 0;
  c_ = (value & kApsrC) != 0;
  v_ = (value & kApsrV) != 0;
  q_ = (value & kApsrQ) != 0;
}

std::uint32_t CortexM3::xpsr() const { return apsr() | it_to_xpsr(it_) | (thumb_ ? kXpsrThumb : 0) | ipsr_; }

}  // namespace qor::sim::m3
