/*
 * Watches a backward-branching loop for passes that repeat themselves and moves simulated time
 * over the repeats instead of executing them. describe_register_use fills in what an instruction
 * reads and writes. backward_branch starts a watch or closes a pass; within a pass, bus_read
 * narrows how long the values read will hold, and follow_ramp traces a steadily changing counter
 * from its load to the closing compare. end_pass compares the state with that of the previous
 * pass, then backs off, or calls skip_ramp or skip, which book their result through add_skipped.
 * begin_pass must come last, so that skipped time and instructions are not charged to the next
 * pass.
 */
#include "sim/cortex_m3/idle_loop.h"

#include <algorithm>
#include <string>

#include "sim/core/stop.h"
#include "sim/cortex_m3/core_text.h"

namespace qor::sim::m3 {
namespace {

// A register number from kPc up yields an empty mask, so the program counter does not show up in
// reads or writes built with it.
std::uint16_t bit(std::uint8_t r) { return r < kPc ? static_cast<std::uint16_t>(1u << r) : 0; }

}  // namespace

// Conservative where it cannot be exact: a possible write is no write, a
// possible read is a read.
void describe_register_use(Op& op) {
  op.reads = op.writes = 0;
  op.reads_flags = op.writes_flags = false;
  auto read = [&op](std::uint8_t r) { op.reads |= bit(r); };
  auto write = [&op](std::uint8_t r) { op.writes |= bit(r); };
  switch (opcode_info(op.opcode).uses) {
    case RegisterUse::kLogical:
      read(op.rn);
      if (!op.with_imm) read(op.rm);
      write(op.rd);
      // C passes through unless the shifter produces it: the flags are read.
      op.reads_flags = op.setflags || (!op.with_imm && op.shift == Shift::kRrx);
      break;
    case RegisterUse::kArithmetic:
    case RegisterUse::kArithmeticWithCarry:
      read(op.rn);
      if (!op.with_imm) read(op.rm);
      write(op.rd);
      op.reads_flags =
          opcode_info(op.opcode).uses == RegisterUse::kArithmeticWithCarry || (!op.with_imm && op.shift == Shift::kRrx);
      // This is the one place that claims an overwrite of the flags. Flag-setting logical, shift
      // and multiply forms may leave some flags as they were, so they report a read instead, and
      // follow_ramp has to test setflags as well.
      op.writes_flags = op.setflags;
      break;
    case RegisterUse::kRegisterShift:
      read(op.rn);
      read(op.rm);
      write(op.rd);
      // A register shift by zero leaves C unchanged, so the old flags can survive the instruction.
      op.reads_flags = op.setflags;
      break;
    case RegisterUse::kWritesRd:
      write(op.rd);
      break;
    case RegisterUse::kMultiply:
      read(op.rn);
      read(op.rm);
      write(op.rd);
      // A flag-setting multiply updates N and Z but keeps V, so the earlier flags remain an input.
      op.reads_flags = op.setflags;
      break;
    case RegisterUse::kMultiplyAccumulate:
      read(op.rn);
      read(op.rm);
      read(op.ra);
      write(op.rd);
      break;
    case RegisterUse::kLongMultiply:
      read(op.rn);
      read(op.rm);
      write(op.rd);
      write(op.ra);
      break;
    case RegisterUse::kLongAccumulate:
      read(op.rn);
      read(op.rm);
      read(op.rd);
      read(op.ra);
      write(op.rd);
      write(op.ra);
      break;
    case RegisterUse::kUpdatesRd:
      // Part of the old Rd may survive in the result, so it counts as an input too.
      read(op.rd);
      read(op.rn);
      write(op.rd);
      break;
    case RegisterUse::kSaturate:
      read(op.rm);
      write(op.rd);
      op.reads_flags = true;  // Q is sticky
      break;
    case RegisterUse::kBitFieldExtract:
      read(op.rn);
      write(op.rd);
      break;
    case RegisterUse::kUnary:
      read(op.rm);
      write(op.rd);
      break;
    case RegisterUse::kLoad:
      read(op.rn);
      if (!op.with_imm) read(op.rm);
      write(op.rd);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kStore:
      read(op.rd);
      read(op.rn);
      if (!op.with_imm) read(op.rm);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kLoadDual:
      read(op.rn);
      write(op.rd);
      write(op.ra);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kStoreDual:
      read(op.rn);
      read(op.rd);
      read(op.ra);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kLoadMultiple:
      read(op.rn);
      // The mask drops bit 15: a list of 0x8010 gives 0x0010, which is r4 alone.
      op.writes = static_cast<std::uint16_t>(op.registers & 0x7FFFu);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kStoreMultiple:
      read(op.rn);
      op.reads |= static_cast<std::uint16_t>(op.registers & 0x7FFFu);
      if (op.wback) write(op.rn);
      break;
    case RegisterUse::kBranch:
      op.reads_flags = op.cond != kAlways;
      break;
    case RegisterUse::kBranchLink:
      write(14);
      break;
    case RegisterUse::kBranchExchange:
      read(op.rm);
      break;
    case RegisterUse::kBranchLinkExchange:
      read(op.rm);
      write(14);
      break;
    case RegisterUse::kCompareBranch:
      read(op.rn);
      break;
    case RegisterUse::kTableBranch:
      read(op.rn);
      read(op.rm);
      break;
    case RegisterUse::kPreload:
      read(op.rn);
      if (!op.with_imm) read(op.rm);
      break;
    case RegisterUse::kNone:
      break;  // IT's condition is read by the instructions of its block
    case RegisterUse::kDisturbs:
      // Everything else either touches no register or disturbs the watch.
      op.reads = 0x7FFF;
      op.reads_flags = true;
      break;
  }
}

// Registers outside live_in_ may differ without spoiling the match. Each turn takes the lowest set
// bit and clears it: a mask of 0x12 compares r1, then r4.
bool CortexM3::IdleLoop::same_live_state(const Snapshot& a, const Snapshot& b) const {
  for (std::uint32_t live = live_in_; live != 0; live &= live - 1) {
    const int r = __builtin_ctz(live);
    if (a.registers[static_cast<std::size_t>(r)] != b.registers[static_cast<std::size_t>(r)]) return false;
  }
  // Q is read by no instruction but MRS, which disturbs the watch; N, Z, C, V as the pass reads them.
  if (flags_live_ && a.apsr != b.apsr) return false;
  // The fetch state and the previous instruction must match too, because a pass entered with a
  // different prefetch lead could take a different time.
  return a.line == b.line && a.line_lead == b.line_lead && a.previous == b.previous;
}

CortexM3::IdleLoop::Snapshot CortexM3::IdleLoop::capture() const {
  Snapshot s;
  for (std::size_t i = 0; i < s.registers.size(); ++i) s.registers[i] = core_.arch_.r[i];
  s.apsr = core_.arch_.apsr();
  // The lead is stored relative to now_, so that passes running at different times can compare
  // equal.
  s.line = core_.fetch_unit_.current_line;
  s.line_lead = core_.fetch_unit_.lead_at(core_.now_);
  s.previous = core_.previous_;
  return s;
}

void CortexM3::IdleLoop::backward_branch(const Op& op, std::uint32_t branch_pc) {
  if (!core_.idle_skip_) return;
  if (watching_) {
    if (branch_pc == branch_) {
      end_pass(op);
      return;
    }
    // Another backward branch inside the watched loop is tolerated while the pass is short. Past
    // the limit the watch ends, and this branch is then considered as a new candidate below.
    if (core_.stats_.instructions - pass_start_instructions_ < kInnerLoopTolerance) return;
    stop();
  }
  // A loop that failed before lets this many arrivals at its branch go by before it is watched
  // again.
  if (op.loop_backoff != 0) {
    --op.loop_backoff;
    return;
  }
  start(branch_pc);
}

// The core's watch flags are set before its fast limits are updated, and stop clears them in the
// same order. The reference is the state at the loop's edge, which the end of the first pass is
// compared with.
void CortexM3::IdleLoop::start(std::uint32_t branch_pc) {
  watching_ = true;
  core_.watching_idle_ = true;
  core_.slow_stores_ = true;
  core_.update_fast_limits();
  branch_ = branch_pc;
  changing_passes_ = 0;
  reference_ = capture();
  begin_pass();
}

void CortexM3::IdleLoop::bus_read(Ticks at, const ReadResult& result, std::uint32_t address, unsigned size) {
  if (!watching_) return;
  // The value may already be different at the next instant, so nothing can be concluded from this
  // pass.
  if (result.stable_until <= at) {
    dirty_ = true;
    return;
  }
  // A value read at 440 that holds until 500 leaves a headroom of 60; the smallest one in the pass
  // counts.
  const Ticks headroom = result.stable_until - at;
  headroom_ = std::min(headroom_, headroom);
  Ramp ramp;
  // The first counter read enters headroom_ but not other_headroom_. That lets skip_ramp run past
  // the counter's next step, while skip stays within it.
  if (ramp_.possible && !ramp_.seen && core_.board_.bus.ramp(address, size, ramp)) {
    ramp_.seen = true;
    ramp_.taint_pending = true;
    ramp_.value = result.value;
    ramp_.read_at = at;
    ramp_.stable_until = result.stable_until;
    ramp_.ramp = ramp;
    return;
  }
  if (ramp_.seen) ramp_.possible = false;  // a second counter, or a read after it
  other_headroom_ = std::min(other_headroom_, headroom);
}

// Keeps r.copies as the set of registers that hold the counter unchanged. Any use of the value or
// its compare outside the few accepted forms clears possible, which rules out skip_ramp for this
// pass.
void CortexM3::IdleLoop::follow_ramp(const Op& op, bool conditional) {
  RampPass& r = ramp_;
  if (r.taint_pending) {
    // The instruction before this one read the counter into its destination.
    r.taint_pending = false;
    const Previous& load = core_.previous_;
    const bool single = load.opcode == Opcode::kLdr || load.opcode == Opcode::kLdrh || load.opcode == Opcode::kLdrb;
    // Just the plain word, halfword and byte loads into r0 to r14 are followed.
    if (!single || load.rd >= 15) {
      r.possible = false;
      return;
    }
    r.copies = static_cast<std::uint16_t>(1u << load.rd);
  }
  const bool reads_value = (op.reads & r.copies) != 0;
  const bool reads_compare = r.compared && (op.reads_flags || conditional);
  if (!reads_value && !reads_compare) {
    // It neither reads the value nor the compare: what it writes holds neither.
    r.copies &= static_cast<std::uint16_t>(~op.writes);
    if (op.writes_flags || op.setflags) r.compared = false;
    return;
  }
  const bool plain_register = !op.with_imm && op.shift_amount == 0 && op.shift == Shift::kLsl;
  const bool one_source = (op.reads & r.copies) == op.reads;
  if (!conditional && reads_value && !reads_compare && !op.setflags && op.rd < 15 && one_source) {
    if ((op.opcode == Opcode::kMov && plain_register) ||
        ((op.opcode == Opcode::kUxth || op.opcode == Opcode::kUxtb) && op.shift_amount == 0)) {
      // The narrowing leaves the counter unchanged while it fits the mask. After UXTH, 0xFFFF
      // still passes but 0x10000 does not, and skip_ramp stops before a pass that would read it.
      if (op.opcode == Opcode::kUxth) r.identity &= 0xFFFFu;
      if (op.opcode == Opcode::kUxtb) r.identity &= 0xFFu;
      r.copies = static_cast<std::uint16_t>(r.copies | (1u << op.rd));
      return;
    }
  }
  if (!conditional && reads_value && op.opcode == Opcode::kCmp && (op.with_imm || plain_register)) {
    const bool first = ((r.copies >> op.rn) & 1u) != 0;
    const bool second = !op.with_imm && ((r.copies >> op.rm) & 1u) != 0;
    // Exactly one side must hold the counter. The other side's value is recorded here so that
    // continues can repeat the compare for later counter values.
    if (first != second) {
      r.compared = true;
      r.counter_first = first;
      r.other = op.with_imm ? op.imm : core_.arch_.r[first ? op.rm : op.rn];
      return;
    }
  }
  if (!conditional && reads_compare && !reads_value && op.opcode == Opcode::kB && op.cond != kAlways &&
      core_.arch_.pc == branch_) {
    r.closes_on_compare = true;
    r.condition = op.cond;
    return;
  }
  r.possible = false;
}

// Redoes the closing CMP for a given counter value. With the counter first, 5 against 8 borrows: N
// is set and Z, C and V are clear, so an unsigned-lower branch goes round again. The flags are
// delivered whatever the answer.
bool CortexM3::IdleLoop::continues(std::uint32_t value, std::uint32_t& flags) const {
  const std::uint32_t a = ramp_.counter_first ? value : ramp_.other;
  const std::uint32_t b = ramp_.counter_first ? ramp_.other : value;
  const std::uint32_t result = a - b;
  const bool n = (result >> 31) != 0, z = result == 0, c = a >= b, v = (((a ^ b) & (a ^ result)) >> 31) != 0;
  flags = pack_flags(n, z, c, v);
  return condition_holds(ramp_.condition, n, z, c, v);
}

// Returns false with the core untouched if no pass can be skipped this way, so the caller can
// still try skip.
bool CortexM3::IdleLoop::skip_ramp(Ticks pass_ticks, std::uint64_t pass_instructions) {
  const RampPass& r = ramp_;
  const Ticks start = core_.now_;
  const Ticks event = core_.board_.clock.next_event_time();
  if (event <= start) return false;
  // Passes that end strictly before the next event, whose counter reads come
  // while the ramp holds and whose other reads while their values hold.
  std::uint64_t passes = event == kNever ? UINT64_MAX : (event - start - 1) / pass_ticks;
  if (r.ramp.until != kNever) {
    if (r.ramp.until <= r.read_at) return false;
    passes = std::min<std::uint64_t>(passes, (r.ramp.until - r.read_at - 1) / pass_ticks);
  }
  if (other_headroom_ != kNever) passes = std::min<std::uint64_t>(passes, (other_headroom_ - 1) / pass_ticks);
  if (passes == UINT64_MAX) return false;  // nothing bounds the loop: let the pass-by-pass skip say so
  // The counter's values in order: the first pass that reads one the loop does
  // not go on with (or one the copies no longer hold unchanged) runs for real.
  for (std::uint64_t level = 1; level <= kMaxRampLevels; ++level) {
    // Rounds up to the first pass whose read sees this level. With a read at 100, stability until
    // 130, a ramp period of 50 and passes of 20, level 1 starts at 130 and is first read by pass 2
    // at 140; level 2 starts at 180 and is first read by pass 4.
    const Ticks from = r.stable_until + (level - 1) * r.ramp.period;
    const std::uint64_t first_pass = from <= r.read_at ? 1 : (from - r.read_at + pass_ticks - 1) / pass_ticks;
    if (first_pass > passes) break;
    const std::uint32_t value = r.value + static_cast<std::uint32_t>(r.ramp.step) * static_cast<std::uint32_t>(level);
    std::uint32_t flags = 0;
    if ((value & ~r.identity) != 0 || !continues(value, flags)) {
      passes = first_pass - 1;
      break;
    }
    // Levels beyond the cap are untested, so the skip ends before the last tested level is first
    // read.
    if (level == kMaxRampLevels) passes = first_pass - 1;
  }
  if (passes == 0) return false;
  // The landing pass read the counter at this value: its copies and the compare's flags hold it.
  const Ticks landing_read = r.read_at + passes * pass_ticks;
  // Continuing those numbers, a landing after 3 passes reads at 160, which is 1 + 30 / 50 = level
  // 1.
  const std::uint64_t level = landing_read < r.stable_until ? 0 : 1 + (landing_read - r.stable_until) / r.ramp.period;
  const std::uint32_t value = r.value + static_cast<std::uint32_t>(r.ramp.step) * static_cast<std::uint32_t>(level);
  std::uint32_t flags = 0;
  // Called for the flags alone, since the levels up to the landing were already found to continue.
  // Only N, Z, C and V are replaced below; the other APSR bits stay.
  continues(value, flags);
  for (std::uint32_t copies = r.copies; copies != 0; copies &= copies - 1) {
    core_.arch_.r[static_cast<std::size_t>(__builtin_ctz(copies))] = value;
  }
  core_.arch_.set_apsr((core_.arch_.apsr() & ~kApsrNzcv) | flags);
  add_skipped(passes * pass_ticks, passes, pass_instructions);
  return true;
}

void CortexM3::IdleLoop::begin_pass() {
  dirty_ = false;
  headroom_ = kNever;
  other_headroom_ = kNever;
  ramp_ = RampPass{};
  live_in_ = written_ = 0;
  flags_live_ = flags_written_ = false;
  pass_start_instructions_ = core_.stats_.instructions;
  pass_start_time_ = core_.now_;
  pass_start_events_ = core_.board_.clock.events_run();
}

void CortexM3::IdleLoop::stop() {
  watching_ = false;
  core_.watching_idle_ = false;
  core_.slow_stores_ = false;
  core_.update_fast_limits();
}

void CortexM3::IdleLoop::end_pass(const Op& op) {
  const std::uint64_t instructions = core_.stats_.instructions - pass_start_instructions_;
  const Ticks ticks = core_.now_ - pass_start_time_;
  // An event that ran during the pass may have changed what the loop sees or how long it took, so
  // such a pass cannot stand for later ones.
  const bool clean =
      !dirty_ && core_.board_.clock.events_run() == pass_start_events_ && instructions <= kMaxPassInstructions;
  if (!clean) {
    back_off(op);
    return;
  }
  const Snapshot state = capture();
  if (same_live_state(state, reference_)) {
    changing_passes_ = 0;
    op.loop_busy = 0;
    // skip_ramp rewrites the counter's copies and the flags, so neither may be an input to the
    // next pass. If the ramp is unusable, skip still covers the time in which the counter holds
    // its value.
    const RampPass& r = ramp_;
    const bool ramped = r.possible && r.seen && !r.taint_pending && r.compared && r.closes_on_compare &&
                        (r.copies & live_in_) == 0 && !flags_live_ && skip_ramp(ticks, instructions);
    if (!ramped) skip(ticks, instructions);
  } else if (++changing_passes_ > kChangingPassesAllowed) {
    // A loop that read nothing from the bus and changes its registers
    // computes: no pass of it will ever be skipped, so it is let go for long.
    if (headroom_ == kNever) op.loop_busy = kMaxBackoffShift;
    back_off(op);
    return;
  }
  // The reference moves on even after a changed pass, so the comparison is between consecutive
  // passes.
  reference_ = state;
  begin_pass();
}

void CortexM3::IdleLoop::back_off(const Op& op) {
  // Each failure doubles the wait, from 1 << kBackoffShift up to 1 << kMaxBackoffShift. A
  // repeating pass resets loop_busy in end_pass.
  const unsigned shift = std::min<unsigned>(kBackoffShift + op.loop_busy, kMaxBackoffShift);
  op.loop_backoff = static_cast<std::uint16_t>(1u << shift);
  if (op.loop_busy < kMaxBackoffShift) ++op.loop_busy;
  stop();
}

void CortexM3::IdleLoop::skip(Ticks pass_ticks, std::uint64_t pass_instructions) {
  const Ticks start = core_.now_;
  const Ticks event = core_.board_.clock.next_event_time();
  // With no event pending and no limit on the values read, the same pass would repeat forever, so
  // the simulation stops instead.
  if (event == kNever && headroom_ == kNever) {
    core_.sync_clock();
    throw SimulationStop{1,
                         "the core spins in a loop at PC " + hex_word(core_.arch_.pc) + " that nothing left can end"};
  }
  if (event <= start) return;
  // Whole passes that end strictly before the next event and whose reads all
  // happen while the values read in this pass still hold.
  const std::uint64_t by_event = event == kNever ? UINT64_MAX : (event - start - 1) / pass_ticks;
  // A headroom of 60 and passes of 20 allow 59 / 20 = 2, since a read 60 later would come just as
  // the value expires.
  const std::uint64_t by_reads = headroom_ == kNever ? UINT64_MAX : (headroom_ - 1) / pass_ticks;
  const std::uint64_t passes = by_event < by_reads ? by_event : by_reads;
  if (passes == 0) return;
  add_skipped(passes * pass_ticks, passes, pass_instructions);
}

void CortexM3::IdleLoop::add_skipped(Ticks skipped, std::uint64_t passes, std::uint64_t pass_instructions) {
  // The old time is kept because skip_time needs it to tell whether a line read was still under
  // way when the skip began.
  const Ticks start = core_.now_;
  core_.now_ += skipped;
  // The prefetch buffer's state moves with the passes it would have seen.
  core_.fetch_unit_.skip_time(start, skipped);
  // Skipped instructions count in the total as well as in their own statistic.
  core_.stats_.instructions += passes * pass_instructions;
  core_.stats_.skipped_instructions += passes * pass_instructions;
  core_.stats_.skipped_cycles += skipped / core_.period_;
  core_.stats_.skipped_passes += passes;
}

}  // namespace qor::sim::m3
