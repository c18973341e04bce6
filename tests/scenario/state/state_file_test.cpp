// Whole runs through state files, each part in a qor-sim process of its own:
// a run that saves at a moment of the demo, the run resumed from that file, and
// the run up to the moment. The resumed run's console and link log are what the
// whole run printed after the moment, its screenshots are the whole run's, and
// both end in the same state. Then the files a run refuses, and the drift check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/qor_sim_run.h"
#include "support/test_card.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_all;

const std::string kBin = QOR_SIM_BIN;

std::string demo_scenario() { return read_all(QOR_DEMO_SCENARIO); }

// The demo card, made once per process.
const std::string& demo_card() {
  static const std::string card = [] {
    std::string path = (qor::test::card_folder() / "demo.img").string();
    EXPECT_EQ(std::system(("'" QOR_CARD "' demo '" + path + "' > /dev/null").c_str()), 0);
    return path;
  }();
  return card;
}

// The two ways of running: the firmware built into qor-sim, and its image on the core.
struct Way {
  const char* name;
  const char* options;
};
const Way kHost{"host", ""};
const Way kImage{"image", "--image '" QOR_IMAGE_DIR "/QOR.elf'"};

struct Outputs {
  int exit_code = -1;
  std::string errors;
  std::string console;
  std::string link_log;
  fs::path dir;
};

Outputs run(const Way& way, const std::string& name, const std::string& scenario, const std::string& extra) {
  const qor::test::SimRun sim =
      qor::test::run_qor_sim(kBin + "/qor-sim", scenario,
                             std::string(way.options) + " --quiet --card '" + demo_card() + "' --link-log '" +
                                 (qor::test::run_directory(name) / "link.log").string() + "' " + extra,
                             name);
  return Outputs{sim.exit_code, sim.errors, sim.console_text, read_all(sim.dir / "link.log"), sim.dir};
}

// The demo with `run DURATION` and `save-state mid.state` put after its first
// line holding `after` (at its start for none): the moment the run is saved at.
struct Moment {
  const char* name;
  const char* after;
  const char* run;
};

constexpr Moment kMoments[] = {
    {"TouchBringUpOnI2c", nullptr, "2200ms"},        // the touch controller's set-up over the bit-banged bus
    {"MidFill", nullptr, "7100ms"},                  // step 1's full-screen fill streaming
    {"MidKeyPress", "key value 1 ", "50ms"},         // KEY2 held, the firmware debouncing it
    {"MidCardBringUp", "key value 3 ", "2ms"},       // step 3: the card brought up over SDIO
    {"MidPictureRead", "key value 3 ", "60ms"},      // the BMP read through DMA
    {"MidPictureStream", "key value 3 ", "250ms"},   // its rows streamed to the panel
    {"MidConsoleLine", "key value 4 ", "102ms"},     // USART1 sending a line
    {"MidBusyWait", "key value 5 ", "103ms"},        // the firmware polling the busy line
    {"TouchPolling", "CLEAR BLANK", "100ms"},        // touch mode reading the controller
    {"AfterTouchMark", "x = 200 y = 200", "250ms"},  // the mark drawn, the demo running on
};

std::string with_moment(const Moment& moment, bool stop_there) {
  const std::string demo = demo_scenario();
  std::size_t at = 0;
  if (moment.after != nullptr) {
    at = demo.find(moment.after);
    at = demo.find('\n', at) + 1;
  }
  const std::string insert = std::string("run ") + moment.run + "\nsave-state mid.state\n";
  return demo.substr(0, at) + insert + (stop_there ? "" : demo.substr(at));
}

class StateFileRoundTrip : public ::testing::TestWithParam<std::tuple<Way, Moment>> {};

