// Demo steps 3 and 4 on a card written by qor-card's code: the frame buffer
// after each equals the pictures as the test converts them, on every link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/qor_sim_run.h"
#include "support/rgb565.h"
#include "support/test_card.h"

namespace {

using qor::test::read_rgb565_dump;

// Builds card images from generated 800 by 480 pictures, runs the simulator on them and compares
// raw frame buffer dumps with the conversion made in the test. Each scenario waits for the
// console's next key value before it dumps or presses again, so a dump belongs to a known demo
// step. A run's folder is read only after its exit code is known to be 0.
class DemoPictures : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoPictures, StepsThreeAndFourShowTheCardsPictures) {
  const auto first = qor::test::test_picture(800, 480, 11);
  const auto second = qor::test::test_picture(800, 480, 12);
  // The simulator's name is part of the card's name, so the three link variants do not write the
  // same card when they run in parallel.
  const std::string card =
      qor::test::make_card(std::string("demo-") + GetParam(),
                           {{"/800480/1.bmp", first.file_bytes()}, {"/800480/2.bmp", second.file_bytes()}});
  // The doubled backslashes leave \r and \n as escapes in the script, so the quoted console text
  // stays on one script line.
  const std::string scenario =
      "until console \"key value 1 \\r\\n\" timeout 15s\n"
      "press step\nuntil console \"key value 2 \\r\\n\"\n"
      "press step\nuntil console \"key value 3 \\r\\n\"\n"
      "dump step3.rgb565\n"
      "press step\nuntil console \"key value 4 \\r\\n\"\n"
      "dump step4.rgb565\n";
  const auto run = qor::test::run_qor_sim(std::string(QOR_SIM_BIN) + "/" + GetParam(), scenario,
                                          "--card '" + card + "'", std::string("pictures-") + GetParam());
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step3.rgb565") == first.expected_rgb565()) << "step 3 differs";
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step4.rgb565") == second.expected_rgb565()) << "step 4 differs";
  // The frame alone does not tell which file was read; this text ties step 4 to the second path.
  EXPECT_NE(run.console_text.find("path = /800480/2.bmp\n\r\nstart show img\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, DemoPictures,
                         ::testing::Values("qor-sim", "qor-sim-dt-fsmc8-gt911", "qor-sim-dt-fsmc16-gt911"),
                         [](const auto& info) {
                           // A gtest parameter name may hold only letters, digits and underscores:
                           // qor-sim-dt-fsmc8-gt911 becomes qor_sim_dt_fsmc8_gt911.
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// A card swapped between two pictures, with no reset: the next picture is the
// new card's.
TEST(CardSwap, NextPictureComesFromTheNewCard) {
  const auto first = qor::test::test_picture(800, 480, 13);
  const auto second = qor::test::test_picture(800, 480, 14);
  // Both files of a card hold the same picture, so the frame after the swap depends on the card
  // that was read and not on which of the two files the step opens.
  const std::string old_card =
      qor::test::make_card("swap-old", {{"/800480/1.bmp", first.file_bytes()}, {"/800480/2.bmp", first.file_bytes()}});
  const std::string new_card = qor::test::make_card(
      "swap-new", {{"/800480/1.bmp", second.file_bytes()}, {"/800480/2.bmp", second.file_bytes()}});
  // The first dump comes before the removal, and the new card is in place before the next press,
  // so the two frames are one on each side of the swap.
  const std::string scenario =
      "until console \"key value 1 \\r\\n\" timeout 15s\n"
      "press step\nuntil console \"key value 2 \\r\\n\"\n"
      "press step\nuntil console \"key value 3 \\r\\n\"\n"
      "dump step3.rgb565\n"
      "card remove\ncard insert " +
      new_card +
      "\n"
      "press step\nuntil console \"key value 4 \\r\\n\"\n"
      "dump step4.rgb565\n";
  const auto run = qor::test::run_qor_sim(std::string(QOR_SIM_BIN) + "/qor-sim", scenario, "--card '" + old_card + "'",
                                          "pictures-swap");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step3.rgb565") == first.expected_rgb565()) << "step 3 differs";
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step4.rgb565") == second.expected_rgb565()) << "step 4 is not the new card's";
}

// One data block of the picture arrives with a broken CRC: the read is tried
// again and the picture is whole.
TEST(BrokenBlock, PictureIsWholeAfterTheRetry) {
  const auto picture = qor::test::test_picture(800, 480, 15);
  const std::string card = qor::test::make_card("broken-block", {{"/800480/1.bmp", picture.file_bytes()}});
  // The fault is set after key value 2, so reads made during start-up cannot use it up before the
  // picture's own read.
  const std::string scenario =
      "until console \"key value 1 \\r\\n\" timeout 15s\n"
      "press step\nuntil console \"key value 2 \\r\\n\"\n"
      "fault sd crc on CMD18\n"
      "press step\nuntil console \"key value 3 \\r\\n\"\n"
      "dump step3.rgb565\n";
  const auto run = qor::test::run_qor_sim(std::string(QOR_SIM_BIN) + "/qor-sim", scenario, "--card '" + card + "'",
                                          "pictures-broken-block");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_TRUE(read_rgb565_dump(run.dir / "step3.rgb565") == picture.expected_rgb565()) << "step 3 differs";
}

}  // namespace
