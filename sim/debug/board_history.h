#pragma once
// The board running the image as the history's machine: snapshots are the
// board's own, runs go through the core's debug face with a halt at a time
// limit, and exact instruction counts are reached by single steps at the end.
// Recorded inputs come back as observer events at their times; a store watch
// follows the core's stores by a watchpoint and DMA2's through its memory port.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/debug/debug_points.h"
#include "sim/debug/history.h"

namespace qor::sim::debug {

class BoardMachine final : public Replayable {
 public:
  BoardMachine(QorBoard& board, DebugPoints& points);
  ~BoardMachine() override;
  BoardMachine(const BoardMachine&) = delete;
  BoardMachine& operator=(const BoardMachine&) = delete;

  Moment moment() const override;
  std::unique_ptr<SavedState> save(std::string& error) override;
  bool restore(const SavedState& state, std::string& error) override;
  std::uint64_t state_hash() override { return board_.state_hash(); }
  std::string state_diff(const SavedState& state) override;
  RunStop run(std::uint64_t instructions, Ticks time, bool points) override;
  bool at_breakpoint() const override;
  RunStop step(bool take_interrupts, bool points) override;
  std::uint64_t exceptions_taken() const override;
  void set_replaying(bool replaying) override;
  void request_halt() override;
  void replay_inputs(std::span<const LiveInput> inputs) override;
  void watch_stores(std::uint32_t address, std::uint32_t length, StoreSeen seen) override;
  void unwatch_stores() override;

  // Run after every restore: what lives beside the board (the scenario's
  // waits) picks its saved progress up again. False with an error stops it.
  void on_restored(std::function<bool(std::string&)> hook) { restored_ = std::move(hook); }

  // Whether the board runs through moments already seen: the run's own outputs
  // (the console on stdout, the logs) leave out what they wrote the first time.
  bool replaying() const { return replaying_; }

 private:
  class WatchingPort;
  // One debug_run with the debugger's points on or off.
  m3::DebugStop core_run(bool single_step, bool take_interrupts, bool points);
  // Our own store watch stopped the core: note the store and step over it.
  void store_seen(const m3::DebugStop& stop);
  bool own_watch(const m3::DebugStop& stop) const;
  int dma_channel_for(std::uint32_t address) const;
  StoreRecord store_here(std::uint32_t address, int channel) const;

  QorBoard& board_;
  m3::CortexM3& core_;
  DebugPoints& points_;
  std::vector<VirtualClock::EventId> input_events_;
  std::function<bool(std::string&)> restored_;
  std::unique_ptr<WatchingPort> port_;
  std::uint32_t watch_address_ = 0;
  std::uint32_t watch_length_ = 0;
  StoreSeen seen_;
  bool replaying_ = false;
  bool halt_wanted_ = false;  // the debugger's halt, which a run's own time limit must not swallow
};

}  // namespace qor::sim::debug
