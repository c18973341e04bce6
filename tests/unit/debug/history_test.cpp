// The history's reverse commands against the small machine of fake_machine.h,
// whose debugger steps change its course.

#include "sim/debug/history.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/unit/debug/fake_machine.h"

namespace qor::sim::debug {
namespace {

using testing_fake::FakeMachine;
using testing_fake::FakeState;
using testing_fake::kDmaChannel;
using testing_fake::kDmaPeriod;
using testing_fake::kDmaTarget;
using testing_fake::kStoreAddress;
using testing_fake::run_live_to;

// Goes 60 steps forward, keeping each state, then 60 back and 60 forward again, comparing whole
// states. The steps cover 600 ticks, so several interrupts come due while the steps hold them out;
// a replay that took one would change `acc` and fail the comparison.
TEST(History, ReverseStepsLandOnTheStatesOfTheForwardSteps) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 333);
  // Forward steps that keep the interrupt out: a free replay would not come out like them.
  std::vector<FakeState> seen{machine.state()};
  // seen[0] is the state before the first step and seen[i] the state after i steps, so the way
  // back starts at 59: the first step back undoes step 60.
  for (int i = 0; i < 60; ++i) {
    history.run_forward(true, false);
    seen.push_back(machine.state());
  }
  for (int i = 59; i >= 0; --i) {
    const HistoryStop stop = history.step_back();
    ASSERT_FALSE(stop.drifted) << stop.message;
    ASSERT_FALSE(stop.at_begin);
    ASSERT_TRUE(machine.state() == seen[static_cast<std::size_t>(i)]) << "step back " << 60 - i;
  }
  EXPECT_TRUE(history.in_past());
  // Forward again over the same steps, then the present: live from there.
  for (int i = 1; i <= 60; ++i) {
    history.run_forward(true, false);
    ASSERT_TRUE(machine.state() == seen[static_cast<std::size_t>(i)]) << "step forward " << i;
  }
  EXPECT_FALSE(history.in_past());
}

TEST(History, StepBackAtTheStartOfHistoryStaysThere) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  run_live_to(machine, history, 40);
  // History starts here at count 40, not at the machine's beginning, so 40 is the earliest moment
  // to go back to.
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 42);
  // From 42 these two reach 41 and 40. Landing on the first moment is still an ordinary stop;
  // `at_begin` comes only when a command finds nothing earlier.
  EXPECT_FALSE(history.step_back().at_begin);
  EXPECT_FALSE(history.step_back().at_begin);
  EXPECT_EQ(machine.moment().instructions, 40u);
  const HistoryStop stop = history.step_back();
  EXPECT_TRUE(stop.at_begin);
  EXPECT_EQ(machine.moment().instructions, 40u);
  EXPECT_TRUE(history.continue_back().at_begin);
}

struct BackCase {
  const char* name;
  std::size_t memory;  // small: the history thins its snapshots as it goes
};
constexpr BackCase kBackCases[] = {{"Dense", HistoryPolicy::kDefaultMemory}, {"Thinned", 40 * sizeof(FakeState)}};

class ReverseContinue : public testing::TestWithParam<BackCase> {};

// Takes twelve forward hits of breakpoint 7, then expects `continue_back` to give the same states
// in reverse order. The address is the count modulo 20, so the hits come at counts 7, 27 and so on
// to 227.
TEST_P(ReverseContinue, StopsAtEachEarlierBreakpointHitThenAtTheBeginning) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy(GetParam().memory));
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  machine.breakpoints = {7};
  std::vector<FakeState> hits;
  // Breakpoint 7 is not reached where an interrupt is taken before it; these are the hits.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(history.run_forward(false, true).stop.kind, RunStop::Kind::kBreakpoint);
    hits.push_back(machine.state());
  }
  machine.breakpoints = {7, 13};
  // Ten more instructions lead from 227 to 237 and pass 233, whose address is 13; that is the
  // nearest hit going back.
  run_live_to(machine, history, machine.moment().instructions + 10);
  // 13 is set only now but it was passed too: going back stops there first.
  HistoryStop stop = history.continue_back();
  ASSERT_EQ(stop.stop.kind, RunStop::Kind::kBreakpoint);
  EXPECT_EQ(machine.state().pc(), 13u);
  machine.breakpoints = {7};
  for (int i = 11; i >= 0; --i) {
    stop = history.continue_back();
    ASSERT_FALSE(stop.drifted) << stop.message;
    ASSERT_EQ(stop.stop.kind, RunStop::Kind::kBreakpoint) << "hit " << i;
    ASSERT_TRUE(machine.state() == hits[static_cast<std::size_t>(i)]) << "hit " << i;
  }
  stop = history.continue_back();
  EXPECT_TRUE(stop.at_begin);
  EXPECT_EQ(machine.moment().instructions, 0u);
  // Forward from the beginning: the first hit again, and the present is reached.
  EXPECT_EQ(history.run_forward(false, true).stop.kind, RunStop::Kind::kBreakpoint);
  EXPECT_TRUE(machine.state() == hits[0]);
  if (std::string(GetParam().name) == "Thinned") {
    EXPECT_LE(history.figures().bytes, GetParam().memory);
  }
}

