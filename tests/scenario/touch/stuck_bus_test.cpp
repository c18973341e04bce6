// `fault i2c stuck-low` through qor-sim: a broken slave holds the touch bus's
// SDA low from power-up. The GT911 start-up reports its error line, touch mode
// runs on without marks, and once the line is released touches are marked.

#include <gtest/gtest.h>

#include <string>

#include "support/qor_sim_run.h"

namespace {

using qor::test::run_qor_sim;

TEST(StuckTouchBus, DemoRunsOnAndTouchesComeBackOnRelease) {
  const std::string scenario = R"(fault i2c stuck-low
until console "GT911_INIT error" timeout 5s
until console "key value 1 " timeout 15s
press mode
until console "CLEAR BLANK" timeout 2s
until console "x = 200 y = 200" timeout 2s
touch 400 240 for 50ms
run 300ms
fault i2c release
touch 410 250 for 50ms
until console "x = 410 y = 250" timeout 1s
press mode
until console "key value 1 " timeout 2s
)";
  const auto run = run_qor_sim(QOR_SIM_PATH, scenario, "", "stuck-i2c");
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.count("gt11 success"), 0u);
  // The touch while the line was held stays in the controller, unread, until
  // the release (350 ms after the start point's line) lets the driver fetch it.
  const double start_point = run.time_of("x = 200 y = 200");
  const double held_touch = run.time_of("x = 400 y = 240");
  ASSERT_GT(start_point, 0);
  if (held_touch >= 0) {
    EXPECT_GT(held_touch, start_point + 0.34);
  }
}

TEST(StuckTouchBus, CommandFormIsChecked) {
  for (const char* line : {"fault i2c\n", "fault i2c stuck-high\n", "fault i2c release now\n"}) {
    SCOPED_TRACE(line);
    const auto run = run_qor_sim(QOR_SIM_PATH, line, "", "stuck-i2c-form");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.errors.find("expected: fault i2c stuck-low|release"), std::string::npos) << run.errors;
  }
}

}  // namespace
