// Whole runs saved in memory and resumed on a fresh board: the demo on the
// image, saved at moments where much is under way (a picture read, a fill, an
// I2C transaction, a busy wait, an interrupt handler, ...) and run to its end on
// a board that starts from the snapshot alone, gives the console, link log,
// frame buffer and final state of the run that was never interrupted. And the
// drift check names the field that a model forgot to list.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/board/snapshot.h"
#include "sim/cortex_m3/elf_image.h"
#include "sim/front/drift_check.h"
#include "sim/front/scenario.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::QorBoard;
using qor::sim::SimulationStop;
using qor::sim::Snapshot;
using qor::sim::Ticks;

const std::string& demo_card() {
  static const qor::test::ScratchDir dir("run-state-card");
  static const std::string card = [] {
    std::string path = (dir / "demo.img").string();
    EXPECT_EQ(std::system(("'" QOR_CARD "' demo '" + path + "' > /dev/null").c_str()), 0);
    return path;
  }();
  return card;
}

// The delivered image on a board wired as qor-sim wires it, running the demo,
// with its link log kept.
class DemoRun {
 public:
  DemoRun() {
    board_.display().configure(qor::sim::DisplayLink::kSerial, 800, 480);
    std::string error;
    auto image = qor::sim::m3::ElfImage::read(QOR_IMAGE, error);
    if (!image || !board_.load_image(*image, error) || !board_.insert_card_file(demo_card(), std::nullopt, error)) {
      error_ = std::string(QOR_IMAGE) + ": " + error;
      return;
    }
    board_.attach_touch(qor::sim::TouchModel::kGt911);
    runner_ = std::make_unique<qor::sim::ScenarioRunner>(
        board_, qor::sim::Scenario::parse(qor::sim::kDemoScenario, "<demo>"), scratch_.path().string());
    board_.display().add_transaction_listener(
        [this](const qor::sim::DisplayTransaction& t) { link_.push_back(qor::sim::format_transaction(t)); });
  }
  const std::string& error() const { return error_; }
  QorBoard& board() { return board_; }
  qor::sim::ScenarioRunner& runner() { return *runner_; }
  const std::vector<std::string>& link() const { return link_; }

  // From power-on to the demo's end.
  SimulationStop run() {
    runner_->begin();
    return board_.run_image();
  }
  // From `snapshot` to the demo's end.
  SimulationStop resume(const Snapshot& snapshot) {
    std::string error;
    if (!board_.restore(snapshot, error) || !runner_->after_restore(error)) return SimulationStop{2, error};
    return board_.resume_image();
  }

 private:
  qor::test::ScratchDir scratch_{"run-state"};
  QorBoard board_;
  std::unique_ptr<qor::sim::ScenarioRunner> runner_;
  std::vector<std::string> link_;
  std::string error_;
};

// A moment of the demo: from `from` on, the first time `at` holds (checked every 2 us).
struct Moment {
  const char* name;
  Ticks from;
  std::function<bool(QorBoard&)> at;
};

bool always(QorBoard&) { return true; }

const Moment kMoments[] = {
    {"TouchBringUp", from_ms(2200), [](QorBoard& b) { return b.touch_controller()->bus().being_read(); }},
    {"MidFill", from_ms(7100), always},
    {"MidKeyPress", from_ms(7430), [](QorBoard& b) { return b.keys().pressed(qor::sim::Key::kStep); }},
    {"MidPictureRead", from_ms(7950),
     [](QorBoard& b) { return b.sd_card()->state() == qor::sim::SdCard::State::kData; }},
    {"MidPictureStream", from_ms(8150), always},
    {"MidConsoleLine", from_ms(8388), [](QorBoard& b) { return !b.console().at_line_start(); }},
    {"MidBusyWait", from_ms(8641), [](QorBoard& b) { return b.display().busy(); }},
    {"InsideAnInterruptHandler", from_ms(8700), [](QorBoard& b) { return b.core()->current_exception() != 0; }},
    {"TouchPolling", from_ms(9450), [](QorBoard& b) { return b.touch_controller()->bus().being_read(); }},
    {"MidI2cByteWithFingerDown", from_ms(9360), [](QorBoard& b) { return b.touch_controller()->bus().pointer() != 0; }},
};

// Saves the board at the moment, where it can be taken whole, with the number
// of transactions the link log holds then.
class SaveAt {
 public:
  SaveAt(DemoRun& run, const Moment& moment) : run_(run), moment_(moment) {
    run.board().clock().observe_at(moment.from, [this] { probe(); });
  }
  std::optional<Snapshot> snapshot;
  std::size_t link_lines = 0;
  std::string error;  // why the board could not be saved

