#include "sim/front/state_steps.h"

#include "sim/front/panel_steps.h"

namespace qor::sim {
namespace {

// The run is saved where the firmware can be taken whole; the line ends only
// then, so the file holds the run at this line, and a run resumed from it
// goes on with the next one.
class SaveStateStep : public ScenarioStep {
 public:
  explicit SaveStateStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    at_whole_moment(
        runner.board(),
        [this, &runner] {
          error_.clear();
          if (runner.muted() || runner.save_state(output_path(runner, name_), error_)) return runner.step_done();
          // The failure ends the run from the clock, as every step's does.
          runner.schedule_step_event(runner.board().now(), 0);
        },
        true);
  }
  // Resumed from the file it wrote: the line is done.
  void resume(ScenarioRunner& runner) override { runner.step_done(); }
  void on_event(ScenarioRunner& runner, std::uint32_t, std::uint32_t) override {
    runner.fail(*this, "save-state " + name_ + ": " + error_);
  }

 private:
  std::string name_;
  std::string error_;
};

std::unique_ptr<ScenarioStep> parse_save_state(const ScenarioLine& line) {
  if (line.words.size() != 2) scenario_error(line.where, "expected: save-state NAME.state");
  auto step = std::make_unique<SaveStateStep>(output_name(line.words[1], ".state", line.where));
  step->writes = line.words[1];
  return step;
}

constexpr StepCommand kStateSteps[] = {
    {"save-state", parse_save_state, "save-state NAME.state",
     "the whole run (board and scenario) into NAME, for --load-state"},
};

}  // namespace

std::span<const StepCommand> state_steps() { return kStateSteps; }

}  // namespace qor::sim
