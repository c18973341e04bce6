// The sweep block: its values, nesting, the steps each case runs, the errors
// that name the bad input; and the outcome records that come back from workers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/front/scenario_commands.h"
#include "sim/front/sweep.h"
#include "sim/front/sweep_outcome.h"

namespace {

using qor::sim::CaseOutcome;
using qor::sim::ScenarioError;
using qor::sim::SourceLine;
using qor::sim::SweepPlan;

// Numbers the lines from 1 and gives each the place "t:N", which the expected error messages
// quote. The newline at the end of a text adds no extra line: "sweep K in a b\nrun 1ms\n" gives
// t:1 and t:2.
std::vector<SourceLine> lines_of(const std::string& text) {
  std::vector<SourceLine> lines;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) lines.push_back({line, "t:" + std::to_string(number), ""});
  return lines;
}

// The lines are local, so the tests use the plan after its input is gone. A ScenarioError from the
// parse passes through to the caller.
SweepPlan plan_of(const std::string& text) {
  const std::vector<SourceLine> lines = lines_of(text);
  return SweepPlan::parse(lines, qor::sim::scenario_commands());
}

// Each case's steps as "command:file written" words, to see what was substituted where.
std::string case_text(const SweepPlan& plan, std::size_t index) {
  std::string text;
  for (const auto& step : plan.case_steps(index, qor::sim::scenario_commands())) {
    // The separator goes in front of each word but the first, and a step that writes no file shows
    // as its bare command, such as "run".
    text += (text.empty() ? "" : " ") + step->command + (step->writes.empty() ? "" : ":" + step->writes);
  }
  return text;
}

struct PlanCase {
  const char* name;
  const char* text;
  // One inner list for each sweep, outermost first, holding the values as the plan spells them.
  std::vector<std::vector<std::string>> values;  // of each dimension
  // Counted from 0 with the last dimension changing fastest. In NestedFirstSlowest, 4 = 1 * 3 + 1,
  // so A is its second value, y, and B its second, 2.
  std::size_t probe;                             // a case to look at
  const char* probe_steps;
};

// Ranges include their end when a step lands on it: -2, 1, 4. Otherwise they stop before it: 0, 3,
// 6, 9, as 12 would pass 10. Durations are spelled in the finest unit among start, end and step,
// so 1ms with a step of 50us becomes 1000us. Steps outside an inner sweep still run once in each
// case, in the order of their lines.
const PlanCase kPlans[] = {
    {"DurationRange",
     "sweep D from 0ms to 2ms step 1ms\n  run {D}\n  screenshot d{D}.png\nend\n",
     {{"0ms", "1ms", "2ms"}},
     2,
     "run screenshot:d2ms.png"},
    {"FinestUnitOfTheThree",
     "sweep D from 1ms to 1100us step 50us\n  screenshot {D}.png\nend\n",
     {{"1000us", "1050us", "1100us"}},
     1,
     "screenshot:1050us.png"},
    {"LastValueAtOrBeforeTheEnd",
     "sweep D from 0ms to 10ms step 3ms\nrun {D}\nend\n",
     {{"0ms", "3ms", "6ms", "9ms"}},
     3,
     "run"},
    {"FractionsKeptExact",
     "sweep D from 0.5us to 1.5us step 0.25us\nrun {D}\nend\n",
     {{"0.5us", "0.75us", "1us", "1.25us", "1.5us"}},
     0,
     "run"},
    {"Integers", "sweep N from -2 to 4 step 3\nscreenshot n{N}.png\nend\n", {{"-2", "1", "4"}}, 1, "screenshot:n1.png"},
    {"List",
     "sweep KIND in crc timeout \"two words\"\nscreenshot \"{KIND}.png\"\nend\n",
     {{"crc", "timeout", "two words"}},
     1,
     "screenshot:timeout.png"},
    {"NestedFirstSlowest",
     "sweep A in x y\n  screenshot a{A}.png\n  sweep B in 1 2 3\n    screenshot {A}{B}.png\n  end\n  run 1ms\nend\n",
     {{"x", "y"}, {"1", "2", "3"}},
     4,
     "screenshot:ay.png screenshot:y2.png run"},
    {"LinesAfterTheEndRunInEveryCase",
     "sweep K in p q\nrun 1ms\nend\nscreenshot after{K}.png\n",
     {{"p", "q"}},
     1,
     "run screenshot:afterq.png"},
    {"SweepAfterTheEndNests",
     "sweep A in 1 2\nend\nsweep B in 3 4\nscreenshot {A}{B}.png\nend\n",
     {{"1", "2"}, {"3", "4"}},
     1,
     "screenshot:14.png"},
};

class SweepPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(SweepPlans, ValuesAndCaseSteps) {
  const PlanCase& c = GetParam();
  const SweepPlan plan = plan_of(c.text);
  // This has to be an ASSERT: the loop below indexes the plan's dimensions by the expected count.
  ASSERT_EQ(plan.dimensions().size(), c.values.size());
  std::size_t cases = 1;
  for (std::size_t d = 0; d < c.values.size(); ++d) {
    std::vector<std::string> values;
    for (const auto& value : plan.dimensions()[d].values) values.push_back(value.text);
    EXPECT_EQ(values, c.values[d]) << plan.dimensions()[d].name;
    // The case count is the product of the dimension sizes, for example 2 * 3 = 6 for the nested
    // plan.
    cases *= values.size();
  }
  EXPECT_EQ(plan.case_count(), cases);
  EXPECT_EQ(case_text(plan, c.probe), c.probe_steps);
}

// googletest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Sweep, SweepPlans, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// "jobs auto" and no jobs at all look the same to the caller: both leave the optional empty.
TEST(SweepPlan, JobsOnTheFirstSweep) {
  EXPECT_EQ(plan_of("sweep K in a jobs 4\nend\n").jobs(), 4u);
  EXPECT_FALSE(plan_of("sweep K in a jobs auto\nend\n").jobs().has_value());
  EXPECT_FALSE(plan_of("sweep K in a\nend\n").jobs().has_value());
  // A quoted "jobs" is a value.
  EXPECT_EQ(plan_of("sweep K in a \"jobs\" 4\nend\n").dimensions()[0].values.size(), 3u);
}

// message is a fragment to be found in the error, so a row may leave out the place in front of it.
struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

// In NestedNoEnd the single end closes the inner sweep, so the outer one at t:1 is reported.
// TooMany asks for 10,000,001 values in one sweep. In TooManyTogether each sweep is within the
// limit, but 1000 * 1001 = 1,001,000 cases are not. In BadLineWithItsValue the line is good for K
// = 5ms and fails only for K = x, so the message has to name the value.
const BadCase kBad[] = {
    {"NoEnd", "sweep K in a b\nrun 1ms\n", "t:1: sweep without its end"},
    {"NestedNoEnd", "sweep K in a\nsweep L in b\nend\n", "t:1: sweep without its end"},
    {"EndAlone", "sweep K in a\nend\nend\n", "t:3: end without a sweep"},
    {"StepZero", "sweep D from 0ms to 5ms step 0ms\nend\n", "step '0ms' must be above 0"},
    {"Backwards", "sweep N from 5 to 1 step 1\nend\n", "'1' lies before '5'"},
    {"MixedKinds", "sweep D from 0 to 5ms step 1ms\nend\n", "'0' has no unit"},
    {"BadDuration", "sweep D from 0ms to 5xs step 1ms\nend\n", "bad duration '5xs'"},
    {"BadName", "sweep 1X in a\nend\n", "'1X' is not a name"},
    {"NoValues", "sweep K in\nend\n", "expected: sweep NAME from A to B step S"},
    {"JobsZero", "sweep K in a jobs 0\nend\n", "jobs '0' is not auto or a number from 1 to 1024"},
    {"JobsNested", "sweep K in a\nsweep L in b jobs 2\nend\nend\n", "t:2: sweep: jobs belongs on the first sweep"},
    {"NameTwice", "sweep K in a\nsweep K in b\nend\nend\n", "t:2: sweep: K is already swept at t:1"},
    {"TooMany", "sweep D from 0us to 10s step 1us\nend\n", "more than 1000000 values"},
    {"TooManyTogether", "sweep A from 1 to 1000 step 1\nsweep B from 1 to 1001 step 1\nend\nend\n",
     "t:2: sweep: more than 1000000 cases"},
    {"BadLineWithItsValue", "sweep K in 5ms x\n  run {K}\nend\n",
     "t:2: bad duration 'x' (a number with s, ms or us) (with K = x)"},
};

class BadSweeps : public testing::TestWithParam<BadCase> {};

