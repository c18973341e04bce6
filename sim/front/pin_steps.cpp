/*
 * Turns `until pin` and `expect pin` scenario lines into steps that read GPIO levels on the
 * simulated board. The table at the end ties each command to its parser; both parsers get the pin
 * and level from pin_level, then build a step. An expect step samples the pin once in start, while
 * an until step may stay pending until a pin change or its time-out ends it.
 */
#include "sim/front/pin_steps.h"

namespace qor::sim {
namespace {

constexpr char kLastPort = 'G';
constexpr int kPinsPerPort = 16;

struct PinLevel {
  std::string name;
  char port = 'A';
  int pin = 0;
  bool high = false;

  std::string shown() const { return "pin " + name + (high ? " high" : " low"); }
};

class UntilPinStep : public ScenarioStep {
 public:
  UntilPinStep(PinLevel wanted, Ticks timeout) : wanted_(std::move(wanted)), timeout_(timeout) {}
  void start(ScenarioRunner& runner) override {
    if (runner.board().gpio(wanted_.port).level(wanted_.pin) == wanted_.high) {
      runner.step_done();
      return;
    }
    // Scheduled here rather than in resume, so resume only attaches the listener and relies on
    // timeout_event_ being set already.
    timeout_event_ = runner.schedule_step_event(runner.board().now() + timeout_, 0);
    resume(runner);
  }
  void list_progress(StateList& list) override { list("timeout_event", timeout_event_); }
  void resume(ScenarioRunner& runner) override {
    runner.on_pin_change(wanted_.port, [this, &runner](int pin, bool level) {
      // The listener is attached to the whole port, so changes of its other pins arrive here too.
      if (pin != wanted_.pin || level != wanted_.high) return;
      // Cancel the time-out and detach the listener before finishing, or either could still call
      // into a step that is over.
      runner.board().clock().cancel(timeout_event_);
      runner.on_pin_change(wanted_.port, nullptr);
      runner.step_done();
    });
  }
  // The time-out.
  void on_event(ScenarioRunner& runner, std::uint32_t, std::uint32_t) override {
    runner.on_pin_change(wanted_.port, nullptr);
    runner.fail(*this, "until " + wanted_.shown() + ": not reached within the time-out");
  }

 private:
  PinLevel wanted_;
  Ticks timeout_;
  VirtualClock::EventId timeout_event_ = 0;
};

class ExpectPinStep : public ScenarioStep {
 public:
  explicit ExpectPinStep(PinLevel wanted) : wanted_(std::move(wanted)) {}
  void start(ScenarioRunner& runner) override {
    if (runner.board().gpio(wanted_.port).level(wanted_.pin) != wanted_.high) {
      runner.fail(*this, "expect " + wanted_.shown() + ": it is " + (wanted_.high ? "low" : "high"));
    }
    runner.step_done();
  }

 private:
  PinLevel wanted_;
};

PinLevel pin_level(const ScenarioLine& line, const char* form) {
  if (line.words.size() < 4) scenario_error(line.where, std::string("expected: ") + form);
  const std::string& name = line.words[2];
  // One or two digits must follow the port letter, which keeps std::stoi below from throwing. PC6
  // gives port C, pin 6; PA16 fails the range check and PA07 the leading-zero check, so each pin
  // has one spelling.
  const bool shaped = name.size() >= 3 && name.size() <= 4 && name[0] == 'P' && name[1] >= 'A' &&
                      name[1] <= kLastPort && name.find_first_not_of("0123456789", 2) == std::string::npos;
  if (!shaped || std::stoi(name.substr(2)) >= kPinsPerPort || (name.size() == 4 && name[2] == '0')) {
    scenario_error(line.where, "unknown pin '" + name + "' (PA0 to PG15)");
  }
  const std::string& level = line.words[3];
  if (level != "high" && level != "low") scenario_error(line.where, "pin level '" + level + "': high or low");
  return PinLevel{name, name[1], std::stoi(name.substr(2)), level == "high"};
}

std::unique_ptr<ScenarioStep> parse_until_pin(const ScenarioLine& line) {
  const char* form = "until pin NAME high|low [timeout DURATION]";
  PinLevel wanted = pin_level(line, form);
  return std::make_unique<UntilPinStep>(std::move(wanted), until_timeout(line, 4, form));
}

std::unique_ptr<ScenarioStep> parse_expect_pin(const ScenarioLine& line) {
  const char* form = "expect pin NAME high|low";
  PinLevel wanted = pin_level(line, form);
  // pin_level only demands at least four words, so a trailing fifth is rejected here.
  if (line.words.size() != 4) scenario_error(line.where, std::string("expected: ") + form);
  return std::make_unique<ExpectPinStep>(std::move(wanted));
}

constexpr StepCommand kPinSteps[] = {
    {"until pin", parse_until_pin, "until pin NAME high|low [timeout 20s]",
     "wait until the pin (PA0..PG15) is at that level"},
    {"expect pin", parse_expect_pin, "expect pin NAME high|low", "fail unless the pin is at that level now"},
};

}  // namespace

// The span points into the static table, so it stays valid after the call.
std::span<const StepCommand> pin_steps() { return kPinSteps; }

}  // namespace qor::sim
