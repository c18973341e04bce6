// The shipped ARM image on the Cortex-M3 core against the host build of the
// same firmware: the same scenario on both must give the same frames, the same
// display traffic and the same console text, with console times no earlier
// than the host build's (the core's own cycles now count) and within a
// stated factor of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/qor_sim_run.h"

namespace {

using qor::test::read_all;
using qor::test::run_directory;
using qor::test::run_qor_sim;
using qor::test::SimRun;

// Console times of the image: at most this factor of the host build's, plus a margin for the first lines.
constexpr double kTimeFactor = 1.3;
constexpr double kTimeMargin = 0.05;

// Each finger is shorter than one touch poll of either build, so both report
// it once: how often a longer touch is reported follows the poll rate.
const char* const kTouchMarks = R"(until console "key value 1 \r\n" timeout 15s
press mode
until console "CLEAR BLANK"
until console "x = 200 y = 200"
touch 5 5 for 20ms
until console "x = 30 y = 30" timeout 1s
screenshot mark.png
run 100ms
touch 799 479 for 20ms
until console "x = 770 y = 450" timeout 1s
run 100ms
dump marks.rgb565
)";

// Steps 3 and 4 show the card's pictures; without a card they stay black.
const char* const kPictures = R"(until console "key value 1 \r\n" timeout 15s
press step
until console "key value 2 \r\n"
press step
until console "key value 3 \r\n"
dump step03.rgb565
press step
until console "key value 4 \r\n"
dump step04.rgb565
)";

// A data CRC error in the first picture's read, then a card taken out and put back.
const char* const kSdFaults = R"(until console "key value 1 \r\n" timeout 15s
press step
until console "key value 2 \r\n"
fault sd crc on CMD18
press step
until console "key value 3 \r\n"
dump crc.rgb565
card remove
press step
until console "key value 4 \r\n"
dump removed.rgb565
)";

// The module's resistive panel, read over the 16-bit link.
const char* const kResistiveTouch = R"(until console "key value 1 \r\n" timeout 15s
press mode
until console "CLEAR BLANK"
until console "x = 200 y = 200"
touch 300 200 for 20ms
until console "x = 300 y = 200" timeout 2s
run 100ms
dump mark.rgb565
)";

const char* const kTiSteps = R"(until console "key value 1 \r\n" timeout 15s
dump step01.rgb565
press step
until console "key value 2 \r\n"
press step
until console "key value 3 \r\n"
dump step03.rgb565
press step
until console "key value 4 \r\n"
dump step04.rgb565
press step
until console "key value 5 \r\n"
dump step05.rgb565
press mode
until console "x = 200 y = 200"
dump touch.rgb565
)";

// Touch on the turned 480 x 480 panel: each mark under its finger.
const char* const kTiTouch = R"(until console "key value 1 \r\n" timeout 15s
press mode
until console "x = 200 y = 200"
touch 5 6 for 20ms
run 150ms
touch 470 475 for 20ms
run 150ms
touch 100 300 for 20ms
run 150ms
dump marks.rgb565
)";

struct Case {
  const char* name;
  const char* simulator;  // in the host build's bin folder
  const char* image;      // in the stm32 build's bin folder
  const char* scenario;   // nullptr: the built-in demo
  bool card;
};

const Case kCases[] = {
    {"BuiltInDemo", "qor-sim", "QOR.elf", nullptr, true},
    {"TouchMarks", "qor-sim", "QOR.elf", kTouchMarks, true},
    {"PicturesWithoutCard", "qor-sim", "QOR.elf", kPictures, false},
    {"SdFaults", "qor-sim", "QOR.elf", kSdFaults, true},
    {"Fsmc16Pictures", "qor-sim-dt-fsmc16-gt911", "QOR-dt-fsmc16-gt911.elf", kPictures, true},
    {"Fsmc8Pictures", "qor-sim-dt-fsmc8-gt911", "QOR-dt-fsmc8-gt911.elf", kPictures, true},
    {"ResistiveTouch", "qor-sim-dt-fsmc16-rtp", "QOR-dt-fsmc16-rtp.elf", kResistiveTouch, true},
    {"TransmitInterface", "qor-sim-ti-fsmc16-gt911", "QOR_TI.elf", kTiSteps, true},
    {"TransmitInterface8Bit", "qor-sim-ti-fsmc8-gt911", "QOR-ti-fsmc8-gt911.elf", kTiSteps, true},
    {"TransmitInterfaceTouch", "qor-sim-ti-fsmc16-gt911", "QOR_TI.elf", kTiTouch, false},
};

// Lines that count polls of the module's busy line, and the resistive panel's
// samples per second: how many there are follows the CPU's speed, which is
// the one thing the two builds do not share.
bool counts_polls(const std::string& line) {
  return line.find("wait busy") != std::string::npos || line.find("wait2 busy") != std::string::npos ||
         line.rfind("fps = ", 0) == 0;
}

std::vector<qor::test::ConsoleLine> timing_independent(const SimRun& run) {
  std::vector<qor::test::ConsoleLine> lines;
  for (const auto& line : run.console) {
    if (!counts_polls(line.text)) lines.push_back(line);
  }
  return lines;
}

