// qor-sim's command table: first words, the fault sub-table keyed by the second
// word, the answer to a fault word nobody knows, and a table that names a
// command twice.

#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/front/scenario.h"
#include "sim/front/scenario_commands.h"

namespace {

// Feeds short scripts to the scenario parser and compares the error text exactly, then builds
// command tables directly to see which sets of names the constructor accepts. A null message means
// that the script has to parse. Otherwise the parser must throw a ScenarioError with that message.
struct Case {
  const char* script;
  const char* message;  // nullptr: parses
};

constexpr const char* kSdForm = "t.scn:1: expected: fault sd timeout|crc|busy|locked [on CMDn]";

// Words match by case, so "SD" is as unknown as "usb", and both get the sd form. A known second
// word answers with its own form. The second words are not commands by themselves.
constexpr Case kCases[] = {
    {"fault sd crc on CMD17\nfault i2c release\nfault display busy-stuck\n", nullptr},
    {"fault\n", kSdForm},
    {"fault usb stall\n", kSdForm},
    {"fault SD crc\n", kSdForm},
    {"fault display\n", "t.scn:1: expected: fault display busy-stuck"},
    {"fault i2c stuck\n", "t.scn:1: expected: fault i2c stuck-low|release"},
    {"fault sd crc on CMD64\n", "t.scn:1: expected: fault sd timeout|crc|busy|locked [on CMDn] with n from 0 to 63"},
    {"faults sd crc\n", "t.scn:1: unknown command 'faults'"},
    {"sd crc\n", "t.scn:1: unknown command 'sd'"},
    {"display busy-stuck\n", "t.scn:1: unknown command 'display'"},
};

TEST(ScenarioCommandTable, FaultsAreLookedUpByTheirSecondWord) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    try {
      qor::sim::Scenario::parse(c.script, "t.scn");
      EXPECT_EQ(c.message, nullptr) << "parsed";
    } catch (const qor::sim::ScenarioError& error) {
      // Stops before a null message is compared with a string.
      ASSERT_NE(c.message, nullptr) << error.message;
      EXPECT_EQ(error.message, c.message);
    }
  }
}

std::unique_ptr<qor::sim::ScenarioStep> refuse(const qor::sim::ScenarioLine& line) {
  qor::sim::scenario_error(line.where, "refused");
}

// Repeats are refused within either list, and "fault" is refused in the first list even once. The
// same word may stand in both lists.
TEST(ScenarioCommandTable, ACommandNamedTwiceIsRefused) {
  constexpr qor::sim::StepCommand kOne[] = {{"run", refuse}};
  constexpr qor::sim::StepCommand kFault[] = {{"fault", refuse}};
  EXPECT_THROW(qor::sim::CommandTable({kOne, kOne}, {}, refuse), std::logic_error);
  EXPECT_THROW(qor::sim::CommandTable({kOne}, {kOne, kOne}, refuse), std::logic_error);
  EXPECT_THROW(qor::sim::CommandTable({kFault}, {}, refuse), std::logic_error);
  EXPECT_NO_THROW(qor::sim::CommandTable({kOne}, {kOne}, refuse));
}

}  // namespace
