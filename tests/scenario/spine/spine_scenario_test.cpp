// The main loop through qor-sim runs: start-up timing, the ten steps, touch mode
// and back, and the runner's exit statuses.

#include <gtest/gtest.h>

#include <string>

#include "support/qor_sim_run.h"

namespace {

using qor::test::run_qor_sim;

// The space after the number belongs to the line and keeps steps apart: "key value 1 " does not
// match inside "key value 10 ".
std::string step_line(int step) { return "key value " + std::to_string(step) + " \r\n"; }

// The run of 9 s goes on well past the drawing at about 7.2 s, so a second drawing of the step in
// that time would raise the count above one.
TEST(MainLoop, FirstStepIsDrawnOnceAfterTheStartUpDelays) {
  const auto run = run_qor_sim(QOR_SIM_PATH, "run 9s\n", "", "first-step");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  // "Run APP" and its line ending are 9 characters, so this also requires that nothing is printed
  // before them.
  EXPECT_EQ(run.console_text.substr(0, 9), "Run APP\r\n");
  EXPECT_EQ(run.count("key value"), 1u);
  // 2 s + 2 s + 2 s + 1 s of start-up delays, the reset pulse, the touch
  // controller's 200 ms reset, then step 1's fill.
  const double at = run.time_of(step_line(1));
  // 7 s of delays and the 200 ms reset give the lower bound of 7.2 s. The upper bound leaves 0.3 s
  // for the reset pulse and the fill.
  EXPECT_GT(at, 7.2);
  EXPECT_LT(at, 7.5);
}

TEST(MainLoop, TenPressesWalkTheStepsAndWrapToOne) {
  std::string scenario = "until console \"key value 1 \\r\\n\" timeout 10s\n";
  // The 300 ms after each press give the main loop time to take it and draw before the next one.
  for (int i = 0; i < 10; ++i) scenario += "press step\nrun 300ms\n";
  const auto run = run_qor_sim(QOR_SIM_PATH, scenario, "", "ten-steps");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  std::vector<std::string> steps;
  // rfind with position 0 can match at the start of the line and nowhere else, so this collects
  // the step lines in console order and passes over other output.
  for (const auto& line : run.console) {
    if (line.text.rfind("key value ", 0) == 0) steps.push_back(line.text);
  }
  // Eleven lines for ten presses: step 1 from start-up comes first, and the tenth press leads from
  // step 10 back to step 1.
  const std::vector<std::string> expected = {step_line(1), step_line(2),  step_line(3), step_line(4),
                                             step_line(5), step_line(6),  step_line(7), step_line(8),
                                             step_line(9), step_line(10), step_line(1)};
  EXPECT_EQ(steps, expected);
}

TEST(MainLoop, TouchModeClearsMarksTheStartPointAndLeavingRedrawsTheStep) {
  const std::string scenario =
      "until console \"key value 1 \\r\\n\" timeout 10s\n"
      "press step\n"
      "until console \"key value 2 \\r\\n\"\n"
      "press mode\n"
      "until console \"CLEAR BLANK\\n\"\n"
      "until console \"x = 200 y = 200\\n\"\n"
      "run 300ms\n"
      "press mode\n"
      "until console \"key value 2 \\r\\n\"\n";
  const auto run = run_qor_sim(QOR_SIM_PATH, scenario, "", "touch-mode");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const double clear = run.time_of("CLEAR BLANK");
  const double mark = run.time_of("x = 200 y = 200");
  // The screen has to be cleared before the start point is marked, or the clear would wipe the
  // mark.
  EXPECT_GT(mark, clear);
  EXPECT_EQ(run.count("CLEAR BLANK"), 1u);
  EXPECT_EQ(run.count("x = "), 1u);        // no touch device bound: only the start point
  EXPECT_EQ(run.count(step_line(2)), 2u);  // drawn again without a step press
}

TEST(Runner, ExitStatusesNameTheFailure) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* extra;
    int exit_code;
    const char* message;
  };
  // The number after "scenario.txt:" is the line of the failing command, counted from 1. Status 1
  // means that a condition was not met during the run, status 2 that the scenario or an option was
  // not accepted.
  const Case cases[] = {
      {"all met", "until console \"Run APP\\r\\n\"\nexpect console \"Run\"\n", "", 0, ""},
      {"an until that times out", "until console \"never\" timeout 50ms\n", "", 1, "scenario.txt:1: until console"},
      {"an expect that fails", "run 10ms\nexpect console \"key value\"\n", "", 1, "scenario.txt:2: expect console"},
      {"an unknown command", "run 1s\njump 3\n", "", 2, "scenario.txt:2: unknown command 'jump'"},
      {"a bad duration", "run fast\n", "", 2, "scenario.txt:1: bad duration 'fast'"},
      {"an unknown key", "press reset\n", "", 2, "unknown key 'reset'"},
      {"an unknown option", "run 1ms\n", "--frobnicate", 2, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qor_sim(QOR_SIM_PATH, c.scenario, c.extra, "runner");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
}

}  // namespace
