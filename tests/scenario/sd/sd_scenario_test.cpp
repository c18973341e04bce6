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
  // Built on the first call and kept until the process ends, so both tests below share one folder
  // and their images need different names.
  static const qor::test::ScratchDir images("sd-scenario");
  const std::filesystem::path path = images / name;
  { std::ofstream create(path, std::ios::binary); }
  // resize_file works on a file that already exists, so the stream above creates it empty first.
  // Growing it this way leaves a hole on file systems with sparse files, so the 5 GiB image needs
  // next to no disk space.
  std::filesystem::resize_file(path, size);
  return path.string();
}

TEST(SdSlot, BadCardOptionsAreRefusedNamingTheInput) {
  const std::string big = make_image("qor_sd_scenario_big.img", 5ull << 30);
  const std::string tiny = make_image("qor_sd_scenario_tiny.img", 1024);
  struct Case {
    const char* name;
    std::string options;
    std::string message;
  };
  // The message is the part of the error text that names the input at fault. The big image is 5
  // GiB, over the 4 GiB limit, and the tiny one is 1024 bytes, under the minimum of 2048.
  const Case cases[] = {
      {"missing image", "--card /nonexistent/card.img", "/nonexistent/card.img"},
      {"unknown type", "--card " + big + " --card-type sdxc", "sdxc"},
      {"too large for standard capacity", "--card " + big + " --card-type sdsc2", "larger than 4 GiB"},
      {"too small for standard capacity", "--card " + tiny, "smaller than 2048 bytes"},
      {"type without card", "--card-type sdhc", "needs --card"},
  };
  for (const Case& c : cases) {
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
  // Exit status 2 stands for a scenario refused as written, 1 for a well-formed command that fails
  // when it runs, such as a fault on a slot just emptied.
  const Case cases[] = {
      {"remove, insert, faults",
       "card remove\ncard insert " + image +
           "\nfault sd timeout on CMD8\nfault sd crc\nfault sd busy\nfault sd locked\nrun 1ms\n",
       0, ""},
      {"fault on an empty slot", "card remove\nfault sd busy\n", 1, "slot is empty"},
      {"insert a missing image (checked at start)", "run 1ms\ncard insert /nonexistent/other.img\n", 2,
       "scenario.txt:2: cannot open card image /nonexistent/other.img"},
      {"bad command number", "fault sd timeout on CMD64\n", 2, "0 to 63"},
      {"bad card form", "card eject\n", 2, "card remove | card insert IMAGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qor_sim(QOR_SIM_PATH, c.scenario, "--card " + image, "sd-commands");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    // An empty message is found at position 0, so for the case that succeeds this check passes
    // whatever the error output holds.
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
  std::filesystem::remove(image);
}

}  // namespace
