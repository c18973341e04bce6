/*
 * Goes back in a run by restoring a saved state and running the machine forward from it. While
 * live, run_forward() saves snapshots at intervals, and record() and single steps log what a
 * replay needs besides them. Going back first saves the present in enter_past(), then restores a
 * snapshot at or before the target and lets replay_to() run there, checking the state against the
 * snapshots it passes. In the past, present_ marks the end of the recorded course: reaching it
 * makes the history live again, and forget_future() cuts it off at the current moment. Snapshots,
 * inputs and steps stay in order, which the searches rely on.
 */
#include "sim/debug/history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace qor::sim::debug {
namespace {

// Also the value of kAnyCount, so a target given by time alone sets no bound on the instructions
// when advance() hands its count to run().
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Fixed cost of a snapshot and an input beyond their bytes, for the memory bound.
constexpr std::size_t kSnapshotOverhead = 64;
constexpr std::size_t kInputOverhead = sizeof(LiveInput);
constexpr const char* kNothingKept = "no moment is kept yet: the board could not be saved so far";

// A moment of any count: a target given by its time alone.
constexpr std::uint64_t kAnyCount = kNoLimit;

// The count decides and the time breaks ties, since time can pass with no instruction completed:
// {10, 500} comes before {10, 600}, and both before {11, 600}. If either count is open, the times
// alone are compared.
bool before(const Moment& a, const Moment& b) {
  if (a.instructions == kAnyCount || b.instructions == kAnyCount) return a.time < b.time;
  return a.instructions != b.instructions ? a.instructions < b.instructions : a.time < b.time;
}
bool same(const Moment& a, const Moment& b) { return a.instructions == b.instructions && a.time == b.time; }

// The last moment with `instructions` completed: just before the next instruction runs.
Moment after_instructions(std::uint64_t instructions) { return Moment{instructions, kNever}; }

HistoryStop ended(const RunStop& stop) {
  HistoryStop result;
  result.stop = stop;
  return result;
}
HistoryStop history_begins() {
  HistoryStop result;
  result.at_begin = true;
  return result;
}

// The stops that going back looks for; reaching a target, a halt or a stopped core is not one.
bool is_event(const RunStop& stop) {
  return stop.kind == RunStop::Kind::kBreakpoint || stop.kind == RunStop::Kind::kWatchpoint;
}

}  // namespace

History::History(Replayable& machine, HistoryPolicy policy) : machine_(machine), policy_(policy) {}

// ---- live running ----

History::Replaying::Replaying(History& history) : history_(history) {
  // Guards may nest: the first one in switches the machine to replaying, and the last one out
  // switches it back.
  if (history_.replay_depth_++ == 0) history_.machine_.set_replaying(true);
}

History::Replaying::~Replaying() {
  if (--history_.replay_depth_ == 0) history_.machine_.set_replaying(false);
}

bool History::start(std::string& error) {
  snapshots_.clear();
  inputs_.clear();
  steps_.clear();
  present_state_.reset();
  // Must be cleared before the snapshot, because take_snapshot() sets the next snapshot time only
  // for a live board.
  in_past_ = false;
  return take_snapshot(error);
}

bool History::take_snapshot(std::string& error) {
  const Moment now = machine_.moment();
  // Moved on before the save is tried: if it were left alone after a refused save, run_forward()
  // would come back to the same time without end.
  if (!in_past_) next_snapshot_ = now.time + policy_.interval;
  // The place is searched for, not assumed to be the end, since replays add snapshots between
  // older ones. A snapshot of this very moment can only be the one just before that place.
  const auto at = std::upper_bound(snapshots_.begin(), snapshots_.end(), now,
                                   [](const Moment& m, const Snapshot& s) { return before(m, s.at); });
  if (at != snapshots_.begin() && same(std::prev(at)->at, now)) return true;
  std::unique_ptr<SavedState> state = machine_.save(error);
  if (!state) return false;
  snapshots_.insert(at, Snapshot{now, std::move(state)});
  // May drop snapshots, so an index found before this call may no longer fit.
  thin();
  return true;
}

void History::snapshot_on_the_way() {
  std::string error;
  // A moment the board cannot be saved at leaves a wider gap, nothing worse.
  if (!take_snapshot(error)) ++refused_snapshots_;
}

