#include "sim/front/board_steps.h"

#include <optional>

#include "sim/core/name_table.h"

namespace qor::sim {
namespace {

constexpr Ticks kDefaultPress = from_ms(100);
constexpr Ticks kDefaultUntilTimeout = from_s(20);
constexpr Ticks kDefaultTouch = from_ms(50);
// Touch coordinates are 12-bit on every controller; the panel bounds them further.
constexpr int kTouchCoordinateMax = 4095;

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class RunStep : public ScenarioStep {
 public:
  explicit RunStep(Ticks duration) : duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    runner.board().clock().schedule_in(duration_, [&runner] { runner.step_done(); });
  }

 private:
  Ticks duration_;
};

class PressStep : public ScenarioStep {
 public:
  PressStep(Key key, Ticks duration) : key_(key), duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    // The release is scheduled first, so it happens before the next command starts.
    runner.board().keys().press_for(key_, duration_);
    runner.board().clock().schedule_in(duration_, [&runner] { runner.step_done(); });
  }

 private:
  Key key_;
  Ticks duration_;
};

class TouchStep : public ScenarioStep {
 public:
  TouchStep(int x, int y, Ticks duration) : x_(x), y_(y), duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    TouchInput* input = runner.board().touch_input();
    if (input == nullptr) runner.fail(*this, "touch: no touch device on the board (--touch none)");
    if (PanelView* panel = runner.board().panel();
        panel != nullptr && (x_ >= panel->width() || y_ >= panel->height())) {
      runner.fail(*this, "touch " + std::to_string(x_) + " " + std::to_string(y_) + ": outside the " +
                             std::to_string(panel->width()) + " x " + std::to_string(panel->height()) + " panel");
    }
    input->finger_down(x_, y_);
    // The lift is scheduled first, so it happens before the next command starts.
    runner.board().clock().schedule_in(duration_, [input] { input->finger_up(); });
    runner.board().clock().schedule_in(duration_, [&runner] { runner.step_done(); });
  }

 private:
  int x_;
  int y_;
  Ticks duration_;
};

class UntilConsoleStep : public ScenarioStep {
 public:
  UntilConsoleStep(std::string text, Ticks timeout) : text_(std::move(text)), timeout_(timeout) {}
  void start(ScenarioRunner& runner) override {
    if (check(runner)) return;
    // A core that no longer executes prints nothing more: the wait fails at once.
    const std::string stopped = runner.board().core_stop_reason();
    if (!stopped.empty()) runner.fail(*this, "until console \"" + escape(text_) + "\": " + stopped);
    timeout_event_ = runner.board().clock().schedule_in(timeout_, [this, &runner] {
      runner.clear_console_waiter();
      runner.fail(*this, "until console \"" + escape(text_) + "\": not seen within the time-out");
    });
    runner.on_console_byte([this, &runner] {
      if (check_new_byte(runner)) runner.board().clock().cancel(timeout_event_);
    });
    runner.on_core_stop([this, &runner](const std::string& reason) {
      runner.clear_console_waiter();
      runner.board().clock().cancel(timeout_event_);
      runner.fail(*this, "until console \"" + escape(text_) + "\": " + reason);
    });
  }

 private:
  // The whole console after the previous match, once at the start.
  bool check(ScenarioRunner& runner) {
    const std::string& console = runner.board().console().text();
    const std::size_t found = console.find(text_, runner.console_mark());
    return found != std::string::npos && matched(runner, found);
  }
  // After each new byte only a match that ends with it can be new, so a wait
  // costs time in proportion to the console output, not to its square.
  bool check_new_byte(ScenarioRunner& runner) {
    const std::string& console = runner.board().console().text();
    if (console.size() < runner.console_mark() + text_.size()) return false;
    const std::size_t at = console.size() - text_.size();
    return console.compare(at, text_.size(), text_) == 0 && matched(runner, at);
  }
  bool matched(ScenarioRunner& runner, std::size_t at) {
    runner.console_mark() = at + text_.size();
    runner.clear_console_waiter();
    runner.on_core_stop(nullptr);
    runner.step_done();
    return true;
  }

