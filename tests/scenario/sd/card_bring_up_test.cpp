// The card brought up at start-up and again after a swap between two pictures,
// on both ways of running (the host build and the ARM image on the core):
// identification at 400 kHz (the card model stays silent above it), a broken
// CRC at a data read of the bring-up read again, and a card that cannot be
// brought up named on the console by the picture that needs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/qor_sim_run.h"
#include "support/rgb565.h"
#include "support/test_card.h"

namespace {

using qor::test::read_rgb565_dump;

struct Case {
  const char* name;
  bool swap;          // the card is swapped between step 3 and step 4
  const char* fault;  // a `fault sd ...` line: at power-up, or on the new card right after the swap
  const char* line;   // the console line of a card that cannot be brought up; nullptr: none
};

constexpr char kNoAnswer[] = "SD card not mounted: no card answers (missing, or failed to start) (3)\r\n";
constexpr char kLocked[] = "SD card not mounted: the card is locked with a password (3)\r\n";
constexpr char kCrc[] =
    "SD card not mounted: the card's answers fail their CRC (bad contact, or a damaged card) (3)\r\n";

const Case kCases[] = {
    {"Swap", true, nullptr, nullptr},
    // The data reads of a bring-up: the SCR (ACMD51), then the mount's first sector.
    {"ScrCrcAtStartUp", false, "fault sd crc on CMD51", nullptr},
    {"FirstSectorCrcAtStartUp", false, "fault sd crc on CMD18", nullptr},
    {"ScrCrcAfterSwap", true, "fault sd crc on CMD51", nullptr},
    {"FirstSectorCrcAfterSwap", true, "fault sd crc on CMD18", nullptr},
    // Cards that cannot be brought up, at start-up and at the picture after a swap.
    {"LockedAtStartUp", false, "fault sd locked", kLocked},
    {"LockedAfterSwap", true, "fault sd locked", kLocked},
    {"BrokenCrcsAfterSwap", true, "fault sd crc", kCrc},
    {"SilentAfterSwap", true, "fault sd timeout", kNoAnswer},
};

struct Way {
  const char* name;
  bool image;
};
constexpr Way kWays[] = {{"Host", false}, {"Image", true}};

std::string step(int n) {
  return "press step\nuntil console \"key value " + std::to_string(n) + " \\r\\n\" timeout 10s\n";
}

class CardBringUp : public testing::TestWithParam<std::tuple<Case, Way>> {};

TEST_P(CardBringUp, PicturesAndConsole) {
  const Case& c = std::get<0>(GetParam());
  const Way& way = std::get<1>(GetParam());
  const std::string name = std::string(c.name) + "-" + way.name;
  const std::string run_name = "bring-up-" + name;
  const auto old_first = qor::test::test_picture(800, 480, 21), old_second = qor::test::test_picture(800, 480, 22);
  const auto new_second = qor::test::test_picture(800, 480, 23);
  const std::string old_card = qor::test::make_card(
      name + "-old", {{"/800480/1.bmp", old_first.file_bytes()}, {"/800480/2.bmp", old_second.file_bytes()}});
  const std::string new_card = qor::test::make_card(
      name + "-new", {{"/800480/1.bmp", new_second.file_bytes()}, {"/800480/2.bmp", new_second.file_bytes()}});

  const std::string fault = c.fault != nullptr ? std::string(c.fault) + "\n" : "";
  std::string scenario = c.swap ? "" : fault;
  scenario += "until console \"key value 1 \\r\\n\" timeout 15s\n" + step(2) + step(3) + "dump step3.rgb565\n";
  if (c.swap) scenario += "card remove\ncard insert " + new_card + "\n" + fault;
  scenario += step(4) + "dump step4.rgb565\n";

  std::string options =
      "--card '" + old_card + "' --stats '" + (qor::test::run_directory(run_name) / "stats.json").string() + "'";
  std::filesystem::create_directories(qor::test::run_directory(run_name));
  if (way.image) {
    const std::filesystem::path image = std::filesystem::path(QOR_IMAGE_DIR) / "QOR.elf";
    ASSERT_TRUE(std::filesystem::exists(image)) << image << " is missing: build the stm32 preset (make test does)";
    options += " --image '" + image.string() + "'";
  }
  const auto run = qor::test::run_qor_sim(QOR_SIM_PATH, scenario, options, run_name);
  ASSERT_EQ(run.exit_code, 0) << run.errors;

  // The card in the slot at step 4, and whether it can be brought up.
  const bool usable = c.line == nullptr;
  const bool fails_at_start_up = !c.swap && !usable;
  const std::vector<std::uint16_t> black(800 * 480, 0);
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step3.rgb565") == (fails_at_start_up ? black : old_first.expected_rgb565()))
      << "step 3";
  const auto& second = c.swap ? new_second : old_second;
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step4.rgb565") == (usable ? second.expected_rgb565() : black)) << "step 4";

  // At start-up, and at each picture that tries again; nothing when the card comes up.
  const std::size_t lines = usable ? 0 : c.swap ? 1 : 3;
  EXPECT_EQ(run.count("SD card not mounted"), lines) << run.console_text;
  if (!usable) {
    EXPECT_EQ(run.count(c.line), lines) << run.console_text;
  }
  EXPECT_EQ(run.count("picture not read"), 0u) << run.console_text;
  // Nothing reached a card faster than it takes.
  EXPECT_NE(qor::test::read_all(run.dir / "stats.json").find("\"sim_warnings\": 0,"), std::string::npos) << run.errors;
  std::filesystem::remove_all(run.dir);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardBringUp, testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kWays)),
                         [](const testing::TestParamInfo<std::tuple<Case, Way>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
