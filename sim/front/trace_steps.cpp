/*
 * Turns each `trace` line of a scenario into a step that switches recording when the run reaches
 * it. The words and group names are checked while the line is parsed, and the step only hands them
 * to the runner, whose refusal fails the step with its reason. The parsed steps can also be
 * searched for one that switches the trace on.
 */
#include "sim/front/trace_steps.h"

#include <algorithm>

#include "sim/front/vcd_writer.h"

namespace qor::sim {
namespace {

constexpr const char* kForm = "trace on|off [GROUPS]";

class TraceStep : public ScenarioStep {
 public:
  TraceStep(bool on, std::string groups) : on_(on), groups_(std::move(groups)) {}
  void start(ScenarioRunner& runner) override {
    std::string error;
    if (!runner.switch_trace(on_, groups_, error)) runner.fail(*this, "trace " + groups_ + ": " + error);
    runner.step_done();
  }
  bool on() const { return on_; }

 private:
  bool on_;
  std::string groups_;
};

std::unique_ptr<ScenarioStep> parse_trace(const ScenarioLine& line) {
  require_words(line, 2, 3, kForm);
  const std::string& state = line.words[1];
  if (state != "on" && state != "off") scenario_error(line.where, std::string("expected: ") + kForm);
  std::string groups = line.words.size() == 3 ? line.words[2] : "";
  std::string bad;
  // An empty list means all groups and must skip this check, because vcd_groups_valid() refuses
  // it. For `i2c,foo` the error names foo.
  if (!groups.empty() && !vcd_groups_valid(groups, bad)) {
    scenario_error(line.where, "unknown trace group '" + bad + "' (groups: " + vcd_group_names() + ")");
  }
  return std::make_unique<TraceStep>(state == "on", std::move(groups));
}

constexpr StepCommand kTraceSteps[] = {
    {"trace", parse_trace, kForm, "open or close the --vcd trace's window for GROUPS (comma-separated; all when none)"},
};

}  // namespace

std::span<const StepCommand> trace_steps() { return kTraceSteps; }

bool opens_trace_window(Scenario& scenario) {
  return std::any_of(scenario.steps().begin(), scenario.steps().end(), [](const auto& step) {
    // Steps of other commands give null here and are passed over.
    const auto* trace = dynamic_cast<const TraceStep*>(step.get());
    return trace != nullptr && trace->on();
  });
}

}  // namespace qor::sim
