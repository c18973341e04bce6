// Pending clock events are data: saved, restored, and run again at the same
// times in the same order; observers stay out of it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/clock.h"

namespace {

using qor::sim::EventOwner;
using qor::sim::StateList;
using qor::sim::Ticks;
using qor::sim::VirtualClock;

// The defaulted comparison covers time, owner, kind and argument, so comparing two logs also
// compares the order in which the events ran.
struct Ran {
  Ticks when;
  std::string owner;
  std::uint32_t kind;
  std::uint64_t arg;
  bool operator==(const Ran&) const = default;
};

// Records what it runs; kind 1 schedules a follow-up, as models do.
class Recorder final : public EventOwner {
 public:
  // Members are initialised in the order they are declared, so name_ and clock_ are ready when id_
  // registers the owner. The registration must use name_, because the parameter has been moved
  // from by then.
  Recorder(std::string name, VirtualClock& clock, std::vector<Ran>& log)
      : name_(std::move(name)), clock_(clock), log_(log), id_(clock.add_owner(name_, *this)) {}
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override {
    log_.push_back({clock_.now(), name_, kind, arg});
    // A chain started at time 10 with argument 0 runs again at 17, 24, 31, 38 and 45. It ends
    // there, because argument 5 schedules nothing more.
    if (kind == 1 && arg < 5) clock_.schedule_in(7, id_, 1, arg + 1);
  }
  VirtualClock::OwnerId id() const { return id_; }

 private:
  std::string name_;
  VirtualClock& clock_;
  std::vector<Ran>& log_;
  VirtualClock::OwnerId id_;
};

std::vector<std::uint8_t> save(VirtualClock& clock) {
  std::vector<std::uint8_t> bytes;
  StateList list = StateList::saver(bytes);
  clock.list_state(list);
  return bytes;
}

// The check comes between reading and applying, so a state that fails it never reaches
// apply_restored and the pending events stay as they were. An empty string means the restore was
// done.
std::string restore(VirtualClock& clock, const std::vector<std::uint8_t>& bytes) {
  StateList list = StateList::restorer(bytes);
  clock.list_state(list);
  std::string error = clock.check_restored();
  if (error.empty()) clock.apply_restored();
  return error;
}

TEST(ClockEvents, RestoredEventsRunAtTheSameTimesInTheSameOrder) {
  VirtualClock clock;
  std::vector<Ran> log;
  Recorder a("a", clock, log), b("b", clock, log);
  clock.schedule_at(10, a.id(), 1, 0);
  clock.schedule_at(30, b.id(), 2, 42);
  clock.schedule_at(30, a.id(), 3, 43);  // same time: after b's, as scheduled
  const VirtualClock::EventId cancelled = clock.schedule_at(25, b.id(), 4, 0);
  // Running the event at 10 puts its follow-up at 17 on the clock, so the saved state also holds
  // an event that was scheduled by another event.
  clock.advance_to(12);
  const std::vector<std::uint8_t> saved = save(clock);
  clock.advance_to(100);
  // The first entry is the event at 10. It ran before the save, so the restored run cannot repeat
  // it and it is left out of the comparison.
  const std::vector<Ran> first(log.begin() + 1, log.end());

  log.clear();
  ASSERT_EQ(restore(clock, saved), "");
  EXPECT_EQ(clock.now(), 12u);
  // The id a model holds still names its event after the restore.
  EXPECT_TRUE(clock.cancel(cancelled));
  clock.advance_to(100);
  std::vector<Ran> expected = first;
  // The event at 25 was cancelled only after the restore. It is therefore in the first run and
  // must be missing from the second, while the rest has to match exactly.
  std::erase_if(expected, [](const Ran& r) { return r.kind == 4; });
  EXPECT_EQ(log, expected);
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Ran& r) { return r.kind == 4; }), 1);
  ASSERT_GE(log.size(), 3u);
  // The restored log starts with the follow-up at 17, argument 1, so the next entry is the one at
  // 24 with argument 2.
  EXPECT_EQ(log[1], (Ran{24, "a", 1, 2}));
}

TEST(ClockEvents, AnObserverIsNeitherSavedNorTouchedByARestore) {
  VirtualClock clock;
  std::vector<Ran> log;
  Recorder a("a", clock, log);
  int observed = 0;
  clock.schedule_at(50, a.id(), 2, 0);
  const std::vector<std::uint8_t> without = save(clock);
  clock.observe_at(40, [&observed] { ++observed; });
  EXPECT_EQ(save(clock), without);
  EXPECT_EQ(clock.pending_closures(), 0u);

  clock.advance_to(45);
  EXPECT_EQ(observed, 1);
  // This observer is set after the save and is still waiting when the clock goes back from 45 to
  // 0. It has to fire at 60 all the same, while the one that fired at 40 must not fire again.
  clock.observe_at(60, [&observed] { ++observed; });
  ASSERT_EQ(restore(clock, without), "");
  clock.advance_to(100);
  EXPECT_EQ(observed, 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].when, 50u);
}

TEST(ClockEvents, AClosureThatIsBoardStateIsCountedForTheSaveToRefuse) {
  VirtualClock clock;
  const VirtualClock::EventId id = clock.schedule_in(5, [] {});
  EXPECT_EQ(clock.pending_closures(), 1u);
  EXPECT_TRUE(clock.cancel(id));
  EXPECT_EQ(clock.pending_closures(), 0u);
  // A closure leaves the count in two ways, by being cancelled as above or by running as here.
  clock.schedule_in(5, [] {});
  clock.advance(10);
  EXPECT_EQ(clock.pending_closures(), 0u);
}

TEST(ClockEvents, ARestoreRefusesAnEventWhoseOwnerThisClockLacks) {
  VirtualClock saving;
  std::vector<Ran> log;
  Recorder a("a", saving, log), card("sd_card", saving, log);
  saving.schedule_at(10, card.id(), 1, 0);
  const std::vector<std::uint8_t> saved = save(saving);

  VirtualClock other;
  Recorder only_a("a", other, log);
  // This event belongs to the second clock alone. It must still run at 5 after the refusal, and
  // the event of the other clock at 10 must not appear.
  other.schedule_at(5, only_a.id(), 2, 0);
  EXPECT_EQ(restore(other, saved), "a pending event of \"sd_card\" has no owner of that name on this board");
  other.advance_to(20);
  ASSERT_EQ(log.size(), 1u);  // the refused state changed nothing
  EXPECT_EQ(log[0].owner, "a");
}

TEST(ClockEvents, AnOwnerThatLeavesTakesItsEventsAndGetsItsIdBack) {
  VirtualClock clock;
  std::vector<Ran> log;
  auto card = std::make_unique<Recorder>("sd_card", clock, log);
  const VirtualClock::OwnerId id = card->id();
  clock.schedule_at(10, id, 2, 0);
  // The clock calls owners through the reference given at registration, so the owner has to be
  // removed before it is destroyed.
  clock.remove_owner(id);
  card.reset();
  clock.advance_to(20);
  EXPECT_TRUE(log.empty());
  Recorder again("sd_card", clock, log);
  // Registering the same name again gives the same id, so a device that is taken out and put back
  // keeps its number.
  EXPECT_EQ(again.id(), id);
}

}  // namespace