  std::string text_;
  Ticks timeout_;
  VirtualClock::EventId timeout_event_ = 0;
};

class ExpectConsoleStep : public ScenarioStep {
 public:
  explicit ExpectConsoleStep(std::string text) : text_(std::move(text)) {}
  void start(ScenarioRunner& runner) override {
    if (runner.board().console().text().find(text_) == std::string::npos) {
      runner.fail(*this, "expect console \"" + escape(text_) + "\": not in the console output");
    }
    runner.step_done();
  }

 private:
  std::string text_;
};

class CardStep : public ScenarioStep {
 public:
  CardStep() = default;
  CardStep(std::string image, std::optional<SdCardType> type) : image_(std::move(image)), type_(type) {}
  void start(ScenarioRunner& runner) override {
    QorBoard& board = runner.board();
    std::string error;
    if (!image_) {
      board.remove_card();
    } else if (!board.insert_card_file(*image_, type_, error)) {
      runner.fail(*this, "card insert " + *image_ + ": " + error);
    }
    runner.step_done();
  }

 private:
  std::optional<std::string> image_;
  std::optional<SdCardType> type_;  // none: the run's --card-type, then by the image's size
};

class I2cFaultStep : public ScenarioStep {
 public:
  explicit I2cFaultStep(bool stuck) : stuck_(stuck) {}
  void start(ScenarioRunner& runner) override {
    runner.board().broken_i2c_slave().hold_sda_low(stuck_);
    runner.step_done();
  }

 private:
  bool stuck_;
};

class SdFaultStep : public ScenarioStep {
 public:
  explicit SdFaultStep(SdFault fault) : fault_(fault) {}
  void start(ScenarioRunner& runner) override {
    SdCard* card = runner.board().sd_card();
    if (card == nullptr) runner.fail(*this, "fault sd: the card slot is empty");
    card->inject(fault_);
    runner.step_done();
  }

 private:
  SdFault fault_;
};

std::unique_ptr<ScenarioStep> parse_run(const ScenarioLine& line) {
  require_words(line, 2, 2, "run DURATION");
  return std::make_unique<RunStep>(parse_duration(line.words[1], line.where));
}

std::unique_ptr<ScenarioStep> parse_press(const ScenarioLine& line) {
  require_words(line, 2, 4, "press step|mode [for DURATION]");
  constexpr NamedValue<Key> kKeys[] = {{"step", Key::kStep}, {"mode", Key::kMode}};
  const std::optional<Key> key = value_of(kKeys, line.words[1]);
  if (!key) scenario_error(line.where, "unknown key '" + line.words[1] + "' (step or mode)");
  Ticks duration = kDefaultPress;
  if (line.words.size() > 2) {
    if (line.words.size() != 4 || line.words[2] != "for")
      scenario_error(line.where, "expected: press step|mode [for DURATION]");
    duration = parse_duration(line.words[3], line.where);
  }
  return std::make_unique<PressStep>(*key, duration);
}

int parse_coordinate(const std::string& text, const std::string& where) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > kTouchCoordinateMax) {
    scenario_error(where, "bad touch coordinate '" + text + "' (0 to " + std::to_string(kTouchCoordinateMax) + ")");
  }
  return std::stoi(text);
}

std::unique_ptr<ScenarioStep> parse_touch(const ScenarioLine& line) {
  const char* form = "expected: touch X Y [for DURATION]";
  if (line.words.size() != 3 && line.words.size() != 5) scenario_error(line.where, form);
  const int x = parse_coordinate(line.words[1], line.where);
  const int y = parse_coordinate(line.words[2], line.where);
  Ticks duration = kDefaultTouch;
  if (line.words.size() == 5) {
    if (line.words[3] != "for") scenario_error(line.where, form);
    duration = parse_duration(line.words[4], line.where);
  }
  return std::make_unique<TouchStep>(x, y, duration);
}