 private:
  void probe() {
    if (!moment_.at(run_.board())) {
      run_.board().clock().observe_in(from_us(2), [this] { probe(); });
      return;
    }
    qor::sim::at_whole_moment(run_.board(), [this] {
      snapshot.emplace();
      if (!run_.board().save(*snapshot, error)) snapshot.reset();
      link_lines = run_.link().size();
    });
  }
  DemoRun& run_;
  const Moment& moment_;
};

class RoundTrip : public ::testing::TestWithParam<Moment> {};

TEST_P(RoundTrip, FreshBoardFromTheSnapshotEndsAsTheWholeRun) {
  const Moment& moment = GetParam();
  std::optional<Snapshot> snapshot;
  std::size_t link_at_save = 0;
  std::string console;
  std::vector<std::string> link;
  std::vector<std::uint16_t> frame;
  std::uint64_t final_hash = 0;
  {
    DemoRun whole;
    ASSERT_EQ(whole.error(), "");
    SaveAt save(whole, moment);
    const SimulationStop stop = whole.run();
    ASSERT_EQ(stop.reason, "scenario finished");
    ASSERT_TRUE(save.snapshot.has_value()) << "the moment never came " << save.error;
    snapshot = std::move(save.snapshot);
    link_at_save = save.link_lines;
    console = whole.board().console().text();
    link = whole.link();
    frame = whole.board().display().frame_buffer();
    final_hash = whole.board().state_hash();
  }
  DemoRun resumed;
  ASSERT_EQ(resumed.error(), "");
  const SimulationStop stop = resumed.resume(*snapshot);
  ASSERT_EQ(stop.reason, "scenario finished");
  EXPECT_EQ(resumed.board().console().text(), console);
  // The link log of the resumed board: the transactions that ended after the moment.
  EXPECT_EQ(resumed.link(),
            std::vector<std::string>(link.begin() + static_cast<std::ptrdiff_t>(link_at_save), link.end()));
  EXPECT_TRUE(resumed.board().display().frame_buffer() == frame);
  EXPECT_EQ(resumed.board().state_hash(), final_hash);
}

INSTANTIATE_TEST_SUITE_P(Demo, RoundTrip, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// A model that lists its total but forgets the step it adds each millisecond:
// a restored board goes on with the step it has, not the one it had.
class ForgetfulCounter : public qor::sim::EventOwner {
 public:
  explicit ForgetfulCounter(QorBoard& board) : board_(board), owner_(board.clock().add_owner("forgetful", *this)) {
    board.add_state_list("forgetful", [this](qor::sim::StateList& list) { list("total", total_); });
    board.clock().schedule_in(from_ms(1), owner_, 0);
  }
  ~ForgetfulCounter() {
    board_.remove_state_list("forgetful");
    board_.clock().remove_owner(owner_);
  }
  ForgetfulCounter(const ForgetfulCounter&) = delete;
  ForgetfulCounter& operator=(const ForgetfulCounter&) = delete;
  void on_clock_event(std::uint32_t, std::uint64_t) override {
    total_ += step_++;
    board_.clock().schedule_in(from_ms(1), owner_, 0);
  }

 private:
  QorBoard& board_;
  qor::sim::VirtualClock::OwnerId owner_;
  std::uint64_t total_ = 0;
  std::uint64_t step_ = 1;  // deliberately not in the list
};

TEST(DriftCheck, NamesTheFieldThatAnUnlistedOneMadeDrift) {
  DemoRun run;
  ASSERT_EQ(run.error(), "");
  ForgetfulCounter counter(run.board());
  bool muted = false;
  qor::sim::DriftCheck check(run.board(), run.runner(), from_ms(100), [&muted](bool on) { muted = on; });
  run.runner().begin();
  check.start();
  const SimulationStop stop = run.board().run_image();
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.reason,
            "--check-replay: the run from 0.000000 s to 0.100000 s, run again from its start, ended in another "
            "state: forgetful.total drifted");
  EXPECT_FALSE(muted) << "the outputs stay muted after the check";
}

// Without the forgetful model the same check passes its intervals.
TEST(DriftCheck, PassesIntervalsOfTheDemo) {
  DemoRun run;
  ASSERT_EQ(run.error(), "");
  qor::sim::DriftCheck check(run.board(), run.runner(), from_ms(100), [](bool) {});
  run.runner().begin();
  check.start();
  run.board().stop_at(from_ms(2500));
  const SimulationStop stop = run.board().run_image();
  EXPECT_EQ(stop.reason, "stop time reached");
  EXPECT_GE(check.intervals(), 24u);
}

}  // namespace
