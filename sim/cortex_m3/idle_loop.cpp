#include "sim/cortex_m3/idle_loop.h"

#include <cstdio>
#include <string>

#include "sim/core/stop.h"

namespace qor::sim::m3 {

CortexM3::IdleLoop::Snapshot CortexM3::IdleLoop::capture() const {
  Snapshot s;
  for (std::size_t i = 0; i < s.registers.size(); ++i) s.registers[i] = core_.r_[i];
  s.apsr = core_.apsr();
  s.line = core_.current_line_;
  s.line_lead = core_.next_line_ready_ > core_.now_ ? core_.next_line_ready_ - core_.now_ : 0;
  s.previous_timing = core_.previous_timing_;
  s.previous_destination = core_.previous_destination_;
  return s;
}

void CortexM3::IdleLoop::backward_branch(const Op& op, std::uint32_t branch_pc) {
  if (!core_.idle_skip_) return;
  if (watching_) {
    if (branch_pc == branch_) {
      end_pass(op);
      return;
    }
    if (core_.stats_.instructions - pass_start_instructions_ < kInnerLoopTolerance) return;
    stop();
  }
  if (op.loop_backoff != 0) {
    --op.loop_backoff;
    return;
  }
  start(branch_pc);
}

void CortexM3::IdleLoop::start(std::uint32_t branch_pc) {
  watching_ = true;
  core_.slow_stores_ = true;
  branch_ = branch_pc;
  changing_passes_ = 0;
  reference_ = capture();
  begin_pass();
}

void CortexM3::IdleLoop::begin_pass() {
  dirty_ = false;
  headroom_ = kNever;
  pass_start_instructions_ = core_.stats_.instructions;
  pass_start_time_ = core_.now_;
  pass_start_events_ = core_.board_.clock.events_run();
}

void CortexM3::IdleLoop::stop() {
  watching_ = false;
  core_.slow_stores_ = false;
}

void CortexM3::IdleLoop::end_pass(const Op& op) {
  const std::uint64_t instructions = core_.stats_.instructions - pass_start_instructions_;
  const Ticks ticks = core_.now_ - pass_start_time_;
  const bool clean =
      !dirty_ && core_.board_.clock.events_run() == pass_start_events_ && instructions <= kMaxPassInstructions;
  if (!clean) {
    op.loop_backoff = kBackoffPasses;
    stop();
    return;
  }
  const Snapshot state = capture();
  if (state == reference_) {
    changing_passes_ = 0;
    skip(ticks, instructions);
  } else if (++changing_passes_ > kChangingPassesAllowed) {
    op.loop_backoff = kBackoffPasses;
    stop();
    return;
  }
  reference_ = state;
  begin_pass();
}

void CortexM3::IdleLoop::skip(Ticks pass_ticks, std::uint64_t pass_instructions) {
  const Ticks start = core_.now_;
  const Ticks event = core_.board_.clock.next_event_time();
  if (event == kNever && headroom_ == kNever) {
    core_.sync_clock();
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", core_.pc_);
    throw SimulationStop{1, std::string("the core spins in a loop at PC ") + pc + " that nothing left can end"};
  }
  if (event <= start) return;
  // Whole passes that end strictly before the next event and whose reads all
  // happen while the values read in this pass still hold.
  const std::uint64_t by_event = event == kNever ? UINT64_MAX : (event - start - 1) / pass_ticks;
  const std::uint64_t by_reads = headroom_ == kNever ? UINT64_MAX : (headroom_ - 1) / pass_ticks;
  const std::uint64_t passes = by_event < by_reads ? by_event : by_reads;
  if (passes == 0) return;
  const Ticks skipped = passes * pass_ticks;
  core_.now_ += skipped;
  // The prefetch buffer's state moves with the passes it would have seen.
  if (core_.next_line_ready_ > start) core_.next_line_ready_ += skipped;
  core_.stats_.instructions += passes * pass_instructions;
  core_.stats_.skipped_instructions += passes * pass_instructions;
  core_.stats_.cycles += skipped / core_.period_;
  core_.stats_.skipped_cycles += skipped / core_.period_;
  core_.stats_.skipped_passes += passes;
}

}  // namespace qor::sim::m3