std::string console_text(const ScenarioLine& line, const char* form) {
  if (line.words.size() < 3 || line.words[1] != "console" || !line.quoted[2]) {
    scenario_error(line.where, std::string("expected: ") + form);
  }
  return line.words[2];
}

std::unique_ptr<ScenarioStep> parse_until(const ScenarioLine& line) {
  const char* form = "until console \"TEXT\" [timeout DURATION]";
  std::string text = console_text(line, form);
  Ticks timeout = kDefaultUntilTimeout;
  if (line.words.size() > 3) {
    if (line.words.size() != 5 || line.words[3] != "timeout")
      scenario_error(line.where, std::string("expected: ") + form);
    timeout = parse_duration(line.words[4], line.where);
  }
  return std::make_unique<UntilConsoleStep>(std::move(text), timeout);
}

std::unique_ptr<ScenarioStep> parse_expect(const ScenarioLine& line) {
  const char* form = "expect console \"TEXT\"";
  std::string text = console_text(line, form);
  if (line.words.size() != 3) scenario_error(line.where, std::string("expected: ") + form);
  return std::make_unique<ExpectConsoleStep>(std::move(text));
}

std::unique_ptr<ScenarioStep> parse_i2c_fault(const ScenarioLine& line) {
  if (line.words.size() == 3 && (line.words[2] == "stuck-low" || line.words[2] == "release")) {
    return std::make_unique<I2cFaultStep>(line.words[2] == "stuck-low");
  }
  scenario_error(line.where, "expected: fault i2c stuck-low|release");
}

std::unique_ptr<ScenarioStep> parse_card(const ScenarioLine& line) {
  if (line.words.size() == 2 && line.words[1] == "remove") return std::make_unique<CardStep>();
  if ((line.words.size() == 3 || line.words.size() == 4) && line.words[1] == "insert") {
    std::optional<SdCardType> type;
    if (line.words.size() == 4) {
      type = parse_card_type(line.words[3]);
      if (!type) scenario_error(line.where, "card insert: type " + line.words[3] + ": expected sdsc1, sdsc2 or sdhc");
    }
    auto step = std::make_unique<CardStep>(line.words[2], type);
    step->reads = line.words[2];
    return step;
  }
  scenario_error(line.where, "expected: card remove | card insert IMAGE [TYPE]");
}

}  // namespace

std::unique_ptr<ScenarioStep> parse_sd_fault(const ScenarioLine& line) {
  constexpr const char* kForm = "fault sd timeout|crc|busy|locked [on CMDn]";
  if (line.words.size() < 2 || line.words[1] != "sd") scenario_error(line.where, std::string("expected: ") + kForm);
  require_words(line, 3, 5, kForm);
  const auto kind = parse_fault_kind(line.words[2]);
  if (!kind) scenario_error(line.where, "unknown SD fault '" + line.words[2] + "' (timeout, crc, busy or locked)");
  SdFault fault{*kind, -1};
  if (line.words.size() > 3) {
    const std::string& command = line.words.size() == 5 ? line.words[4] : "";
    if (line.words.size() != 5 || line.words[3] != "on" || command.size() < 4 || command.compare(0, 3, "CMD") != 0 ||
        command.find_first_not_of("0123456789", 3) != std::string::npos || command.size() > 5 ||
        std::stoi(command.substr(3)) > 63) {
      scenario_error(line.where, std::string("expected: ") + kForm + " with n from 0 to 63");
    }
    fault.command = std::stoi(command.substr(3));
  }
  return std::make_unique<SdFaultStep>(fault);
}

namespace {

constexpr StepCommand kBoardSteps[] = {
    {"run", parse_run},     {"press", parse_press},   {"touch", parse_touch},
    {"until", parse_until}, {"expect", parse_expect}, {"card", parse_card},
};

constexpr StepCommand kBoardFaults[] = {
    {"sd", parse_sd_fault},
    {"i2c", parse_i2c_fault},
};

}  // namespace

std::span<const StepCommand> board_steps() { return kBoardSteps; }
std::span<const StepCommand> board_faults() { return kBoardFaults; }

}  // namespace qor::sim