TEST_P(BadSweeps, NameTheBadInput) {
  try {
    (void)plan_of(GetParam().text);
    // Reached only when the parse accepts the bad text; FAIL then ends the test.
    FAIL() << "parsed";
  } catch (const ScenarioError& error) {
    EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.message;
    // The message has to stay on a single line.
    EXPECT_EQ(error.message.find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, BadSweeps, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(SweepScenario, LinesBeforeTheSweepAreStepsOfTheirOwn) {
  qor::sim::Scenario scenario = qor::sim::Scenario::parse("run 1ms\nsweep K in a b\nrun 2ms\nend\nrun 3ms\n", "s");
  // The sweep takes in everything after it, including the "run 3ms" behind its end, so only two
  // steps remain: the first run and the sweep.
  ASSERT_EQ(scenario.steps().size(), 2u);
  EXPECT_EQ(scenario.steps()[0]->command, "run");
  EXPECT_EQ(scenario.steps()[1]->command, "sweep");
  EXPECT_EQ(scenario.steps()[1]->where, "s:2");
  EXPECT_THROW(qor::sim::Scenario::parse("run 1ms\nend\n", "s"), ScenarioError);
}

TEST(SweepOutcome, RecordsComeBackWhole) {
  CaseOutcome outcome;
  outcome.index = 17;
  outcome.result = CaseOutcome::Result::kFail;
  outcome.where = "s.scn:4";
  outcome.command = "until console";
  outcome.reason = "not seen";
  // The length is given because the text holds a zero byte, where a plain C string would stop: a,
  // CR, LF, NUL and b make 5 bytes.
  outcome.console = std::string("a\r\n\0b", 5);
  outcome.streams = {0x12345678, 0xFFFFFFFF};
  outcome.frame = 0xABCDEF01;
  outcome.time = 123456789;
  outcome.state = "00ff";
  outcome.warnings = 2;
  const std::string bytes = qor::sim::encode_outcome(outcome);
  CaseOutcome back;
  ASSERT_TRUE(qor::sim::decode_outcome(bytes, back));
  // Encoding the decoded record again compares everything the encoding carries, whatever
  // same_outcome takes into account.
  EXPECT_EQ(qor::sim::encode_outcome(back), bytes);
  EXPECT_TRUE(back.same_outcome(outcome));
  // Every shorter prefix has to be refused, the empty one included, so a record cut off on its way
  // is not taken for a whole one.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(qor::sim::decode_outcome(std::string_view(bytes).substr(0, cut), back)) << cut;
  }
}

TEST(SweepOutcome, JsonLinesSortInCaseOrder) {
  // Eleven cases, so the highest index, 10, needs two digits. Index 9 must be padded to "09",
  // because as text "9" would sort after "10".
  const SweepPlan plan = plan_of("sweep N from 0 to 10 step 1\nend\n");
  CaseOutcome nine, ten;
  nine.index = 9;
  ten.index = 10;
  nine.console = "q\"\\\x01\r\n";
  const std::string a = qor::sim::outcome_json(nine, plan), b = qor::sim::outcome_json(ten, plan);
  EXPECT_LT(a, b);
  // The first 40 characters fix the order of the keys, too. Only the case number is padded; the
  // value of N stays "9".
  EXPECT_EQ(a.substr(0, 40), R"({"case":"09","values":{"N":"9"},"result")");
  // CR and LF inside the console text are escaped, so the newline at the end is the one that
  // separates records.
  EXPECT_NE(a.find(R"("console":"q\"\\\u0001\u000d\u000a")"), std::string::npos) << a;
  EXPECT_EQ(a.back(), '\n');
}

TEST(SweepOutcome, SummaryGroupsByOutcome) {
  const SweepPlan plan = plan_of("sweep D from 0ms to 4ms step 1ms\nend\n");
  std::vector<CaseOutcome> outcomes(5);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The index links an outcome to its values in the plan: index 3 is listed as 3 ms.
    outcomes[i].index = i;
    outcomes[i].console = "x\ny\n";
    outcomes[i].time = i;  // times differ in every case; they are no outcome
  }
  // This leaves three groups: cases 0 and 2 with the first console text, 1 and 3 with the changed
  // one, and 4, which fails.
  outcomes[1].console = outcomes[3].console = "x\nz\n";
  outcomes[4].result = CaseOutcome::Result::kFail;
  outcomes[4].where = "s:3";
  outcomes[4].reason = "no";
  const std::string summary = qor::sim::sweep_summary(outcomes, outcomes[0], plan);
  EXPECT_NE(summary.find("5 cases, 3 outcomes"), std::string::npos) << summary;
  EXPECT_NE(summary.find("2 cases (0 ms, 2 ms): passed, pictures"), std::string::npos) << summary;
  EXPECT_NE(summary.find("2 cases (1 ms, 3 ms): passed, pictures "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", console differs at line 2\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("1 case (4 ms): failed at s:3: no"), std::string::npos) << summary;
}

}  // namespace
