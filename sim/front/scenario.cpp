#include "sim/front/scenario.h"

#include <cctype>
#include <optional>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "sim/core/stop.h"
#include "sim/front/panel_steps.h"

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

// Splits a line into words; "..." is one word with its escapes resolved.
ScenarioLine split(const std::string& line, const std::string& where) {
  ScenarioLine result{where, {}, {}};
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    if (line[i] == '"') {
      std::string word;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
          continue;
        }
        if (i >= line.size()) scenario_error(where, "a backslash ends the line");
        const char e = line[i++];
        switch (e) {
          case 'r':
            word += '\r';
            break;
          case 'n':
            word += '\n';
            break;
          case 't':
            word += '\t';
            break;
          case '\\':
            word += '\\';
            break;
          case '"':
            word += '"';
            break;
          case 'x': {
            if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
                !std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
              scenario_error(where, "\\x needs two hex digits");
            }
            word += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            i += 2;
            break;
          }
          default:
            scenario_error(where, std::string("unknown escape \\") + e);
        }
      }
      if (!closed) scenario_error(where, "unterminated string");
      result.words.push_back(word);
      result.quoted.push_back(true);
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '#') ++end;
    result.words.push_back(line.substr(i, end - i));
    result.quoted.push_back(false);
    i = end;
  }
  return result;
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
    if (PanelView* panel = runner.board().panel(); panel != nullptr && (x_ >= panel->width() || y_ >= panel->height())) {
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
  explicit CardStep(std::optional<std::string> image) : image_(std::move(image)) {}
  void start(ScenarioRunner& runner) override {
    QorBoard& board = runner.board();
    // Out first: the card going in may be the same image, which the one in the slot holds locked.
    board.remove_card();
    if (!image_) {
      runner.step_done();
      return;
    }
    std::string error;
    auto image = SdCardImage::open(*image_, error, board.card_writeback());
    std::unique_ptr<SdCard> card;
    if (image) {
      const SdCardType type = default_card_type(image->size());
      card = SdCard::create(std::move(image), type, board.clock(), board.log(), error);
    }
    if (!card) runner.fail(*this, "card insert " + *image_ + ": " + error);
    board.insert_card(std::move(card));
    runner.step_done();
  }

 private:
  std::optional<std::string> image_;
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

void require_words(const ScenarioLine& line, std::size_t min, std::size_t max, const char* form) {
  if (line.words.size() < min || line.words.size() > max) scenario_error(line.where, std::string("expected: ") + form);
}

std::unique_ptr<ScenarioStep> parse_run(const ScenarioLine& line) {
  require_words(line, 2, 2, "run DURATION");
  return std::make_unique<RunStep>(parse_duration(line.words[1], line.where));
}

std::unique_ptr<ScenarioStep> parse_press(const ScenarioLine& line) {
  require_words(line, 2, 4, "press step|mode [for DURATION]");
  Key key;
  if (line.words[1] == "step") {
    key = Key::kStep;
  } else if (line.words[1] == "mode") {
    key = Key::kMode;
  } else {
    scenario_error(line.where, "unknown key '" + line.words[1] + "' (step or mode)");
  }
  Ticks duration = kDefaultPress;
  if (line.words.size() > 2) {
    if (line.words.size() != 4 || line.words[2] != "for") scenario_error(line.where, "expected: press step|mode [for DURATION]");
    duration = parse_duration(line.words[3], line.where);
  }
  return std::make_unique<PressStep>(key, duration);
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
    if (line.words.size() != 5 || line.words[3] != "timeout") scenario_error(line.where, std::string("expected: ") + form);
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

}  // namespace

void scenario_error(const std::string& where, const std::string& reason) {
  // The reason quotes the scenario's own words, which may hold any byte: the
  // message stays one printable line.
  std::string message;
  for (const char c : where + ": " + reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      message += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else {
      message += c;
    }
  }
  throw ScenarioError{message};
}

Ticks parse_duration(const std::string& text, const std::string& where) {
  // Digits, an optional fraction, then the unit; computed exactly in ticks.
  // Fraction digits past the ninth are below a tick of every unit and are
  // dropped (kept, they would overflow the scale).
  constexpr int kFractionDigits = 9;
  std::size_t i = 0;
  std::uint64_t whole = 0, fraction = 0, scale = 1;
  int fraction_digits = 0;
  bool digits = false, in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (!in_fraction) {
        if (whole > UINT64_MAX / 100) scenario_error(where, "duration '" + text + "' is too long");
        whole = whole * 10 + digit;
      } else if (fraction_digits < kFractionDigits) {
        fraction = fraction * 10 + digit;
        scale *= 10;
        ++fraction_digits;
      }
      digits = true;
    } else if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else {
      break;
    }
  }
  const std::string unit = text.substr(i);
  Ticks per_unit;
  if (unit == "s") {
    per_unit = kTicksPerSecond;
  } else if (unit == "ms") {
    per_unit = kTicksPerMs;
  } else if (unit == "us") {
    per_unit = kTicksPerUs;
  } else {
    scenario_error(where, "bad duration '" + text + "' (a number with s, ms or us)");
  }
  if (!digits) scenario_error(where, "bad duration '" + text + "' (a number with s, ms or us)");
  const Ticks fraction_ticks = fraction * per_unit / scale;  // below 10^9 x 5.76 x 10^8: no overflow
  if (whole > (UINT64_MAX - fraction_ticks) / per_unit) scenario_error(where, "duration '" + text + "' is too long");
  return whole * per_unit + fraction_ticks;
}

