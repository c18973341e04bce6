/*
 * Lets a history move the simulated board through time: states are saved and restored, and the
 * stretch between them is run again up to an exact instruction count or time. A run shortens its
 * free-running hops as the target nears, then steps, and sorts its own halts and store watch from
 * stops the caller should see. A non-empty seen_ marks the store watch as on, and both the core's
 * watchpoint and DMA2's port report through it. Callbacks handed to the clock and DMA2 point back
 * into this object, so they are withdrawn before it goes.
 */
#include "sim/debug/board_history.h"

#include <algorithm>

#include "sim/cortex_m3/disassembler.h"
#include "sim/debug/live_inputs.h"

namespace qor::sim::debug {
namespace {

// Below this many instructions to go a run single-steps.
constexpr std::uint64_t kStepBelow = 64;
// DMA2's channel registers: CCR at 0x08, CNDTR at 0x0C, CMAR at 0x14, 20 bytes a channel.
constexpr std::uint32_t kDmaChannelStride = 0x14;
constexpr std::uint32_t kDmaCcr = 0x08;
constexpr std::uint32_t kDmaCmar = 0x14;
constexpr std::uint32_t kDmaCcrEnable = 1u << 0;

// The only SavedState that save() makes; restore() and state_diff() cast to it unchecked, so they
// must be given states from save().
class BoardState : public SavedState {
 public:
  std::size_t bytes() const override {
    std::size_t total = snapshot.clock.size() + snapshot.state.size() + snapshot.firmware.size() +
                        snapshot.field_ends.size() * sizeof(std::uint32_t);
    // Changed blocks are shared between snapshots until written again: each counts at its share.
    for (const auto& [block, data] : snapshot.card.blocks) {
      // A block held by four snapshots adds a quarter of its size to each, rounded down; empty
      // entries add nothing.
      if (data) total += sizeof(*data) / static_cast<std::size_t>(std::max<long>(1, data.use_count()));
    }
    return total;
  }
  std::uint64_t hash() const override { return snapshot.hash; }
  Snapshot snapshot;
};

// A finished step maps to the default RunStop, the same value run() returns at its limit, so it
// means that nothing special stopped the core.
RunStop run_stop(const m3::DebugStop& stop) {
  switch (stop.event) {
    case m3::DebugEvent::kStep:
      return {};
    case m3::DebugEvent::kBreakpoint:
      return {RunStop::Kind::kBreakpoint};
    case m3::DebugEvent::kWatchpoint:
      return {RunStop::Kind::kWatchpoint, stop.address, stop.kind};
    case m3::DebugEvent::kBreakpointInstruction:
      return {RunStop::Kind::kBreakpoint};
    case m3::DebugEvent::kHaltRequest:
      return {RunStop::Kind::kHalted};
    case m3::DebugEvent::kStopped:
      break;
  }
  return {RunStop::Kind::kStopped};
}

}  // namespace

// DMA2's way to memory with the stores into the watched range reported.
class BoardMachine::WatchingPort : public MemoryPort {
 public:
  WatchingPort(BoardMachine& machine, MemoryPort& memory) : machine_(machine), memory_(memory) {}
  bool read(std::uintptr_t address, void* data, unsigned bytes) override { return memory_.read(address, data, bytes); }
  bool write(std::uintptr_t address, const void* data, unsigned bytes) override {
    const auto first = static_cast<std::uint32_t>(address);
    // Two half-open ranges overlap: with 4 bytes watched at 0x20000010, a 4-byte write at
    // 0x2000000E counts and is reported at 0x20000010. The report goes out before the write, while
    // memory still holds the old value.
    if (machine_.seen_ && first < machine_.watch_address_ + machine_.watch_length_ &&
        machine_.watch_address_ < first + bytes) {
      machine_.seen_(machine_.store_here(std::max(first, machine_.watch_address_), machine_.dma_channel_for(first)));
    }
    return memory_.write(address, data, bytes);
  }

