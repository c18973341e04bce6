#pragma once
// The board's history for reverse debugging: snapshots at intervals of
// virtual time, thinned with age under a memory bound, and the inputs from
// outside the board (the window's keys and fingers, console typing) and
// the debugger's single steps that kept a pending interrupt out, with the moments they came. Any kept moment is
// reached by restoring the last snapshot at or before it and running forward;
// the state hash is compared at every snapshot the replay passes, so a replay
// that drifts stops with the model named instead of showing a wrong past.
//
// Policy: a snapshot every `interval` (10 ms of virtual time) while the board
// runs; when the snapshots hold more than the memory bound, the one whose
// removal leaves the smallest gap for its age goes, so that spacing grows in
// proportion to age, and no gap grows past `longest_gap` (1 s): past that the
// oldest snapshot goes and the history starts later. Replays in the past add
// snapshots on their way, so that steps around a moment once reached are quick.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::debug {

// A moment of the run: instructions the core has completed since power-on and the virtual time.
struct Moment {
  std::uint64_t instructions = 0;
  Ticks time = 0;
};

// Why a run under the history stopped.
struct RunStop {
  enum class Kind : std::uint8_t {
    kReached,     // the limit it was given
    kBreakpoint,  // at a breakpoint's address, the instruction not run
    kWatchpoint,  // a watched access about to happen, the instruction not completed
    kHalted,      // the debugger asked (its interrupt byte) or a BKPT
    kStopped,     // the core executes no more (lockup)
  };
  Kind kind = Kind::kReached;
  std::uint32_t address = 0;  // the watched address
  m3::WatchKind watch = m3::WatchKind::kWrite;
};

// An input from outside the board, with the moment it came. The scenario's
// own inputs are part of its state in the snapshots and are not listed here.
struct LiveInput {
  enum class Kind : std::uint8_t {
    kKey,         // `value` 0 mode, 1 step; `x` 1 pressed, 0 released
    kFingerDown,  // at (x, y) on the panel
    kFingerMove,
    kFingerUp,
    kConsole,  // `text` arrives on the console's receiver
  };
  Moment at;
  Kind kind = Kind::kKey;
  std::int32_t value = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string text;
};

// A store to a watched range found by `History::last_store`.
struct StoreRecord {
  Moment at;  // before the store's instruction (or the DMA item) completed
  std::uint32_t address = 0;
  std::uint32_t pc = 0;     // the storing instruction (the core's PC when DMA stored)
  int dma_channel = 0;      // 0: the core stored; n: DMA2 channel n
  std::string instruction;  // the storing instruction's text
};

// A saved moment of the machine, as the machine keeps it.
class SavedState {
 public:
  virtual ~SavedState() = default;
  // The memory it holds, for the history's bound.
  virtual std::size_t bytes() const = 0;
  virtual std::uint64_t hash() const = 0;
};

// What the history needs of the machine it keeps: the board running the
// image, or a small fake in tests.
class Replayable {
 public:
  virtual ~Replayable() = default;
  virtual Moment moment() const = 0;
  // None with a one-line reason when the machine cannot be saved now.
  virtual std::unique_ptr<SavedState> save(std::string& error) = 0;
  // False with a one-line reason when the state cannot be put back.
  virtual bool restore(const SavedState& state, std::string& error) = 0;
  virtual std::uint64_t state_hash() = 0;
  // The models and fields where the machine now differs from `state`, one per line.
  virtual std::string state_diff(const SavedState& state) = 0;
  // Runs forward until the next instruction would make more than
  // `instructions` in all (stopping before any exception entry at that
  // boundary), or until the first boundary at or past virtual time `time`
  // (before any entry), stopping earlier at the debugger's breakpoints and
  // watchpoints when `points` is set, a breakpoint where it starts included.
  virtual RunStop run(std::uint64_t instructions, Ticks time, bool points) = 0;
  // Exceptions entered since power-on.
  virtual std::uint64_t exceptions_taken() const = 0;
  // Whether the next instruction is at one of the debugger's breakpoints.
  virtual bool at_breakpoint() const = 0;
  // One instruction as a debugger steps it; with `take_interrupts` a pending
  // interrupt is entered instead, when one is.
  virtual RunStop step(bool take_interrupts, bool points) = 0;
  // Whether the machine is running through moments already seen (a replay):
  // what it prints and logs then was printed and logged the first time.
  virtual void set_replaying(bool replaying) = 0;
  // Stops the run at the next instruction boundary: the debugger asked.
  virtual void request_halt() = 0;
  // Inputs still to come after a restore: each is applied at its moment's time.
  virtual void replay_inputs(std::span<const LiveInput> inputs) = 0;
  // While a store watch is set, every store of the core or of a DMA channel
  // into the range is reported to `seen` as it happens.
  using StoreSeen = std::function<void(const StoreRecord&)>;
  virtual void watch_stores(std::uint32_t address, std::uint32_t length, StoreSeen seen) = 0;
  virtual void unwatch_stores() = 0;
};

struct HistoryPolicy {
  static constexpr std::size_t kDefaultMemory = std::size_t{256} << 20;
  std::size_t memory = kDefaultMemory;  // bytes the snapshots and inputs may hold
  Ticks interval = from_ms(10);
  Ticks longest_gap = from_s(1);
};

