// A card that never leaves busy, from power-up: the bring-up gives up after a
// second of ACMD41 and says so, start-up takes about a second longer than
// with a good card, and each picture step tries again for a second.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/qor_sim_run.h"
#include "support/scratch_dir.h"

namespace {

TEST(BusyCard, StartUpAndPicturesGiveUpAfterASecondWithAConsoleLine) {
  const qor::test::ScratchDir dir("busy-card");
  const std::filesystem::path image = dir / "card.img";
  { std::ofstream create(image, std::ios::binary); }
  std::filesystem::resize_file(image, 8ull << 20);
  const std::string scenario =
      "fault sd busy on CMD41\n"
      "until console \"key value 1 \\r\\n\" timeout 15s\n"
      "press step\nuntil console \"key value 2 \\r\\n\"\n"
      "press step\nuntil console \"key value 3 \\r\\n\" timeout 5s\n";
  const auto run = qor::test::run_qor_sim(QOR_SIM_PATH, scenario, "--card " + image.string(), "busy-card");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  // Once at the mount, once at the picture's open, each followed by why the card is not mounted.
  EXPECT_EQ(run.count("SD card stays busy: not ready after "), 2u);
  EXPECT_EQ(run.count("SD card not mounted: no card answers (missing, or failed to start) (3)"), 2u);
  // Start-up's own delays are 7 s; the second of ACMD41 comes on top.
  EXPECT_LT(run.time_of("key value 1 "), 8.5);
  const double step2 = run.time_of("key value 2 ");
  const double step3 = run.time_of("key value 3 ");
  EXPECT_GT(step3 - step2, 1.0);
  EXPECT_LT(step3 - step2, 2.0);
}

}  // namespace
