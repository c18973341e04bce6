// Reset, statistics and PC writes; the run loop, memory (with the
// core's construction at power-up), exceptions and the debugger's face are
// in files of their own.

#include "sim/cortex_m3/cortex_m3.h"

#include <algorithm>

#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {

void CortexM3::reset() {
  arch_ = ArchState{};
  exclusive_ = false;
  event_register_ = false;
  sleeping_ = false;
  stop_reason_.clear();
  previous_ = Previous{};
  fetch_unit_.forget_line();
  std::uint32_t sp = 0, entry = 0;
  read_memory(0, &sp, 4);
  read_memory(4, &entry, 4);
  arch_.r[13] = sp & ~3u;
  arch_.r[14] = 0xFFFF'FFFF;
  // Bit 0 of the reset vector sets T and is cleared from the PC: 0x08000145 starts at 0x08000144
  // in Thumb state.
  arch_.thumb = (entry & 1u) != 0;
  arch_.pc = entry & ~1u;
  now_ = board_.clock.now();
  deadline_ = 0;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

void CortexM3::fold_cycles() {
  // Time asleep since the mark is left out: 800 ticks passed, 300 of them asleep, at period 10 add
  // 50 cycles.
  folded_cycles_ += (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

void CortexM3::state_restored() {
  for (auto& page : code_pages_) page.reset();
  for (auto& page : it_code_pages_) page.reset();
  // These flags mark lines holding decoded code, so they go with the pages.
  std::fill(sram_code_lines_.begin(), sram_code_lines_.end(), std::uint8_t{0});
  idle_->disturbed();
  deadline_ = 0;
}

CoreStats CortexM3::stats() const {
  CoreStats s = stats_;
  // Same sum as fold_cycles(), but the marks stay put, so reading statistics changes nothing.
  s.cycles = folded_cycles_ + (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  return s;
}

void CortexM3::write_pc_interworking(std::uint32_t target) {
  // Only a handler (nonzero IPSR) can return this way; in Thread mode 0xFFFFFFF9 is an ordinary
  // branch target.
  if (arch_.ipsr != 0 && (target & 0xF000'0000u) == 0xF000'0000u) {
    exception_return(target);
    return;
  }
  arch_.thumb = (target & 1u) != 0;
  if (!arch_.thumb) deadline_ = 0;
  next_pc_ = target & ~1u;
  extra_cycles_ += kBranchRefill;
}

}  // namespace qor::sim::m3