// How a reverse command or a replayed forward one ended.
struct HistoryStop {
  RunStop stop;
  bool at_begin = false;  // the start of history: nothing before it
  bool drifted = false;   // a replay did not come out as recorded: `message` says where
  std::string message;
};

struct HistoryFigures {
  Moment first;
  Moment present;
  std::size_t snapshots = 0;
  std::size_t inputs = 0;
  std::size_t bytes = 0;
  std::uint64_t replayed_instructions = 0;
};

class History {
 public:
  History(Replayable& machine, HistoryPolicy policy);

  // ---- live running ----
  // Starts the history here (power-on, a reset): what came before is
  // forgotten. False with the reason when the board cannot be saved now; the
  // history then starts at the first snapshot that can be taken.
  bool start(std::string& error);
  // Runs forward under the debugger: in the past the recorded future until the
  // present, then live, taking snapshots as it goes. Stops at the debugger's
  // breakpoints and watchpoints, and at a drift.
  HistoryStop run_forward(bool single_step, bool take_interrupts);
  // An input from outside the board at the present moment; ignored (false)
  // while the board stands in the past, where the recorded inputs replay.
  bool record(LiveInput input);
  // The debugger changed the board (memory, a register) in the past: the
  // recorded future no longer follows, so the present becomes this moment.
  void forget_future();

  // ---- going back ----
  // One instruction back (GDB's `bs`).
  HistoryStop step_back();
  // Back to the last breakpoint or watchpoint stop before this moment (`bc`).
  HistoryStop continue_back();
  // To an exact moment of the kept span; false with the reason.
  bool seek(const Moment& target, std::string& error);
  // To the first instruction boundary at or after virtual time `time` of the kept span.
  bool seek_time(Ticks time, std::string& error);
  // Back to the present (the debugger detached): the board runs on from there.
  bool to_present(std::string& error);
  // The last store to [address, address + length) before this moment, found by
  // replaying with a store watch; none when none is in the kept span.
  std::optional<StoreRecord> last_store(std::uint32_t address, std::uint32_t length, std::string& error);

  // The debugger's halt (its interrupt byte, an attach) for the run under way.
  void request_halt() { machine_.request_halt(); }
  bool in_past() const { return in_past_; }

  Moment now() const { return machine_.moment(); }
  HistoryFigures figures() const;
  const HistoryPolicy& policy() const { return policy_; }
  // Called whenever a restore put the board at another moment (the window
  // repaints; observers of the clock that repeat are due again from there).
  void on_moved(std::function<void()> listener) { moved_.push_back(std::move(listener)); }

 private:
  struct Snapshot {
    Moment at;
    std::unique_ptr<SavedState> state;
  };
  // A debugger's step that kept interrupts out: where it began, and how many
  // exceptions had been entered by then (it may follow an entry at that boundary).
  struct RecordedStep {
    std::uint64_t instructions;
    std::uint64_t exceptions;
  };

  // False with the reason when the machine cannot be saved now.
  bool take_snapshot(std::string& error);
  void thin();
  std::size_t bytes_held() const;
  bool enter_past(std::string& error);
  void snapshot_on_the_way();
  void became_live();
  // The last snapshot at or before `target`.
  std::size_t snapshot_before(const Moment& target) const;
  bool restore_snapshot(std::size_t index, std::string& error);
  std::span<const LiveInput> inputs_after(const Moment& at) const;
  const RecordedStep* step_recorded_at(std::uint64_t instructions) const;
  std::optional<std::string> check_hash(const Snapshot& snapshot);
  // From the moment now (on the recorded course) forward to `target`: the
  // recorded steps taken as they were, every snapshot passed checked, and
  // snapshots added every interval where the gap is wide. Breakpoints and
  // watchpoints stop it when `points` is set.
  HistoryStop replay_to(const Moment& target, bool points);
  // Runs to `target` or `time_limit` on the recorded course, or to a stop.
  RunStop advance(const Moment& target, Ticks time_limit, bool points);
  // Restores snapshot `index` and replays to its `events`-th stop (counted from 1).
  HistoryStop replay_to_event(std::size_t index, std::size_t events);
  static HistoryStop failed(std::string message);

  Replayable& machine_;
  HistoryPolicy policy_;
  std::vector<Snapshot> snapshots_;  // in order of their moments
  std::vector<LiveInput> inputs_;    // in order of their moments
  std::vector<RecordedStep> steps_;  // rising
  Moment present_;                   // the live end, while in the past
  std::unique_ptr<SavedState> present_state_;
  bool in_past_ = false;
  // The machine runs through moments already seen while one of these lives.
  class Replaying {
   public:
    explicit Replaying(History& history);
    ~Replaying();
    Replaying(const Replaying&) = delete;
    Replaying& operator=(const Replaying&) = delete;

   private:
    History& history_;
  };
  int replay_depth_ = 0;
  Ticks next_snapshot_ = 0;
  std::uint64_t replayed_ = 0;
  std::uint64_t refused_snapshots_ = 0;
  void moved() const;
  std::vector<std::function<void()>> moved_;
};

// "256M", "64k", "1G", plain bytes; false when it is not a size.
bool parse_history_size(const std::string& text, std::size_t& bytes);

}  // namespace qor::sim::debug