std::string output_name(const std::string& name, const char* extension, const std::string& where) {
  const std::string_view tail = extension;
  if (name.size() <= tail.size() || !name.ends_with(tail)) {
    scenario_error(where, "'" + name + "': the file name must end in " + extension);
  }
  const std::filesystem::path path(name);
  if (path.is_absolute()) scenario_error(where, "'" + name + "': file names are relative to --out");
  for (const auto& part : path) {
    if (part == "..") scenario_error(where, "'" + name + "': file names may not leave --out (no ..)");
  }
  return name;
}

std::unique_ptr<ScenarioStep> parse_card(const ScenarioLine& line) {
  if (line.words.size() == 2 && line.words[1] == "remove") return std::make_unique<CardStep>(std::nullopt);
  if (line.words.size() == 3 && line.words[1] == "insert") {
    auto step = std::make_unique<CardStep>(line.words[2]);
    step->reads = line.words[2];
    return step;
  }
  scenario_error(line.where, "expected: card remove | card insert IMAGE");
}

std::unique_ptr<ScenarioStep> parse_fault(const ScenarioLine& line) {
  if (line.words.size() >= 2 && line.words[1] == "display") return parse_display_fault(line);
  if (line.words.size() >= 2 && line.words[1] == "i2c") return parse_i2c_fault(line);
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

std::map<std::string, StepParser>& Scenario::commands() {
  static std::map<std::string, StepParser> table = {
      {"run", parse_run},
      {"press", parse_press},
      {"touch", parse_touch},
      {"until", parse_until},
      {"expect", parse_expect},
      {"screenshot", parse_screenshot},
      {"dump", parse_dump},
      {"contact-sheet", parse_contact_sheet},
      {"card", parse_card},
      {"fault", parse_fault},
  };
  return table;
}

Scenario Scenario::parse(const std::string& text, const std::string& file_name) {
  Scenario scenario;
  // Editors that save UTF-8 with a byte-order mark put it before the first command.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::istringstream in(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file_name + ":" + std::to_string(number);
    ScenarioLine words = split(line, where);
    if (words.words.empty()) continue;
    const auto command = commands().find(words.words[0]);
    if (command == commands().end()) scenario_error(where, "unknown command '" + words.words[0] + "'");
    std::unique_ptr<ScenarioStep> step = command->second(words);
    step->where = where;
    scenario.steps_.push_back(std::move(step));
  }
  return scenario;
}

ScenarioRunner::ScenarioRunner(QorBoard& board, Scenario scenario, std::string out_dir)
    : board_(board), scenario_(std::move(scenario)), out_dir_(std::move(out_dir)) {
  for (std::size_t i = 0; i < scenario_.steps().size(); ++i) {
    if (scenario_.steps()[i]->uses_shots()) last_sheet_end_ = i + 1;
  }
  board_.console().on_byte([this](char) {
    if (console_waiters_) {
      auto waiter = console_waiters_;
      waiter();
    }
  });
  board_.on_core_stop([this](const std::string& reason) {
    if (core_stop_waiter_) {
      auto waiter = core_stop_waiter_;
      waiter(reason);
    }
  });
}

void ScenarioRunner::begin() {
  board_.clock().schedule_at(0, [this] { start_next(); });
}

void ScenarioRunner::step_done() {
  // The next step starts from a fresh event, so a chain of instant steps does not nest.
  board_.clock().schedule_in(0, [this] { start_next(); });
}

void ScenarioRunner::start_next() {
  if (next_ >= scenario_.steps().size()) {
    if (!at_end_) throw SimulationStop{0, "scenario finished"};
    at_end_();
    return;
  }
  ScenarioStep& step = *scenario_.steps()[next_++];
  step.start(*this);
}

void ScenarioRunner::fail(const ScenarioStep& step, const std::string& reason) {
  throw SimulationStop{1, step.where + ": " + reason};
}

const char* const kDemoScenario = R"(# The built-in demo: boot, the ten steps, touch mode and back, with a
# screenshot after every step and after the first touch mark.
until console "key value 1 \r\n" timeout 15s
screenshot step01.png
press step
until console "key value 2 \r\n"
screenshot step02.png
press step
until console "key value 3 \r\n"
screenshot step03.png
press step
until console "key value 4 \r\n"
screenshot step04.png
press step
until console "key value 5 \r\n"
screenshot step05.png
press step
until console "key value 6 \r\n"
screenshot step06.png
press step
until console "key value 7 \r\n"
screenshot step07.png
press step
until console "key value 8 \r\n"
screenshot step08.png
press step
until console "key value 9 \r\n"
screenshot step09.png
press step
until console "key value 10 \r\n"
screenshot step10.png
press step
until console "key value 1 \r\n"
press mode
until console "CLEAR BLANK\n"
until console "x = 200 y = 200\n"
screenshot touch-mark.png
run 500ms
press mode
until console "key value 1 \r\n"
run 200ms
contact-sheet contact-sheet.png
)";

}  // namespace qor::sim
