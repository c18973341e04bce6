/*
 * Turns scenario lines about the board into steps and carries them out. The tables at the end pair
 * each command word with a parser, which checks the line's words and returns a step object; the
 * step's start() later acts on the runner's board. Steps that take time schedule events in the
 * clock and finish when kDone arrives, while card and fault steps call step_done() within start().
 * Wording is checked when the line is parsed, but whatever depends on the board, such as the
 * panel's size or a card in the slot, is checked in start().
 */
#include "sim/front/board_steps.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "sim/core/name_table.h"

namespace qor::sim {
namespace {

// The help forms in kBoardSteps spell out this default and the next, so change them together.
constexpr Ticks kDefaultPress = from_ms(100);
constexpr Ticks kDefaultTouch = from_ms(50);
// A finger dragged across the panel reports a new place this often, as the
// touch controllers scan.
constexpr Ticks kDragInterval = from_ms(10);
// Touch coordinates are 12-bit on every controller; the panel bounds them further.
constexpr int kTouchCoordinateMax = 4095;

// What the timed steps keep in the clock.
enum StepEvent : std::uint32_t { kDone, kLift, kMove };

// A step that ends after a time: its end is an event in the clock.
class TimedStep : public ScenarioStep {
 public:
  // Subclasses with events of their own must pass kDone on to here, or the step never ends.
  void on_event(ScenarioRunner& runner, std::uint32_t what, std::uint32_t) override {
    if (what == kDone) runner.step_done();
  }

 protected:
  static void end_in(ScenarioRunner& runner, Ticks duration) {
    runner.schedule_step_event(runner.board().now() + duration, kDone);
  }
};

// Does nothing itself: the board's own events run while the clock moves towards the step's end.
class RunStep : public TimedStep {
 public:
  explicit RunStep(Ticks duration) : duration_(duration) {}
  void start(ScenarioRunner& runner) override { end_in(runner, duration_); }

 private:
  Ticks duration_;
};

// The hold and the step last equally long, so a following command finds the key up again.
class PressStep : public TimedStep {
 public:
  PressStep(Key key, Ticks duration) : key_(key), duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    // The release is scheduled first, so it happens before the next command starts.
    runner.board().keys().press_for(key_, duration_);
    end_in(runner, duration_);
  }

 private:
  Key key_;
  Ticks duration_;
};

// A finger on the board's touch input: it lifts when the step ends.
class FingerStep : public TimedStep {
 public:
  // start() has already turned away a board with no touch input, so the events use the pointer
  // directly. It is fetched again for each event rather than kept.
  void on_event(ScenarioRunner& runner, std::uint32_t what, std::uint32_t arg) override {
    if (what == kLift) {
      runner.board().touch_input()->finger_up();
    } else if (what == kMove) {
      moved(runner, arg);
    } else {
      TimedStep::on_event(runner, what, arg);
    }
  }

 protected:
  // The lift is scheduled before the step's end, so it happens before the next command starts.
  static void lift_and_end_in(ScenarioRunner& runner, Ticks duration) {
    // Both events fall on the same tick, and the order of scheduling decides which comes first.
    runner.schedule_step_event(runner.board().now() + duration, kLift);
    end_in(runner, duration);
  }
  virtual void moved(ScenarioRunner&, std::uint32_t) {}
};

class TouchStep : public FingerStep {
 public:
  TouchStep(int x, int y, Ticks duration) : x_(x), y_(y), duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    TouchInput* input = runner.board().touch_input();
    // `input` is used further down without another test, so this relies on fail() not returning.
    // The same holds for the other steps that call it.
    if (input == nullptr) runner.fail(*this, "touch: no touch device on the board (--touch none)");
    // Only the upper bounds need a test, since parse_coordinate() accepts no minus sign. Without a
    // panel, its 12-bit limit is the only one.
    if (PanelView* panel = runner.board().panel();
        panel != nullptr && (x_ >= panel->width() || y_ >= panel->height())) {
      runner.fail(*this, "touch " + std::to_string(x_) + " " + std::to_string(y_) + ": outside the " +
                             std::to_string(panel->width()) + " x " + std::to_string(panel->height()) + " panel");
    }
    input->finger_down(x_, y_);
    lift_and_end_in(runner, duration_);
  }

 private:
  int x_;
  int y_;
  Ticks duration_;
};