INSTANTIATE_TEST_SUITE_P(History, ReverseContinue, testing::ValuesIn(kBackCases),
                         [](const testing::TestParamInfo<BackCase>& info) { return info.param.name; });

TEST(History, AWatchpointGoingBackStopsWithTheStoreDone) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 500);
  // The last store to byte 9 before count 500, from a plain run of the same machine.
  FakeMachine reference;
  // Byte 9 is stored when the count is 5 modulo 20 and 9 modulo 16: at 25, 105 and every 80 after
  // that, so the last one before 500 is 425. A step that only takes an interrupt leaves the count
  // alone, and the store is then noted twice with the same count.
  std::uint64_t last_store = 0;
  while (reference.moment().instructions < 500) {
    const FakeState before = reference.state();
    reference.step(true, false);
    if (before.pc() == kStoreAddress && before.count % 16 == 9) last_store = before.count;
  }
  ASSERT_NE(last_store, 0u);
  machine.watched = {9};
  const HistoryStop stop = history.continue_back();
  ASSERT_EQ(stop.stop.kind, RunStop::Kind::kWatchpoint);
  EXPECT_EQ(stop.stop.address, 9u);
  // Running forward, the machine stops on a watched store before executing it, at 425. Going back
  // must stop just after it, at 426, where the byte holds the new value.
  EXPECT_EQ(machine.moment().instructions, last_store + 1);
}

// The core stores only at counts of 5 modulo 20, so the byte, the count modulo 16, is 1, 5, 9 or
// 13. Byte 3 is therefore written by DMA alone, and byte 15 by nothing.
TEST(History, WhoWroteNamesTheLastCoreStoreAndTheLastDmaStore) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 700);
  const FakeState here = machine.state();
  const std::optional<StoreRecord> core = history.last_store(9, 1, error);
  ASSERT_TRUE(core) << error;
  EXPECT_EQ(core->dma_channel, 0);
  EXPECT_EQ(core->pc, kStoreAddress);
  EXPECT_LT(core->at.instructions, 700u);
  // Core stores to byte 9 are 80 instructions apart, the last at 665, so a record more than 320
  // back would mean that newer ones were missed.
  EXPECT_GE(core->at.instructions, 700u - 320u);
  const std::optional<StoreRecord> dma = history.last_store(kDmaTarget, 1, error);
  ASSERT_TRUE(dma) << error;
  EXPECT_EQ(dma->dma_channel, kDmaChannel);
  // Equal quotients mean no DMA store came due between the record and now. Here 7000 / 333 is 21,
  // and the store due at 21 * 333 = 6993 happens at tick 7000, the first boundary from it.
  EXPECT_EQ(dma->at.time / kDmaPeriod, here.time / kDmaPeriod);
  // The board is back where it was, and a byte nobody wrote has no writer.
  EXPECT_TRUE(machine.state() == here);
  // No record with an empty error means the search ran and found no store; a search that could not
  // run leaves a message instead.
  EXPECT_FALSE(history.last_store(15, 1, error));
  EXPECT_EQ(error, "");
}

TEST(History, AReplayThatDriftsNamesTheField) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 300);
  // From now on the instruction that brings the count to 150 adds 7 to `acc`, while the snapshots
  // already taken keep the old values.
  machine.drift_at(150);
  HistoryStop stop;
  for (int i = 0; i < 200 && !stop.drifted; ++i) stop = history.step_back();
  ASSERT_FALSE(stop.drifted);
  // Going back to before the change and forward again passes snapshots after it.
  machine.breakpoints = {};
  ASSERT_TRUE(history.seek(Moment{120, kNever}, error)) << error;
  stop = history.run_forward(false, true);
  // The difference cannot fade before the next snapshot: multiplying by 31, an odd number, maps
  // different 32-bit values to different ones, as do the addition and the interrupt's XOR.
  ASSERT_TRUE(stop.drifted);
  EXPECT_NE(stop.message.find("fake.acc"), std::string::npos) << stop.message;
}