std::size_t History::bytes_held() const {
  // The saved present counts towards the bound too, which is why enter_past() thins the snapshots.
  std::size_t bytes = (present_state_ ? present_state_->bytes() : 0) + steps_.size() * sizeof(RecordedStep);
  for (const Snapshot& snapshot : snapshots_) bytes += snapshot.state->bytes() + kSnapshotOverhead;
  for (const LiveInput& input : inputs_) bytes += input.text.size() + kInputOverhead;
  return bytes;
}

void History::thin() {
  // During a replay the machine stands behind present_, so the later of the two is the end that
  // ages are measured from.
  const Ticks newest = std::max(machine_.moment().time, present_.time);
  while (snapshots_.size() > 1 && bytes_held() > policy_.memory) {
    // The inner snapshot whose removal leaves the smallest gap for its age.
    std::size_t drop = 0;
    double best = std::numeric_limits<double>::max();
    // The first and the last snapshot are not candidates. If no inner one may go, `drop` stays 0
    // and the first is dropped after all.
    for (std::size_t i = 1; i + 1 < snapshots_.size(); ++i) {
      const Ticks gap = snapshots_[i + 1].at.time - snapshots_[i - 1].at.time;
      if (gap > policy_.longest_gap) continue;
      // The added interval keeps the age of the newest moments above zero for the division. With
      // an interval of 10 and the newest moment at 100, a gap of 20 weighs 0.25 around time 30 and
      // 0.67 around time 80, so the older snapshot goes first.
      const Ticks age = newest - snapshots_[i].at.time + policy_.interval;
      const double weight = static_cast<double>(gap) / static_cast<double>(age);
      if (weight < best) {
        best = weight;
        drop = i;
      }
    }
    // Every gap at its widest: the history starts later.
    snapshots_.erase(snapshots_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Needs at least one snapshot. What was recorded before the first one can no longer be replayed
  // and goes; an input at that very moment stays, as inputs_after() would still hand it out.
  const Moment& first = snapshots_.front().at;
  std::erase_if(inputs_, [&](const LiveInput& input) { return before(input.at, first); });
  std::erase_if(steps_, [&](const RecordedStep& step) { return step.instructions < first.instructions; });
}

HistoryStop History::run_forward(bool single_step, bool take_interrupts) {
  // Standing at the present is no longer the past: the live branch must run, or there would be
  // nothing left to replay.
  if (in_past_ && same(machine_.moment(), present_)) became_live();
  if (in_past_) {
    // The recorded course until the present; a step is one instruction of it,
    // and a continue first steps off a breakpoint it starts at.
    const Moment one_more = after_instructions(machine_.moment().instructions + 1);
    if (single_step || machine_.at_breakpoint()) {
      // Points are off for this one instruction; otherwise the breakpoint the run starts at would
      // stop it again on the spot.
      HistoryStop stop = replay_to(before(one_more, present_) ? one_more : present_, false);
      if (stop.drifted || stop.stop.kind != RunStop::Kind::kReached) return stop;
      if (same(machine_.moment(), present_)) became_live();
      if (single_step) return stop;
    }
    if (in_past_) {
      HistoryStop stop = replay_to(present_, true);
      if (stop.drifted || stop.stop.kind != RunStop::Kind::kReached) return stop;
      // The recorded course ended without a stop, so the same continue goes on live in the loop
      // below.
      became_live();
    }
  } else if (single_step || machine_.at_breakpoint()) {
    const Moment from = machine_.moment();
    // Read before the step: a replay enters exceptions until it has this count, and only then
    // repeats the step.
    const std::uint64_t exceptions = machine_.exceptions_taken();
    // A continue that merely steps off its breakpoint lets interrupts in, whatever the setting for
    // single steps says.
    const RunStop stop = machine_.step(take_interrupts || !single_step, single_step);
    // A step that kept a pending interrupt out may have changed the course: a replay steps the same way.
    if (single_step && !take_interrupts && machine_.moment().instructions == from.instructions + 1) {
      // Filed under the count before the step. Live counts only grow, so appending keeps the steps
      // sorted.
      steps_.push_back({from.instructions, exceptions});
    }
    if (machine_.moment().time >= next_snapshot_) snapshot_on_the_way();
    if (single_step || stop.kind != RunStop::Kind::kReached) return ended(stop);
  }
  for (;;) {
    const RunStop stop = machine_.run(kNoLimit, next_snapshot_, true);
    // kReached means here that the time for a snapshot has come, so it is not a stop for the
    // caller.
    if (stop.kind != RunStop::Kind::kReached) return ended(stop);
    snapshot_on_the_way();
  }
}

bool History::record(LiveInput input) {
  // In the past the recorded inputs are replayed, and a new one would contradict them.
  if (in_past_) return false;
  input.at = machine_.moment();
  inputs_.push_back(std::move(input));
  return true;
}

void History::forget_future() {
  if (!in_past_) return;
  const Moment now = machine_.moment();
  // A snapshot goes if it is later than this moment; inputs and steps go at this moment too, as
  // they shaped what ran from here on.
  std::erase_if(snapshots_, [&](const Snapshot& s) { return before(now, s.at); });
  std::erase_if(inputs_, [&](const LiveInput& input) { return !before(input.at, now); });
  std::erase_if(steps_, [&](const RecordedStep& step) { return step.instructions >= now.instructions; });
  present_ = now;
  // Must follow the erasing, since it reads the last snapshot left to time the next one.
  became_live();
}

void History::became_live() {
  in_past_ = false;
  present_state_.reset();
  machine_.replay_inputs({});
  // With an interval of 10 and the last snapshot at 40, the next is due at 50 if it is now 45, and
  // at once if it is now 70.
  next_snapshot_ = std::max(snapshots_.back().at.time + policy_.interval, machine_.moment().time);
}

// ---- going back ----

bool History::enter_past(std::string& error) {
  // The present is saved on the first move back; further moves within the past must not replace
  // it.
  if (in_past_) return true;
  // Has to happen before a snapshot is restored over the live board. If the board cannot be saved,
  // the history stays live and nothing has moved.
  present_state_ = machine_.save(error);
  if (!present_state_) return false;
  present_ = machine_.moment();
  in_past_ = true;
  thin();
  return true;
}

std::size_t History::snapshot_before(const Moment& target) const {
  // Finds the last snapshot at or before the target: with snapshots at 0, 100 and 200, a target of
  // 150 gives index 1 and 200 gives index 2. A target before them all also gives 0, so callers
  // check the range first.
  const auto after = std::upper_bound(snapshots_.begin(), snapshots_.end(), target,
                                      [](const Moment& m, const Snapshot& s) { return before(m, s.at); });
  return after == snapshots_.begin() ? 0 : static_cast<std::size_t>(after - snapshots_.begin()) - 1;
}

bool History::restore_snapshot(std::size_t index, std::string& error) {
  const Snapshot& snapshot = snapshots_[index];
  if (!machine_.restore(*snapshot.state, error)) return false;
  // The inputs must start at the snapshot's moment, to match the state just restored.
  machine_.replay_inputs(inputs_after(snapshot.at));
  moved();
  return true;
}

std::span<const LiveInput> History::inputs_after(const Moment& at) const {
  const auto first =
      std::find_if(inputs_.begin(), inputs_.end(), [&](const LiveInput& i) { return !before(i.at, at); });
  return {first, inputs_.end()};
}

const History::RecordedStep* History::step_recorded_at(std::uint64_t instructions) const {
  const auto at =
      std::lower_bound(steps_.begin(), steps_.end(), instructions,
                       [](const RecordedStep& step, std::uint64_t count) { return step.instructions < count; });
  return at != steps_.end() && at->instructions == instructions ? &*at : nullptr;
}

std::optional<std::string> History::check_hash(const Snapshot& snapshot) {
  // Nothing returned means the replay matches the recording.
  if (machine_.state_hash() == snapshot.state->hash()) return std::nullopt;
  std::string diff = machine_.state_diff(*snapshot.state);
  while (!diff.empty() && diff.back() == '\n') diff.pop_back();
  char head[160];
  // The difference is appended outside this buffer, so its length is not limited by it.
  std::snprintf(head, sizeof head,
                "the replay drifted from the recorded run at %.6f s of virtual time (instruction %llu): ",
                to_seconds(snapshot.at.time), static_cast<unsigned long long>(snapshot.at.instructions));
  return std::string(head) + (diff.empty() ? std::string("the state hash differs") : diff);
}

// Runs towards the target and repeats recorded steps the way they were made. kReached can also
// mean that the time limit came first, so the caller has to compare moments.
RunStop History::advance(const Moment& target, Ticks time_limit, bool points) {
  while (machine_.moment().instructions < target.instructions) {
    const std::uint64_t count = machine_.moment().instructions;
    RunStop stop;
    if (const RecordedStep* recorded = step_recorded_at(count)) {
      // The exceptions entered at this boundary before the step, then the step.
      while (stop.kind == RunStop::Kind::kReached && machine_.exceptions_taken() < recorded->exceptions &&
             machine_.moment().instructions == count) {
        stop = machine_.step(true, points);
      }
      // With the entries done and the count unchanged, the step itself runs with interrupts kept
      // out, as it did live.
      if (stop.kind == RunStop::Kind::kReached && machine_.moment().instructions == count) {
        stop = machine_.step(false, points);
      }
    } else {
      // Up to the next recorded step, or to the target.
      const auto next =
          std::upper_bound(steps_.begin(), steps_.end(), count,
                           [](std::uint64_t c, const RecordedStep& step) { return c < step.instructions; });
      // From count 100 with a recorded step at 140 and a target of 200, the machine runs to 140,
      // repeats the step, then runs on to 200.
      const bool step_first = next != steps_.end() && next->instructions < target.instructions;
      stop = machine_.run(step_first ? next->instructions : target.instructions,
                          step_first ? time_limit : std::min(target.time, time_limit), points);
    }
    replayed_ += machine_.moment().instructions - count;
    // The time test ends the loop for a target given by time alone, whose count is out of reach.
    if (stop.kind != RunStop::Kind::kReached || machine_.moment().time >= std::min(time_limit, target.time)) {
      return stop;
    }
    // Without progress and without a recorded step to repeat, another round would change nothing
    // and the loop would not end.
    if (machine_.moment().instructions == count && step_recorded_at(count) == nullptr) return stop;
  }
  // At the count: what is left is time asleep, or the entries a recorded step began after.
  if (target.time != kNever && machine_.moment().time < target.time && target.instructions != kAnyCount) {
    // For a target of {100, 5000} reached at {100, 4000}, the count is already met and the machine
    // runs on in time alone.
    return machine_.run(target.instructions, std::min(target.time, time_limit), points);
  }
  const RecordedStep* recorded = step_recorded_at(target.instructions);
  RunStop stop;
  while (target.time == kNever && recorded != nullptr && stop.kind == RunStop::Kind::kReached &&
         machine_.exceptions_taken() < recorded->exceptions && machine_.moment().instructions == target.instructions) {
    stop = machine_.step(true, points);
  }
  return stop;
}

HistoryStop History::failed(std::string message) {
  // Uses the drifted flag for any failure on the way, so callers test that flag before they look
  // at the kind of stop.
  return {RunStop{RunStop::Kind::kStopped}, false, true, std::move(message)};
}

HistoryStop History::replay_to(const Moment& target, bool points) {
  const Replaying replaying(*this);
  for (;;) {
    // Looked up afresh in each round, because a snapshot taken on the way shifts the indexes. With
    // snapshots at 0, 100 and 200, going from 50 to 150 runs to 100, checks the state there, then
    // runs to 150.
    const Moment now = machine_.moment();
    const std::size_t behind = snapshot_before(now);
    const std::size_t ahead = behind + 1;
    const bool snapshot_on_way = ahead < snapshots_.size() && before(snapshots_[ahead].at, target);
    const Moment segment_end = snapshot_on_way ? snapshots_[ahead].at : target;
    // Where the gap is wide, a snapshot every interval on the way.
    const Ticks gap_end = ahead < snapshots_.size() ? snapshots_[ahead].at.time : present_.time;
    Ticks time_limit = kNever;
    // With an interval of 10 and snapshots at 0 and 50, a replay across the gap adds snapshots at
    // 10, 20 and 30; the 20 that then remain are not wide enough for another.
    if (gap_end > snapshots_[behind].at.time + 2 * policy_.interval) {
      time_limit = std::max(now.time, snapshots_[behind].at.time) + policy_.interval;
    }
    const RunStop stop = advance(segment_end, time_limit, points);
    if (stop.kind != RunStop::Kind::kReached) return ended(stop);
    const Moment reached = machine_.moment();
    // Stopped by the time limit short of the segment's end: keep this moment and go on.
    if (time_limit != kNever && reached.time >= time_limit && before(reached, segment_end)) {
      snapshot_on_the_way();
      continue;
    }
    if (!snapshot_on_way) return ended(stop);
    // A replay that follows the recording lands exactly on the snapshot's moment. The place is
    // compared first, then the whole state by its hash.
    if (!same(reached, segment_end)) {
      return failed("the replay came to instruction " + std::to_string(reached.instructions) + " at tick " +
                    std::to_string(reached.time) + ", not to the recorded instruction " +
                    std::to_string(segment_end.instructions) + " at tick " + std::to_string(segment_end.time));
    }
    if (auto drift = check_hash(snapshots_[ahead])) return failed(*drift);
  }
}

HistoryStop History::step_back() {
  if (snapshots_.empty()) return history_begins();
  const Moment now = machine_.moment();
  const Moment& first = snapshots_.front().at;
  if (!before(first, now)) return history_begins();
  std::string error;
  if (!enter_past(error)) return failed(error);
  const Moment target = after_instructions(now.instructions - 1);
  // At count 0 the subtraction above has wrapped around, so that case is tested first.
  if (now.instructions == 0 || before(target, first) || now.instructions - 1 < first.instructions) {
    // Not a whole instruction left before this moment: the start of history.
    if (!restore_snapshot(0, error)) return failed(error);
    return history_begins();
  }
  // From instruction 500 the target is the last moment at 499; with a snapshot at 400 the replay
  // covers 99 instructions.
  if (!restore_snapshot(snapshot_before(target), error)) return failed(error);
  HistoryStop stop = replay_to(target, false);
  // Listeners were told once at the restore; this second call tells them of the place finally
  // reached.
  moved();
  return stop;
}

HistoryStop History::replay_to_event(std::size_t index, std::size_t events) {
  std::string error;
  if (!restore_snapshot(index, error)) return failed(error);
  for (std::size_t seen = 0;;) {
    HistoryStop stop = replay_to(present_, true);
    // The first pass counted this many stops, so running out of them means that the replay took
    // another course.
    if (stop.drifted || !is_event(stop.stop)) return failed("the replay lost the stop it had found");
    // replay_to() has given up its own guard by now, but the step that follows still belongs to
    // the replay.
    const Replaying replaying(*this);
    if (++seen == events) {
      // A watched access is shown done, as a forward watchpoint shows it.
      if (stop.stop.kind == RunStop::Kind::kWatchpoint) machine_.step(false, false);
      return stop;
    }
    // Steps past this stop; otherwise the next round would find the same one again.
    machine_.step(false, false);
  }
}

HistoryStop History::continue_back() {
  if (snapshots_.empty()) return history_begins();
  // Stops can only be found by running forward, so segments between snapshots are searched from
  // the latest back. With snapshots at 0, 100 and 200 and breakpoint hits at 120 and 170, going
  // back from 250 finds none after 200, counts two after 100, and replays to the second, at 170.
  Moment end = machine_.moment();
  if (!before(snapshots_.front().at, end)) return history_begins();
  std::string error;
  if (!enter_past(error)) return failed(error);
  while (before(snapshots_.front().at, end)) {
    // The snapshot before the segment's end, looked up afresh: replays add snapshots.
    std::size_t index = snapshot_before(end);
    // A snapshot at the end itself would give an empty segment. The loop's condition ensures that
    // an earlier one exists.
    if (same(snapshots_[index].at, end)) --index;
    const Moment from = snapshots_[index].at;
    if (!restore_snapshot(index, error)) return failed(error);
    // The segment's stops before its end, counted; the last is the answer.
    std::size_t events = 0;
    for (;;) {
      HistoryStop stop = replay_to(end, true);
      if (stop.drifted) return stop;
      // A stop at the end itself does not count: it is where the search began, or belongs to the
      // segment already searched.
      if (!is_event(stop.stop) || !before(machine_.moment(), end)) break;
      ++events;
      const Replaying replaying(*this);
      machine_.step(false, false);
    }
    if (events > 0) {
      HistoryStop stop = replay_to_event(snapshot_before(from), events);
      moved();
      return stop;
    }
    end = from;
  }
  // No stop in the whole history: the board is left at its first moment.
  if (!restore_snapshot(0, error)) return failed(error);
  return history_begins();
}

bool History::seek(const Moment& target, std::string& error) {
  if (snapshots_.empty()) {
    error = kNothingKept;
    return false;
  }
  // The upper bound is the saved present while in the past, and the machine's own moment while
  // live.
  if (before(target, snapshots_.front().at) || (in_past_ && before(present_, target)) ||
      (!in_past_ && before(machine_.moment(), target))) {
    error = "that moment is outside the history kept";
    return false;
  }
  if (!enter_past(error)) return false;
  if (!restore_snapshot(snapshot_before(target), error)) return false;
  const HistoryStop stop = replay_to(target, false);
  moved();
  // After a drift the board stays in the past where the replay ended; to_present() can still bring
  // the saved present back.
  if (stop.drifted) {
    error = stop.message;
    return false;
  }
  if (same(machine_.moment(), present_)) became_live();
  return true;
}

bool History::seek_time(Ticks time, std::string& error) {
  if (snapshots_.empty()) {
    error = kNothingKept;
    return false;
  }
  // With an open count, before() compares this target by time alone.
  const Moment target{kAnyCount, time};
  const Ticks end = in_past_ ? present_.time : machine_.moment().time;
  if (time < snapshots_.front().at.time || time > end) {
    char range[96];
    std::snprintf(range, sizeof range, "the history holds %.6f s to %.6f s", to_seconds(snapshots_.front().at.time),
                  to_seconds(end));
    error = range;
    return false;
  }
  if (!enter_past(error) || !restore_snapshot(snapshot_before(target), error)) return false;
  const HistoryStop stop = replay_to(target, false);
  moved();
  if (stop.drifted) {
    error = stop.message;
    return false;
  }
  if (!before(machine_.moment(), present_)) became_live();
  return true;
}

bool History::to_present(std::string& error) {
  if (!in_past_) return true;
  // Restores the saved state instead of replaying, so it does not depend on the replay following
  // the recording. became_live() discards that state and must come after.
  if (!machine_.restore(*present_state_, error)) return false;
  became_live();
  moved();
  return true;
}

std::optional<StoreRecord> History::last_store(std::uint32_t address, std::uint32_t length, std::string& error) {
  if (snapshots_.empty()) {
    error = kNothingKept;
    return std::nullopt;
  }
  const Moment here = machine_.moment();
  // The board is saved here instead of through enter_past(), so that the search can end exactly
  // where it began, live or in the past.
  const std::unique_ptr<SavedState> state = machine_.save(error);
  if (!state) return std::nullopt;
  const bool was_past = in_past_;
  const Moment present = present_;
  std::optional<StoreRecord> found;
  Moment end = here;
  while (!found && before(snapshots_.front().at, end)) {
    std::size_t index = snapshot_before(end);
    if (same(snapshots_[index].at, end)) --index;
    const Moment from = snapshots_[index].at;
    // Leaves the loop without returning, because the board still has to be put back below.
    if (!restore_snapshot(index, error)) break;
    machine_.watch_stores(address, length, [&](const StoreRecord& store) {
      // Later stores overwrite earlier ones, so the last at or before the segment's end remains.
      if (!before(end, store.at)) found = store;
    });
    // While live, present_ is not kept up to date, but replay_to() and thin() read it. The old
    // value is put back after the search.
    if (!was_past) present_ = here;
    const HistoryStop stop = replay_to(end, false);
    // Done before the loop can be left, since the callback refers to local variables.
    machine_.unwatch_stores();
    if (stop.drifted) {
      error = stop.message;
      found.reset();
      break;
    }
    end = from;
  }
  present_ = present;
  std::string restore_error;
  // Failing to put the board back outweighs a store that was found.
  if (!machine_.restore(*state, restore_error)) {
    error = restore_error;
    return std::nullopt;
  }
  // In the past the recorded inputs still ahead are handed over again; a live board must have
  // none.
  machine_.replay_inputs(was_past ? inputs_after(here) : std::span<const LiveInput>{});
  moved();
  return found;
}

void History::moved() const {
  for (const auto& listener : moved_) listener();
}

HistoryFigures History::figures() const {
  HistoryFigures figures;
  figures.first = snapshots_.empty() ? Moment{} : snapshots_.front().at;
  figures.present = in_past_ ? present_ : machine_.moment();
  figures.snapshots = snapshots_.size();
  // Recorded steps are counted with the inputs, as a replay needs both.
  figures.inputs = inputs_.size() + steps_.size();
  figures.bytes = bytes_held();
  figures.replayed_instructions = replayed_;
  return figures;
}

bool parse_history_size(const std::string& text, std::size_t& bytes) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) ++digits;
  // Twelve digits at most, so stoull cannot overflow.
  if (digits == 0 || digits > 12) return false;
  std::uint64_t value = std::stoull(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  constexpr std::pair<const char*, int> kUnits[] = {{"", 0}, {"k", 10}, {"K", 10}, {"M", 20}, {"G", 30}};
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    // The limit is 2^40 bytes, tested before the shift so that nothing overflows: "1024G" is taken
    // and "1025G" refused, while "64M" gives 67108864.
    if (value > (std::uint64_t{1} << (40 - shift))) return false;
    bytes = static_cast<std::size_t>(value << shift);
    // A size of zero is refused, although `bytes` has been set by then.
    return bytes > 0;
  }
  return false;
}

}  // namespace qor::sim::debug
