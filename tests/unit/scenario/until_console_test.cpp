// `until console` and `expect console` against console output put in at chosen
// virtual times: text split across bytes, text that was there before the wait,
// a repeated text awaited again, overlapping occurrences, a match after a long
// output; for patterns, anchors at line ends and at the previous match, a line
// still being written, and a line that never ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/scenario.h"

namespace {

using qor::sim::from_ms;

// Plays timed console output against a scenario script and checks how the script ends. run()
// schedules every output on the board's clock, starts the scenario and advances virtual time until
// a SimulationStop is thrown. Each case then compares the exit code and the end of the reason.
struct Output {
  int at_ms;
  std::string text;
};

struct Case {
  const char* name;
  std::vector<Output> console;
  const char* script;
  int exit_code;
  const char* reason;  // the end of the stop's reason
};

// Runs `script` with the console output put in; returns the stop.
qor::sim::SimulationStop run(const Case& c) {
  qor::sim::QorBoard board;
  qor::sim::ScenarioRunner runner(board, qor::sim::Scenario::parse(c.script, "t.scn"), ".");
  for (const Output& output : c.console) {
    // The text is copied into the callback, which puts it out byte by byte at its time, so a match
    // can complete in the middle of an output.
    board.clock().schedule_at(from_ms(output.at_ms), [&board, text = output.text] {
      for (const char byte : text) board.console().put(static_cast<std::uint8_t>(byte));
    });
  }
  runner.begin();
  try {
    board.clock().advance(from_ms(1000));
  } catch (const qor::sim::SimulationStop& stop) {
    return stop;
  }
  // No case expects -1, so a scenario still running after 1000 ms fails its test.
  return qor::sim::SimulationStop{-1, "the scenario did not end"};
}

// Has to stay above kCases, which copies it during initialization; objects in one source file are
// initialized in order.
const std::string kFiller(200000, '.');

class UntilConsole : public testing::TestWithParam<Case> {};

TEST_P(UntilConsole, MatchesAfterThePreviousMatch) {
  const Case& c = GetParam();
  const qor::sim::SimulationStop stop = run(c);
  EXPECT_EQ(stop.exit_code, c.exit_code) << stop.reason;
  EXPECT_TRUE(stop.reason.ends_with(c.reason)) << stop.reason;
}

const Case kCases[] = {
    {"SplitAcrossWrites",
     {{1, "key va"}, {2, "lue 1\r\n"}},
     "until console \"key value 1\\r\\n\" timeout 10ms\n",
     0,
     "scenario finished"},
    {"ThereBeforeTheWait", {{1, "ready\n"}}, "run 5ms\nuntil console \"ready\" timeout 1ms\n", 0, "scenario finished"},
    {"AwaitedAgainNeedsASecondOne",
     {{1, "step\n"}},
     "until console \"step\" timeout 10ms\nuntil console \"step\" timeout 10ms\n",
     1,
     "t.scn:2: until console \"step\": not seen within the time-out"},
    {"AwaitedAgainFindsTheSecondOne",
     {{1, "step\n"}, {20, "step\n"}},
     "until console \"step\" timeout 10ms\nuntil console \"step\" timeout 30ms\n",
     0,
     "scenario finished"},
    {"OverlapStartsAfterTheMatch",
     {{1, "aaa"}},
     "until console \"aa\" timeout 10ms\nuntil console \"aa\" timeout 10ms\n",
     1,
     "t.scn:2: until console \"aa\": not seen within the time-out"},
    {"OverlapCompletedLater",
     {{1, "aaa"}, {5, "a"}},
     "until console \"aa\" timeout 10ms\nuntil console \"aa\" timeout 10ms\n",
     0,
     "scenario finished"},
    {"AfterALongOutput",
     {{1, kFiller}, {2, kFiller + "done"}},
     "until console \"done\" timeout 10ms\n",
     0,
     "scenario finished"},
    {"NotInALongOutput",
     {{1, kFiller}, {2, kFiller + "don"}},
     "until console \"done\" timeout 10ms\n",
     1,
     "t.scn:1: until console \"done\": not seen within the time-out"},
    {"PatternSplitAcrossWrites",
     {{1, "key va"}, {2, "lue 12 \r\n"}},
     "until console /key value \\d+ \\r$/ timeout 10ms\n",
     0,
     "scenario finished"},
    // "$" holds out for the line's end: "1" of "10" is not the end of the line.
    {"EndAnchorWaitsForTheLineEnd",
     {{1, "count 1"}, {20, "0\n"}},
     "until console /count 1$/ timeout 10ms\n",
     1,
     "t.scn:1: until console /count 1$/: not seen within the time-out"},
    {"EndAnchorMatchesAtTheLineEnd",
     {{1, "count 1"}, {5, "\r\n"}},
     "until console /count 1$/ timeout 10ms\n",
     0,
     "scenario finished"},
    // After a match in mid-line, "^" is not at a line start.
    {"StartAnchorNotAfterAMidLineMatch",
     {{1, "a b\n"}},
     "until console \"a\" timeout 10ms\nuntil console /^ b/ timeout 10ms\n",
     1,
     "t.scn:2: until console /^ b/: not seen within the time-out"},
    {"StartAnchorOnTheNextLine",
     {{1, "a b\n"}, {3, "b\n"}},
     "until console \"a\" timeout 10ms\nuntil console /^b/ timeout 10ms\n",
     0,
     "scenario finished"},
    {"PatternThereBeforeTheWait",
     {{1, "x = 12 y = 7\n"}},
     "run 5ms\nuntil console /x = (\\d+) y = \\1/ timeout 1ms\nuntil console /y = 7/ timeout 1ms\n",
     1,
     "t.scn:2: until console /x = (\\d+) y = \\1/: not seen within the time-out"},
    {"PatternAfterALineThatNeverEnds",
     {{1, kFiller}, {2, kFiller + "done"}},
     "until console /do+ne/ timeout 10ms\n",
     0,
     "scenario finished"},
    {"SlashInAPattern", {{1, "a/b\n"}}, "until console /a\\/b/ timeout 10ms\n", 0, "scenario finished"},
    {"ExpectPatternAnywhere",
     {{1, "one\ntwo\n"}},
     "run 5ms\nexpect console /^one$/\nexpect console /^t.o$/\n",
     0,
     "scenario finished"},
    {"ExpectPatternMissing",
     {{1, "one\n"}},
     "run 5ms\nexpect console /^ne/\n",
     1,
     "t.scn:2: expect console /^ne/: not in the console output"},
};

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Scenario, UntilConsole, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