TEST(History, RecordedInputsReplayAndTheFutureCanBeLeft) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 200);
  LiveInput typed;
  typed.kind = LiveInput::Kind::kConsole;
  typed.text = "ab";
  // `record` only keeps the input for replays; the test applies it to the live machine itself. The
  // two characters add 2000 to `acc` at count 200.
  ASSERT_TRUE(history.record(typed));
  machine.apply(typed);
  run_live_to(machine, history, 400);
  const FakeState present = machine.state();
  ASSERT_TRUE(history.seek(Moment{150, kNever}, error)) << error;
  EXPECT_TRUE(machine.replayed) << "a seek replays";
  EXPECT_FALSE(history.record(typed)) << "inputs in the past are the recorded ones";
  // The run passes count 200 in the past, so the recorded input has to be delivered there for the
  // state at 400 to match.
  run_live_to(machine, history, 400);
  EXPECT_TRUE(machine.state() == present);
  EXPECT_FALSE(history.in_past());
  EXPECT_FALSE(machine.replaying) << "halted, the board is replaying nothing";
  // Back again, a change: the moment becomes the present and the board runs live from it.
  ASSERT_TRUE(history.seek(Moment{150, kNever}, error)) << error;
  history.forget_future();
  EXPECT_FALSE(history.in_past());
  EXPECT_EQ(history.figures().present.instructions, 150u);
  run_live_to(machine, history, 400);
  EXPECT_NE(machine.state().acc, present.acc) << "without the typed input the run differs";
  // The detach: back to the present from anywhere.
  ASSERT_TRUE(history.seek(Moment{300, kNever}, error)) << error;
  ASSERT_TRUE(history.to_present(error)) << error;
  EXPECT_EQ(machine.moment().instructions, 400u);
  EXPECT_FALSE(history.in_past());
}

TEST(History, MemoryStaysBoundedAndGapsGrowWithAge) {
  FakeMachine machine;
  machine.padding_ = 1000;
  const std::size_t limit = 50 * (sizeof(FakeState) + 1000 + 64);
  History history(machine, testing_fake::fake_policy(limit, 20'000));
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 20'000);  // 200'000 ticks: 2000 intervals
  const HistoryFigures f = history.figures();
  EXPECT_LE(f.bytes, limit);
  // Guards the other side: the bound has room for about 50, and a history that kept far fewer
  // would meet it too.
  EXPECT_GE(f.snapshots, 40u);
  // Some span beyond what 50 dense snapshots cover, bounded by the widest gap allowed.
  EXPECT_GT(f.present.time - f.first.time, Ticks{50 * 100});
  EXPECT_LE(f.present.time - f.first.time, Ticks{50 * 20'000});
  ASSERT_TRUE(history.seek(Moment{f.first.instructions + 5, kNever}, error)) << error;
  EXPECT_TRUE(history.seek(Moment{f.present.instructions - 1, kNever}, error)) << error;
  EXPECT_FALSE(history.seek(Moment{f.first.instructions - 1, kNever}, error));
}

TEST(History, SeekingATimeStopsAtTheFirstBoundaryFromIt) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  ASSERT_TRUE(history.start(error)) << error;
  run_live_to(machine, history, 600);
  // The order matters for the check after the loop, which needs 6000, the present, to be the last
  // seek.
  for (const Ticks time : {Ticks{0}, Ticks{1234}, Ticks{5995}, Ticks{6000}}) {
    SCOPED_TRACE(time);
    ASSERT_TRUE(history.seek_time(time, error)) << error;
    // Boundaries are 10 ticks apart and the time rounds up: 1234 gives 1240, 5995 gives 6000, and
    // 0 stays 0.
    EXPECT_EQ(machine.moment().time, (time + 9) / 10 * 10);
  }
  EXPECT_FALSE(history.in_past()) << "the present's own time is the present";
  EXPECT_FALSE(history.seek_time(6001, error));
  EXPECT_NE(error.find("the history holds 0.000000 s to"), std::string::npos) << error;
}

TEST(History, ABoardThatCannotBeSavedYetStartsItsHistoryLater) {
  FakeMachine machine;
  History history(machine, testing_fake::fake_policy());
  std::string error;
  machine.refuse_saves = true;
  EXPECT_FALSE(history.start(error));
  EXPECT_EQ(error, "the fake refuses");
  EXPECT_TRUE(history.step_back().at_begin);
  EXPECT_FALSE(history.last_store(9, 1, error));
  EXPECT_NE(error.find("no moment is kept yet"), std::string::npos);
  run_live_to(machine, history, 100);
  machine.refuse_saves = false;
  // `start` is not called again; the history has to take its first snapshot during this run, so
  // nothing before 100 can be held.
  run_live_to(machine, history, 300);
  EXPECT_GE(history.figures().first.instructions, 100u);
  EXPECT_FALSE(history.step_back().at_begin);
  EXPECT_EQ(machine.moment().instructions, 299u);
}

struct SizeCase {
  const char* text;
  bool ok;
  std::size_t bytes;
};
// Units count in powers of two, so 64k is 65536. The last row's number alone fits 64 bits, but
// times 2^30 it is about 1.07e23, past the 64-bit limit of about 1.8e19.
constexpr SizeCase kSizes[] = {{"256M", true, std::size_t{256} << 20},
                               {"64k", true, 64 << 10},
                               {"1G", true, std::size_t{1} << 30},
                               {"4096", true, 4096},
                               {"0", false, 0},
                               {"", false, 0},
                               {"12X", false, 0},
                               {"-5M", false, 0},
                               {"99999999999999G", false, 0}};

TEST(History, SizesParseWithTheirUnits) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.text);
    std::size_t bytes = 0;
    EXPECT_EQ(parse_history_size(c.text, bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace qor::sim::debug