// The link log without its time column and without the resistive panel's
// status polls (read A1), whose number follows the CPU's speed.
std::vector<std::string> transactions(const std::filesystem::path& log) {
  std::istringstream in(read_all(log));
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    const std::string transaction = line.substr(line.find(' ') + 1);
    if (transaction.rfind("read A1 ", 0) != 0) out.push_back(transaction);
  }
  return out;
}

// Where two lists first differ, for a failure message of readable size.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  return "at transaction " + std::to_string(i) + ": host \"" + (i < a.size() ? a[i] : "<end>") + "\", image \"" +
         (i < b.size() ? b[i] : "<end>") + "\"";
}

class ImageAgainstHostBuild : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    card_ = run_directory("image-card") / "card.img";
    std::filesystem::create_directories(card_.parent_path());
    const std::string command = std::string("'") + QOR_CARD + "' demo '" + card_.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(card_.parent_path()); }

  static inline std::filesystem::path card_;
};

TEST_P(ImageAgainstHostBuild, SameFramesTrafficAndConsole) {
  const Case& c = GetParam();
  const std::filesystem::path image = std::filesystem::path(QOR_IMAGE_DIR) / c.image;
  ASSERT_TRUE(std::filesystem::exists(image)) << image << " is missing: build the stm32 preset (make test does)";
  const std::string simulator = std::string(QOR_SIM_BIN) + "/" + c.simulator;
  const std::string scenario = c.scenario != nullptr ? c.scenario : "";
  const std::string host_name = std::string(c.name) + "-host", image_name = std::string(c.name) + "-image";
  std::string options = c.card ? "--card '" + card_.string() + "'" : "";
  const SimRun host =
      run_qor_sim(simulator, scenario,
                  options + " --link-log '" + (run_directory(host_name) / "link.log").string() + "'", host_name);
  const SimRun on_core = run_qor_sim(simulator, scenario,
                                     options + " --image '" + image.string() + "' --link-log '" +
                                         (run_directory(image_name) / "link.log").string() + "'",
                                     image_name);
  ASSERT_EQ(host.exit_code, 0) << host.errors;
  ASSERT_EQ(on_core.exit_code, 0) << on_core.errors;

  const std::filesystem::path host_dir = run_directory(host_name), image_dir = run_directory(image_name);
  EXPECT_EQ(first_difference(transactions(host_dir / "link.log"), transactions(image_dir / "link.log")), "");
  int frames = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".png" && ext != ".rgb565") continue;
    ++frames;
    EXPECT_TRUE(read_all(entry.path()) == read_all(image_dir / entry.path().filename()))
        << entry.path().filename() << " differs";
  }
  EXPECT_GT(frames, 0);

  const auto host_lines = timing_independent(host), image_lines = timing_independent(on_core);
  ASSERT_EQ(host_lines.size(), image_lines.size());
  for (std::size_t i = 0; i < host_lines.size(); ++i) {
    SCOPED_TRACE(host_lines[i].text);
    EXPECT_EQ(host_lines[i].text, image_lines[i].text);
    EXPECT_GE(image_lines[i].time, host_lines[i].time);
    EXPECT_LE(image_lines[i].time, kTimeFactor * host_lines[i].time + kTimeMargin);
  }
  std::filesystem::remove_all(host_dir);
  std::filesystem::remove_all(image_dir);
}

// The core skips idle loops in whole passes; executing every pass instead must
// give the same console bytes with the same times, the same display traffic
// with its times, the same frames and the same instruction and cycle counts.
TEST_F(ImageAgainstHostBuild, IdleSkipChangesNothing) {
  const std::filesystem::path image = std::filesystem::path(QOR_IMAGE_DIR) / "QOR.elf";
  ASSERT_TRUE(std::filesystem::exists(image)) << image << " is missing: build the stm32 preset (make test does)";
  const std::string simulator = std::string(QOR_SIM_BIN) + "/qor-sim";
  std::string runs[2];
  for (const bool skip : {true, false}) {
    const std::string name = skip ? "skip-on" : "skip-off";
    const std::filesystem::path dir = run_directory(name);
    const SimRun run = run_qor_sim(simulator, "",
                                   "--card '" + card_.string() + "' --image '" + image.string() + "' --idle-skip " +
                                       (skip ? "on" : "off") + " --link-log '" + (dir / "link.log").string() +
                                       "' --stats '" + (dir / "stats.json").string() + "'",
                                   name);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    std::string& all = runs[skip ? 0 : 1];
    all = read_all(dir / "console.log") + read_all(dir / "link.log");
    for (const char* frame : {"step01.png", "step03.png", "step04.png", "step06.png", "touch-mark.png"}) {
      all += read_all(dir / frame);
    }
    // The core's counts, which include the skipped passes.
    const std::string stats = read_all(dir / "stats.json");
    for (const char* key : {"\"instructions\"", "\"cycles\""}) {
      const std::size_t at = stats.find(key);
      ASSERT_NE(at, std::string::npos) << key;
      all += stats.substr(at, stats.find(',', at) - at);
    }
    if (skip) {
      EXPECT_EQ(stats.find("\"skipped_passes\": 0,"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
  }
  EXPECT_TRUE(runs[0] == runs[1]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageAgainstHostBuild, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