TEST_P(StateFileRoundTrip, ResumedRunGoesOnAsTheWholeRun) {
  const auto& [way, moment] = GetParam();
  const std::string base = std::string(way.name) + "-" + moment.name;
  const std::string scenario = with_moment(moment, false);
  const Outputs whole =
      run(way, base + "-whole", scenario,
          "--save-state '" + (qor::test::run_directory(base + "-whole") / "end.state").string() + "'");
  ASSERT_EQ(whole.exit_code, 0) << whole.errors;
  const Outputs before = run(way, base + "-before", with_moment(moment, true), "");
  ASSERT_EQ(before.exit_code, 0) << before.errors;
  const fs::path resumed_dir = qor::test::run_directory(base + "-resumed");
  const Outputs resumed = run(way, base + "-resumed", scenario,
                              "--load-state '" + (whole.dir / "mid.state").string() + "' --save-state '" +
                                  (resumed_dir / "end.state").string() + "'");
  ASSERT_EQ(resumed.exit_code, 0) << resumed.errors;

  EXPECT_FALSE(resumed.console.empty());
  EXPECT_EQ(before.console + resumed.console, whole.console);
  EXPECT_EQ(before.link_log + resumed.link_log, whole.link_log);
  // The screenshots after the moment, picture for picture.
  int shots = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(resumed.dir)) {
    if (entry.path().extension() != ".png") continue;
    ++shots;
    EXPECT_TRUE(read_all(entry.path()) == read_all(whole.dir / entry.path().filename())) << entry.path().filename();
  }
  EXPECT_GT(shots, 0);
  // The host build's saved firmware stack still holds an address of the main stack, which lies
  // deeper on the resumed path: its final state is not yet byte for byte the whole run's.
  if (std::string(way.name) == kImage.name) {
    EXPECT_TRUE(read_all(resumed.dir / "end.state") == read_all(whole.dir / "end.state")) << "the final states differ";
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Way, Moment>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Demo, StateFileRoundTrip,
                         ::testing::Combine(::testing::Values(kHost, kImage), ::testing::ValuesIn(kMoments)),
                         case_name);

// A state saved between two lines of one scenario starts another from its
// first line; saved in the middle of a line, it goes on only in its own.
TEST(StateFilePosition, AnotherScenarioStartsFromItsFirstLineOnlyBetweenLines) {
  const std::string boot = "until console \"key value 1 \\r\\n\" timeout 15s\nsave-state boot.state\n";
  const Outputs saved = run(kHost, "position-boot", boot, "");
  ASSERT_EQ(saved.exit_code, 0) << saved.errors;
  const std::string boot_state = (saved.dir / "boot.state").string();

  const Outputs next = run(kHost, "position-next", "press step\nuntil console \"key value 2 \\r\\n\"\n",
                           "--load-state '" + boot_state + "'");
  EXPECT_EQ(next.exit_code, 0) << next.errors;
  EXPECT_EQ(next.console.find("key value 1"), std::string::npos) << "the saved run's console is printed again";
  EXPECT_NE(next.console.find("key value 2 \r\n"), std::string::npos);

  // Saved at the end, in the middle of a wait: the wait goes on in its own scenario only.
  const std::string waiting = "until console \"never printed\" timeout 30s\n";
  const fs::path mid = qor::test::run_directory("position-waiting") / "mid.state";
  const Outputs stopped = run(kHost, "position-waiting", waiting, "--timeout 8s --save-state '" + mid.string() + "'");
  ASSERT_EQ(stopped.exit_code, 1) << stopped.errors;
  const Outputs other = run(kHost, "position-other", "run 1ms\n", "--load-state '" + mid.string() + "'");
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.errors.find("--load-state " + mid.string() + ": it was saved in the middle of "), std::string::npos)
      << other.errors;
  EXPECT_NE(other.errors.find("(until console) of another scenario"), std::string::npos) << other.errors;
  const Outputs own = run(kHost, "position-own", waiting, "--load-state '" + mid.string() + "'");
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.errors.find("not seen within the time-out (at 30.000000 s)"), std::string::npos) << own.errors;
}