 private:
  BoardMachine& machine_;
  MemoryPort& memory_;
};

BoardMachine::BoardMachine(QorBoard& board, DebugPoints& points)
    : board_(board), core_(*board.core()), points_(points) {
  // A skipped idle loop ends where its exit falls, not where a replay started
  // from another snapshot would stop: every pass runs while a history is kept.
  core_.set_idle_skip(false);
}

BoardMachine::~BoardMachine() {
  unwatch_stores();
  replay_inputs({});
}

Moment BoardMachine::moment() const { return {core_.stats().instructions, board_.now()}; }

std::unique_ptr<SavedState> BoardMachine::save(std::string& error) {
  auto state = std::make_unique<BoardState>();
  if (!board_.save(state->snapshot, error)) return nullptr;
  return state;
}

// The hook runs only once the board itself is back, and its failure fails the whole restore.
bool BoardMachine::restore(const SavedState& state, std::string& error) {
  if (!board_.restore(static_cast<const BoardState&>(state).snapshot, error)) return false;
  return !restored_ || restored_(error);
}

// If the present state can't be saved, the error text comes back in place of the field list.
std::string BoardMachine::state_diff(const SavedState& state) {
  Snapshot now;
  std::string error;
  if (!board_.save(now, error)) return error;
  std::string text;
  for (const std::string& field : board_.state_diff(static_cast<const BoardState&>(state).snapshot, now)) {
    text += field + "\n";
  }
  return text;
}

std::uint64_t BoardMachine::exceptions_taken() const {
  std::uint64_t taken = 0;
  for (int exception = 1; exception < kVectorCount; ++exception) taken += board_.nvic().taken(exception);
  return taken;
}

bool BoardMachine::at_breakpoint() const { return points_.breakpoint_at(core_.reg(15)); }

m3::DebugStop BoardMachine::core_run(bool single_step, bool take_interrupts, bool points) {
  if (!points) points_.set_points_active(false);
  m3::DebugStop stop = core_.debug_run(single_step, take_interrupts);
  if (!points) points_.set_points_active(true);
  return stop;
}

// Both limits are absolute, compared with the core's total instruction count and the board's
// clock, and whichever is met first ends the run.
RunStop BoardMachine::run(std::uint64_t instructions, Ticks time, bool points) {
  VirtualClock& clock = board_.clock();
  const Ticks period = std::max<Ticks>(1, period_of(board_.clock_tree().hz().hclk_hz));
  for (;;) {
    const std::uint64_t done = core_.stats().instructions;
    if (board_.now() >= time || done >= instructions) return {};
    // A continue would step over a breakpoint where it starts; a replay stops there.
    if (points && at_breakpoint()) return {RunStop::Kind::kBreakpoint};
    m3::DebugStop stop;
    // With 1000 instructions left the next hop lasts at most 250 cycles, then the rest is measured
    // again, until 64 or fewer remain and are stepped. Comparing in cycles before multiplying
    // keeps the product within the time left, even for a huge instruction count.
    const std::uint64_t left = instructions - done;
    if (left <= kStepBelow) {
      stop = core_run(true, true, points);
      if (stop.event == m3::DebugEvent::kStep) continue;
    } else {
      // An instruction takes a cycle at least (IT and what follows two):
      // a quarter of what is left in cycles cannot run past the count.
      const Ticks budget = left / 4 > (time - board_.now()) / period ? time : board_.now() + (left / 4) * period;
      bool reached = false;
      const VirtualClock::EventId halt = clock.observe_at(budget, [this, &reached] {
        reached = true;
        core_.request_halt();
      });
      stop = core_run(false, false, points);
      // The event's callback refers to the local flag, so an event that hasn't fired must not
      // outlive this pass.
      if (!reached) clock.cancel(halt);
      // The hop's own halt just starts the next pass, unless the debugger asked for one too; then
      // it is reported as a halt.
      if (stop.event == m3::DebugEvent::kHaltRequest && reached && !halt_wanted_) continue;
    }
    if (seen_ && own_watch(stop)) {
      store_seen(stop);
      continue;
    }
    // Whatever stopped the run answers a halt the debugger asked for meanwhile.
    halt_wanted_ = false;
    return run_stop(stop);
  }
}

void BoardMachine::request_halt() {
  halt_wanted_ = true;
  core_.request_halt();
}

RunStop BoardMachine::step(bool take_interrupts, bool points) {
  for (;;) {
    const m3::DebugStop stop = core_run(true, take_interrupts, points);
    // store_seen() has already carried out the storing instruction, so the step is complete.
    if (seen_ && own_watch(stop)) {
      store_seen(stop);
      return {};
    }
    return run_stop(stop);
  }
}

bool BoardMachine::own_watch(const m3::DebugStop& stop) const {
  return stop.event == m3::DebugEvent::kWatchpoint && stop.kind == m3::WatchKind::kWrite &&
         stop.address == watch_address_;
}

void BoardMachine::store_seen(const m3::DebugStop& stop) {
  seen_(store_here(stop.address, 0));
  // The store itself, with the watch off: the instruction completes as it would have.
  core_.remove_watchpoint(watch_address_, watch_length_, m3::WatchKind::kWrite);
  // Interrupts are held off so that this step executes the store and doesn't enter a handler
  // instead.
  core_run(true, false, false);
  core_.add_watchpoint(watch_address_, watch_length_, m3::WatchKind::kWrite);
}

StoreRecord BoardMachine::store_here(std::uint32_t address, int channel) const {
  StoreRecord store;
  store.at = moment();
  store.address = address;
  store.pc = core_.reg(15);
  store.dma_channel = channel;
  // Channel 0 stands for the core. For a DMA store the program counter has nothing to do with the
  // write, so no instruction is recorded.
  if (channel == 0) {
    std::uint16_t halves[2] = {};
    if (core_.read_memory(store.pc, halves, sizeof halves)) {
      store.instruction = m3::disassemble(m3::decode(halves[0], halves[1], core_.arch().it != 0), store.pc);
    }
  }
  return store;
}

int BoardMachine::dma_channel_for(std::uint32_t address) const {
  // The enabled channel whose memory address lies closest below the store.
  int best = 0;
  std::uint32_t nearest = UINT32_MAX;
  const DmaController& dma = board_.dma2();
  for (int channel = 1; channel <= DmaController::kChannels; ++channel) {
    // Channel 3 starts at 0x28, which puts its CCR at 0x30 and its CMAR at 0x3C.
    const std::uint32_t base = kDmaChannelStride * static_cast<std::uint32_t>(channel - 1);
    if ((dma.peek(base + kDmaCcr, 4) & kDmaCcrEnable) == 0) continue;
    const std::uint32_t cmar = dma.peek(base + kDmaCmar, 4);
    // With enabled channels at 0x20000000 and 0x20000100, a store at 0x20000104 goes to the
    // second, 4 bytes away against 0x104. On a tie the lower channel stays.
    if (cmar <= address && address - cmar < nearest) {
      nearest = address - cmar;
      best = channel;
    }
  }
  // Falls back to 1, because 0 would mark the store as the core's.
  return best == 0 ? 1 : best;
}

// One range is watched at a time, and a new call replaces the last. `seen` must not be empty, or
// unwatch_stores() would take the watch for off and leave it in place.
void BoardMachine::watch_stores(std::uint32_t address, std::uint32_t length, StoreSeen seen) {
  unwatch_stores();
  watch_address_ = address;
  watch_length_ = length;
  seen_ = std::move(seen);
  core_.add_watchpoint(address, length, m3::WatchKind::kWrite);
  port_ = std::make_unique<WatchingPort>(*this, core_.memory_port());
  board_.dma2().set_memory(*port_);
}

void BoardMachine::unwatch_stores() {
  if (!seen_) return;
  core_.remove_watchpoint(watch_address_, watch_length_, m3::WatchKind::kWrite);
  // DMA2 gets the core's port back before the watching one is destroyed below.
  board_.dma2().set_memory(core_.memory_port());
  seen_ = nullptr;
  port_.reset();
}

void BoardMachine::set_replaying(bool replaying) {
  replaying_ = replaying;
  board_.log().set_quiet(replaying);
}

// Replaces the inputs scheduled before; an empty span only cancels them. Each event keeps its own
// copy of the input, so the span needn't outlive the call.
void BoardMachine::replay_inputs(std::span<const LiveInput> inputs) {
  for (const VirtualClock::EventId event : input_events_) board_.clock().cancel(event);
  input_events_.clear();
  for (const LiveInput& input : inputs) {
    input_events_.push_back(board_.clock().observe_at(input.at.time, [this, input] { apply_input(board_, input); }));
  }
}

}  // namespace qor::sim::debug
