// Scenario durations: exact in ticks, however many digits the fraction has.

#include <gtest/gtest.h>

#include <string>

#include "sim/front/scenario.h"

namespace {

using qor::sim::kTicksPerMs;
using qor::sim::kTicksPerSecond;
using qor::sim::kTicksPerUs;
using qor::sim::Ticks;

// Checks the duration parser against tick counts worked out from the tick constants, then against
// texts it has to refuse. A remainder below one tick is dropped, not rounded: 0.999999999999s
// gives one tick less than a second.
TEST(ScenarioDuration, ValuesAreExactInTicks) {
  struct Case {
    std::string text;
    Ticks ticks;
  };
  const Case cases[] = {
      {"2.5s", kTicksPerSecond * 5 / 2},
      {"100ms", 100 * kTicksPerMs},
      {"7us", 7 * kTicksPerUs},
      {".5ms", kTicksPerMs / 2},
      {"1.5us", kTicksPerUs * 3 / 2},
      // Digits below a tick change nothing, however many there are.
      {"1." + std::string(80, '0') + "s", kTicksPerSecond},
      {"0." + std::string(70, '0') + "1s", 0},
      {"0.999999999999s", kTicksPerSecond - 1},
      {"32025.0s", 32025 * kTicksPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qor::sim::parse_duration(c.text, "t.scn:1"), c.ticks);
  }
}

TEST(ScenarioDuration, BadOnesAreRefusedNamingTheText) {
  // The first four are wrong in form: two points, no unit, no number, a space before the unit. The
  // last two are well formed but too large. Each message has to hold both the position and the
  // text as written.
  for (const std::string text : {"1.2.3s", "5", "ms", "2.5 s", "18446744073709551615us", "40000000000s"}) {
    SCOPED_TRACE(text);
    try {
      (void)qor::sim::parse_duration(text, "t.scn:1");
      ADD_FAILURE() << "accepted";
    } catch (const qor::sim::ScenarioError& error) {
      EXPECT_NE(error.message.find("t.scn:1: "), std::string::npos);
      EXPECT_NE(error.message.find(text), std::string::npos) << error.message;
    }
  }
}

}  // namespace