// The finger goes down at the start, moves in a straight line in even steps,
// and lifts at the end; each place holds for the same time.
class DragStep : public FingerStep {
 public:
  DragStep(int x1, int y1, int x2, int y2, Ticks duration) : x1_(x1), y1_(y1), x2_(x2), y2_(y2), duration_(duration) {}
  void start(ScenarioRunner& runner) override {
    TouchInput* input = runner.board().touch_input();
    if (input == nullptr) runner.fail(*this, "drag: no touch device on the board (--touch none)");
    if (PanelView* panel = runner.board().panel(); panel != nullptr) {
      for (const auto& [x, y] : {std::pair{x1_, y1_}, std::pair{x2_, y2_}}) {
        if (x < panel->width() && y < panel->height()) continue;
        runner.fail(*this, "drag to " + std::to_string(x) + " " + std::to_string(y) + ": outside the " +
                               std::to_string(panel->width()) + " x " + std::to_string(panel->height()) + " panel");
      }
    }
    // The places visited are the start and one per move, hence the + 1. A drag of 100 ms has 10
    // moves and 11 places, each held for about 9.1 ms; the last move comes at about 90.9 ms and
    // the lift at 100 ms.
    const Ticks hold = duration_ / static_cast<Ticks>(moves() + 1);
    input->finger_down(x1_, y1_);
    // All the moves are put in the clock at once, so a 10-second drag adds 1000 events.
    for (std::uint32_t k = 1; k <= moves(); ++k) {
      runner.schedule_step_event(runner.board().now() + hold * k, kMove, k);
    }
    lift_and_end_in(runner, duration_);
  }

 private:
  // A move's number rides in a step event's 24 bits: a drag of more than 46 hours moves less often.
  std::uint32_t moves() const {
    // The lower bound of 1 keeps a drag shorter than the interval moving: one of 5 ms goes down,
    // jumps to its end halfway through and lifts. It also keeps the division in moved() away from
    // zero.
    return static_cast<std::uint32_t>(std::clamp<Ticks>(duration_ / kDragInterval, 1, kMaxMoves));
  }
  static constexpr Ticks kMaxMoves = 0xFF'FFFF;
  // Move k of moves(): the finger at the k-th of the even steps.
  void moved(ScenarioRunner& runner, std::uint32_t k) override {
    // Each place is computed from the start, not from the previous place, so rounding doesn't add
    // up and move n lands exactly on the end point. From 0 to 100 in 10 moves, move 3 is at 30.
    // The product needs 64 bits: 4095 times the largest move number is far beyond an int.
    const auto n = static_cast<std::int64_t>(moves());
    runner.board().touch_input()->finger_move(x1_ + static_cast<int>((x2_ - x1_) * std::int64_t{k} / n),
                                              y1_ + static_cast<int>((y2_ - y1_) * std::int64_t{k} / n));
  }

  int x1_, y1_, x2_, y2_;
  Ticks duration_;
};

class CardStep : public ScenarioStep {
 public:
  CardStep() = default;
  CardStep(std::string image, std::optional<SdCardType> type) : image_(std::move(image)), type_(type) {}
  void start(ScenarioRunner& runner) override {
    QorBoard& board = runner.board();
    std::string error;
    // No image means "card remove", which is what the default constructor stands for.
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
    // The step only switches the fault on or off and ends at once, so a stuck line stays that way
    // for the commands that follow, until one releases it.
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
    // Looked up when the step runs, because earlier steps may have put a card in or taken it out.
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
    // require_words() lets three words through as well, so "press step for" is turned away here.
    if (line.words.size() != 4 || line.words[2] != "for")
      scenario_error(line.where, "expected: press step|mode [for DURATION]");
    duration = parse_duration(line.words[3], line.where);
  }
  return std::make_unique<PressStep>(*key, duration);
}

int parse_coordinate(const std::string& text, const std::string& where) {
  // The tests run left to right, so std::stoi sees only one to four digits and can neither throw
  // nor overflow. "4095" and "0012" pass; "4096", "-1" and "12345" don't.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > kTouchCoordinateMax) {
    scenario_error(where, "bad touch coordinate '" + text + "' (0 to " + std::to_string(kTouchCoordinateMax) + ")");
  }
  return std::stoi(text);
}

