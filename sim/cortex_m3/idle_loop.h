#pragma once
// Idle-loop skipping for the Cortex-M3 core. A loop whose pass leaves every
// register, flag and timing state as it found it, stores nothing new, and
// reads only values that the models declare stable, repeats identically until
// one of those values may change or a clock event is due. The core then moves
// time forward over whole passes at once, counting their instructions and
// cycles, so a busy wait costs host time in proportion to how often what it
// polls changes. The passes are whole and end strictly before the next event,
// so no result, no time stamp and no interrupt moves.

#include <array>
#include <cstdint>

#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::m3 {

// Fills in which registers and flags `op` reads and writes (its reads, writes,
// reads_flags and writes_flags fields).
void describe_register_use(Op& op);

class CortexM3::IdleLoop {
 public:
  explicit IdleLoop(CortexM3& core) : core_(core) {}

  // A taken backward branch at `branch_pc` (the loop's closing branch).
  void backward_branch(const Op& op, std::uint32_t branch_pc);
  // While a pass is watched: the instruction about to execute, and whether an
  // IT block makes it conditional.
  bool watching() const { return watching_; }
  void instruction(const Op& op, bool conditional) {
    // An instruction whose condition fails writes nothing, but reads the flags.
    live_in_ |= op.reads & ~written_;
    if ((op.reads_flags || conditional) && !flags_written_) flags_live_ = true;
    if (ramp_.possible) follow_ramp(op, conditional);
    if (conditional) return;
    written_ |= op.writes;
    if (op.writes_flags) flags_written_ = true;
  }
  // A bus read at `at` of `address` whose value holds until `result.stable_until`.
  void bus_read(Ticks at, const ReadResult& result, std::uint32_t address, unsigned size);
  // A store that changed memory, a bus write, DMA into SRAM.
  void memory_changed() {
    if (watching_) dirty_ = true;
  }
  // An exception, a sleep, a write of a system register or the exclusive monitor.
  void disturbed() {
    if (watching_) dirty_ = true;
  }

 private:
  struct Snapshot {
    std::array<std::uint32_t, 15> registers{};
    std::uint32_t apsr = 0;
    std::uint32_t line = 0;
    Ticks line_lead = 0;
    Previous previous;  // what the next load's pipelining depends on
  };

  // A pass whose only changing input is one counter read: the counter's value
  // flows through plain copies into one compare whose flags only the loop's
  // closing branch reads. Then every pass until the compare turns is the same
  // but for that value, and the pass that turns it can be computed.
  struct RampPass {
    bool possible = true;  // nothing in the pass rules it out so far
    bool seen = false;     // the counter was read
    bool taint_pending = false;
    std::uint32_t value = 0;
    Ticks read_at = 0;
    Ticks stable_until = 0;
    Ramp ramp;
    std::uint16_t copies = 0;              // registers holding the value
    std::uint32_t identity = 0xFFFF'FFFF;  // the copies hold it unchanged while it stays within this mask
    bool compared = false;                 // the flags are the compare's
    bool counter_first = true;             // CMP counter, other (else CMP other, counter)
    std::uint32_t other = 0;
    bool closes_on_compare = false;  // the closing branch reads the compare's flags
    std::uint8_t condition = kAlways;
  };
  void follow_ramp(const Op& op, bool conditional);
  // Whether the closing branch goes on with the counter at `value`, and the flags it would see.
  bool continues(std::uint32_t value, std::uint32_t& flags) const;
  bool skip_ramp(Ticks pass_ticks, std::uint64_t pass_instructions);
  void add_skipped(Ticks skipped, std::uint64_t passes, std::uint64_t pass_instructions);

  Snapshot capture() const;
  // The state a pass starts from, as far as the pass reads it before writing it.
  bool same_live_state(const Snapshot& a, const Snapshot& b) const;
  void start(std::uint32_t branch_pc);
  void begin_pass();
  void stop();
  void end_pass(const Op& op);
  void skip(Ticks pass_ticks, std::uint64_t pass_instructions);

  // A pass longer than this is no idle poll.
  static constexpr std::uint64_t kMaxPassInstructions = 256;
  // An inner backward branch this early in a pass belongs to the watched loop.
  static constexpr std::uint64_t kInnerLoopTolerance = 64;
  // Passes of a loop to let go unwatched after it first proved busy; each
  // further time it proves busy the number doubles, up to the limit.
  static constexpr unsigned kBackoffShift = 5;
  static constexpr unsigned kMaxBackoffShift = 14;
  // Counter values a ramp skip looks at, at most, before it stops short.
  static constexpr std::uint64_t kMaxRampLevels = 1u << 17;
  // Clean passes that change the state in a row before the loop counts as busy.
  static constexpr unsigned kChangingPassesAllowed = 2;

  void back_off(const Op& op);

  CortexM3& core_;
  bool watching_ = false;
  std::uint32_t branch_ = 0;
  bool dirty_ = false;
  Ticks headroom_ = kNever;        // least time any value read in this pass keeps after its read
  Ticks other_headroom_ = kNever;  // the same for the reads other than the counter's
  RampPass ramp_;
  // Liveness in this pass: registers (and the flags) read before the pass wrote them.
  std::uint16_t live_in_ = 0;
  std::uint16_t written_ = 0;
  bool flags_live_ = false;
  bool flags_written_ = false;
  Snapshot reference_;
  std::uint64_t pass_start_instructions_ = 0;
  Ticks pass_start_time_ = 0;
  std::uint64_t pass_start_events_ = 0;
  unsigned changing_passes_ = 0;
};

}  // namespace qor::sim::m3