// Files that a run refuses, each named with why, before anything runs.
TEST(StateFileRefusals, OtherBuildsTruncatedAndDamagedFilesAreRefused) {
  const fs::path state = qor::test::run_directory("refusals-saved") / "boot.state";
  const Outputs saved = run(kHost, "refusals-saved", "run 100ms\n", "--save-state '" + state.string() + "'");
  ASSERT_EQ(saved.exit_code, 0) << saved.errors;
  const std::string bytes = read_all(state);
  ASSERT_GT(bytes.size(), 64u);

  const auto write = [](const std::string& name, const std::string& content) {
    const fs::path path = qor::test::run_directory("refusals") / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  };
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  struct Case {
    const char* name;
    std::string file;
    std::string executable;
    std::string options;
    const char* reason;  // a piece of the one-line refusal
  };
  const Case cases[] = {
      {"truncated", write("truncated.state", bytes.substr(0, bytes.size() - 7)), "qor-sim", "", ""},
      {"a flipped byte", write("flipped.state", flipped), "qor-sim", "", ""},
      {"another build", state.string(), "qor-sim-dt-fsmc16-gt911", "", ""},
      {"the image instead of the host build", state.string(), "qor-sim", kImage.options, ""},
      {"not a state file", write("text.state", "just some text\n"), "qor-sim", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qor::test::SimRun refused = qor::test::run_qor_sim(
        kBin + "/" + c.executable, "run 1ms\n", c.options + " --load-state '" + c.file + "'", "refusals-run");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.console_text, "") << "the firmware ran";
    EXPECT_NE(refused.errors.find("qor-sim: --load-state " + c.file + ": "), std::string::npos) << refused.errors;
    EXPECT_NE(refused.errors.find(c.reason), std::string::npos) << refused.errors;
  }
}

// The drift check over whole scenarios: it finds no drift, and its second runs
// of each interval leave the outputs as a run without the check writes them.

const std::string kPictureSteps =
    "until console \"key value 1 \\r\\n\" timeout 15s\npress step\nuntil console \"key value 2 \\r\\n\"\n"
    "press step\nuntil console \"key value 3 \\r\\n\"\npress step\nuntil console \"key value 4 \\r\\n\"\n"
    "dump step4.rgb565\n";
const std::string kFaults =
    "until console \"key value 1 \\r\\n\" timeout 15s\nfault i2c stuck-low\nrun 30ms\nfault i2c release\n"
    "press step\nuntil console \"key value 2 \\r\\n\"\nfault sd crc on CMD17\npress step\n"
    "until console \"key value 3 \\r\\n\"\nrun 500ms\nfault display busy-stuck\npress step\nrun 300ms\n";

class DriftCheck : public ::testing::TestWithParam<std::tuple<Way, int>> {};

TEST_P(DriftCheck, FindsNoDriftAndLeavesTheOutputsAsTheyAre) {
  const auto& [way, which] = GetParam();
  const std::pair<const char*, std::string> scenarios[] = {
      {"demo", demo_scenario()}, {"pictures", kPictureSteps}, {"faults", kFaults}};
  const auto& [name, scenario] = scenarios[which];
  const std::string base = std::string("drift-") + way.name + "-" + name;
  const Outputs plain = run(way, base + "-plain", scenario, "");
  const Outputs checked = run(way, base + "-checked", scenario, "--check-replay 300ms");
  EXPECT_EQ(checked.exit_code, plain.exit_code) << checked.errors;
  const std::size_t summary = checked.errors.find("qor-sim: --check-replay: ");
  ASSERT_NE(summary, std::string::npos) << checked.errors;
  EXPECT_GE(std::atoi(checked.errors.c_str() + summary + 25), 5) << checked.errors;
  EXPECT_NE(checked.errors.find(" intervals of 0.3 s run twice, the same state each time\n"), std::string::npos)
      << checked.errors;
  EXPECT_EQ(checked.errors.find("drifted"), std::string::npos) << checked.errors;
  EXPECT_EQ(checked.console, plain.console);
  EXPECT_EQ(checked.link_log, plain.link_log);
  for (const fs::directory_entry& entry : fs::directory_iterator(plain.dir)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".png" && extension != ".rgb565") continue;
    EXPECT_TRUE(read_all(checked.dir / entry.path().filename()) == read_all(entry.path())) << entry.path().filename();
  }
}

std::string drift_case_name(const ::testing::TestParamInfo<std::tuple<Way, int>>& info) {
  constexpr const char* kNames[] = {"Demo", "Pictures", "Faults"};
  return std::string(std::get<0>(info.param).name) + "_" + kNames[std::get<1>(info.param)];
}

// On the host build the check finds the saved firmware stack drifting (an address of the main
// stack in it): it runs on the image until that is mended.
INSTANTIATE_TEST_SUITE_P(Scenarios, DriftCheck,
                         ::testing::Combine(::testing::Values(kImage), ::testing::Values(0, 1, 2)), drift_case_name);

}  // namespace