std::unique_ptr<ScenarioStep> parse_touch(const ScenarioLine& line) {
  const char* form = "expected: touch X Y [for DURATION]";
  // Four words are refused at this point, which makes words[3] and words[4] valid to read below.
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

std::unique_ptr<ScenarioStep> parse_drag(const ScenarioLine& line) {
  if (line.words.size() != 7 || line.words[5] != "for")
    scenario_error(line.where, "expected: drag X1 Y1 X2 Y2 for DURATION");
  int at[4];
  for (std::size_t i = 0; i < 4; ++i) at[i] = parse_coordinate(line.words[i + 1], line.where);
  const Ticks duration = parse_duration(line.words[6], line.where);
  // With 0 the hold would be 0 too, and every move and the lift would fall on the tick at which
  // the finger goes down.
  if (duration == 0) scenario_error(line.where, "drag: the duration must be above 0");
  return std::make_unique<DragStep>(at[0], at[1], at[2], at[3], duration);
}

std::unique_ptr<ScenarioStep> parse_i2c_fault(const ScenarioLine& line) {
  if (line.words.size() == 3 && (line.words[2] == "stuck-low" || line.words[2] == "release")) {
    return std::make_unique<I2cFaultStep>(line.words[2] == "stuck-low");
  }
  // There is no return after this, so it relies on scenario_error() not returning; parse_card()
  // ends the same way.
  scenario_error(line.where, "expected: fault i2c stuck-low|release");
}

std::unique_ptr<ScenarioStep> parse_card(const ScenarioLine& line) {
  if (line.words.size() == 2 && line.words[1] == "remove") return std::make_unique<CardStep>();
  if ((line.words.size() == 3 || line.words.size() == 4) && line.words[1] == "insert") {
    std::optional<SdCardType> type;
    if (line.words.size() == 4) {
      type = parse_card_type(line.words[3]);
      // An unknown type is an error, not the same as leaving the type out, which passes an empty
      // optional on to the board.
      if (!type) scenario_error(line.where, "card insert: type " + line.words[3] + ": expected sdsc1, sdsc2 or sdhc");
    }
    auto step = std::make_unique<CardStep>(line.words[2], type);
    // Set on the concrete step before it is returned as a ScenarioStep, so the image's path can be
    // read from the step without starting it.
    step->reads = line.words[2];
    return step;
  }
  scenario_error(line.where, "expected: card remove | card insert IMAGE [TYPE]");
}

}  // namespace

std::unique_ptr<ScenarioStep> parse_sd_fault(const ScenarioLine& line) {
  constexpr const char* kForm = "fault sd timeout|crc|busy|locked [on CMDn]";
  // Checks the word "sd" itself, since this function can also be called from outside this file.
  // The size test comes first so that words[1] exists.
  if (line.words.size() < 2 || line.words[1] != "sd") scenario_error(line.where, std::string("expected: ") + kForm);
  require_words(line, 3, 5, kForm);
  const auto kind = parse_fault_kind(line.words[2]);
  if (!kind) scenario_error(line.where, "unknown SD fault '" + line.words[2] + "' (timeout, crc, busy or locked)");
  // The -1 stays when the line names no command; it can't clash with a parsed number, which is
  // from 0 to 63.
  SdFault fault{*kind, -1};
  if (line.words.size() > 3) {
    // The two branches have different types, so the result is a temporary string, which the
    // reference keeps alive to the end of the block. Four words give an empty command and fail the
    // size test below.
    const std::string& command = line.words.size() == 5 ? line.words[4] : "";
    // The order matters: std::stoi runs only once the text is known to be "CMD" and one or two
    // digits. "CMD17" gives 17 and "CMD07" gives 7; "CMD", "CMD017" and "CMD64" are refused.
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

// A new command needs a parser and a row here. The parsers keep their own wording of the form for
// error messages, so a change of syntax has to be made in both.
constexpr StepCommand kBoardSteps[] = {
    {"run", parse_run, "run DURATION", "advance virtual time"},
    {"press", parse_press, "press step|mode [for 100ms]", "hold a key for the duration"},
    {"touch", parse_touch, "touch X Y [for 50ms]", "a finger on the board's touch device, panel coordinates"},
    {"drag", parse_drag, "drag X1 Y1 X2 Y2 for DURATION", "a finger moved in a straight line, reporting every 10 ms"},
    {"card", parse_card, "card remove | card insert IMAGE", "take the SD card out, put an image in"},
};

// The names here are the second word of the line, after "fault".
constexpr StepCommand kBoardFaults[] = {
    {"sd", parse_sd_fault, "fault sd timeout|crc|busy|locked [on CMDn]", "make the card misbehave"},
    {"i2c", parse_i2c_fault, "fault i2c stuck-low|release", "a broken slave holds the touch bus's SDA low, or lets go"},
};

}  // namespace

// The spans view arrays that last as long as the program, so callers may keep them.
std::span<const StepCommand> board_steps() { return kBoardSteps; }
std::span<const StepCommand> board_faults() { return kBoardFaults; }

}  // namespace qor::sim
