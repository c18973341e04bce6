// The card slot from qor-sim's command line and scenarios.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/qor_sim_run.h"
#include "support/scratch_dir.h"

namespace {

using qor::test::run_qor_sim;

// A sparse image file NAME of `size` bytes in this process's scratch folder.
std::string make_image(const std::string& name, std::uintmax_t size) {
  // Static, so the calls in one process share one folder; images alive at the same time need
  // different names.
  static const qor::test::ScratchDir images("sd-scenario");
  const std::filesystem::path path = images / name;
  { std::ofstream create(path, std::ios::binary); }
  // resize_file needs a file that exists, so the block above creates it and closes the stream
  // first. Opening for output also empties a leftover of the same name, so the image reads as
  // zeros throughout.
  std::filesystem::resize_file(path, size);
  return path.string();
}

TEST(SdSlot, BadCardOptionsAreRefusedNamingTheInput) {
  // The ull suffix matters: 5 << 30 does not fit in a 32-bit int. 5 GiB is past the 4 GiB limit of
  // standard capacity, and 1024 bytes is below its minimum of 2048.
  const std::string big = make_image("qor_sd_scenario_big.img", 5ull << 30);
  const std::string tiny = make_image("qor_sd_scenario_tiny.img", 1024);
  struct Case {
    const char* name;
    std::string options;
    std::string message;
  };
  const Case cases[] = {
      {"missing image", "--card /nonexistent/card.img", "/nonexistent/card.img"},
      {"unknown type", "--card " + big + " --card-type sdxc", "sdxc"},
      {"too large for standard capacity", "--card " + big + " --card-type sdsc2", "larger than 4 GiB"},
      {"too small for standard capacity", "--card " + tiny, "smaller than 2048 bytes"},
      {"type without card", "--card-type sdhc", "needs --card"},
  };
  for (const Case& c : cases) {
    // Puts the case's name in each failure message. The checks are EXPECT, not ASSERT, so one bad
    // case neither stops the others nor skips the removal of the images.
    SCOPED_TRACE(c.name);
    const auto run = run_qor_sim(QOR_SIM_PATH, "run 1ms\n", c.options, "sd-bad-options");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
  std::filesystem::remove(big);
  std::filesystem::remove(tiny);
}

TEST(SdSlot, CardAndFaultCommands) {
  const std::string image = make_image("qor_sd_scenario.img", 8ull << 20);
  struct Case {
    const char* name;
    std::string scenario;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {"remove, insert, faults",
       "card remove\ncard insert " + image +
           "\nfault sd timeout on CMD8\nfault sd crc\nfault sd busy\nfault sd locked\nrun 1ms\n",
       0, ""},
      {"fault on an empty slot", "card remove\nfault sd busy\n", 1, "slot is empty"},
      {"insert a missing image (checked at start)", "run 1ms\ncard insert /nonexistent/other.img\n", 2,
       "scenario.txt:2: cannot open card image /nonexistent/other.img"},
      {"bad command number", "fault sd timeout on CMD64\n", 2, "0 to 63"},
      {"bad card form", "card eject\n", 2, "card remove | card insert IMAGE [TYPE]"},
      {"unknown card type", "card insert " + image + " sdxc\n", 2, "scenario.txt:1: card insert: type sdxc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a card in the slot, so a case that needs an empty slot has to remove
    // it first.
    const auto run = run_qor_sim(QOR_SIM_PATH, c.scenario, "--card " + image, "sd-commands");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
  std::filesystem::remove(image);
}

// The type of the last card put in, from the board's log line.
std::string last_inserted_type(const std::string& log) {
  // Searched from the end, as the card given at start-up may have logged a line of its own. With
  // "card inserted: sdsc1, ..." at position 0, the type starts at 15, the comma is at 20, and the
  // 5 characters between are returned.
  const std::string mark = "card inserted: ";
  const std::size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  return log.substr(from, log.find(',', from) - from);
}

TEST(SdSlot, CardInsertTakesItsTypeThenTheRunsThenTheImageSize) {
  const std::string image = make_image("qor_sd_scenario_typed.img", 8ull << 20);
  struct Case {
    const char* name;
    const char* insert_type;
    const char* run_type;
    const char* inserted;
  };
  // From strongest to weakest: the type in the command, then --card-type, then the size, where 8
  // MiB gives sdsc2.
  const Case cases[] = {
      {"its own type", " sdsc1", "", "sdsc1"},
      {"its own type over the run's", " sdsc1", " --card-type sdhc", "sdsc1"},
      {"the run's type", "", " --card-type sdhc", "sdhc"},
      {"by the image's size", "", "", "sdsc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No `card remove` first: the card in the slot, over the same file, comes out on its own.
    const std::string scenario = "card insert " + image + c.insert_type + "\nrun 1ms\n";
    const auto run = run_qor_sim(QOR_SIM_PATH, scenario, "--card " + image + c.run_type, "sd-typed");
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(last_inserted_type(run.errors), c.inserted) << run.errors;
  }
  std::filesystem::remove(image);
}

TEST(SdSlot, CardInsertOfATypeTheImageDoesNotFitFailsNamingIt) {
  const std::string big = make_image("qor_sd_scenario_typed_big.img", 5ull << 30);
  // The image exists and sdsc2 is a known type, so the mismatch shows only when the command runs:
  // exit code 1, not 2.
  const auto run = run_qor_sim(QOR_SIM_PATH, "card insert " + big + " sdsc2\nrun 1ms\n", "", "sd-typed-big");
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  EXPECT_NE(run.errors.find("card insert " + big + ": "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("larger than 4 GiB"), std::string::npos) << run.errors;
  std::filesystem::remove(big);
}

}  // namespace
