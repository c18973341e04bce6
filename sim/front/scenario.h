#pragma once
// Scenarios: text files of commands that drive a run of the virtual board.
//
//   run 2.5s                             advance virtual time
//   press step|mode [for 100ms]          hold a key for the duration
//   touch X Y [for 50ms]                 a finger on the board's touch device, panel coordinates
//   until console "TEXT" [timeout 20s]   wait for TEXT after the previous match
//   expect console "TEXT"                fail unless TEXT has appeared at all
//   card remove | card insert IMAGE      take the SD card out, put an image in
//   fault sd timeout|crc|busy|locked [on CMDn]   make the card misbehave
//   fault i2c stuck-low|release          a broken slave holds the touch bus's SDA low, or lets go
//
// '#' starts a comment; durations take s, ms or us; strings take \r \n \t \\ \" \xHH.
//
// This module parses and runs scenarios; the commands themselves are the
// board's steps (board_steps.h) and the panel's (panel_steps.h), gathered in
// one table by scenario_commands.h.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/qor_board.h"

namespace qor::sim {

class ScenarioRunner;

// One command of a scenario. start() begins it; it calls runner.step_done()
// when it has finished, at once or from a later clock event.
class ScenarioStep {
 public:
  virtual ~ScenarioStep() = default;
  virtual void start(ScenarioRunner& runner) = 0;
  // Whether the step lays out the screenshots taken before it (a contact sheet).
  virtual bool uses_shots() const { return false; }

  std::string where;   // "file:line", for messages
  std::string reads;   // a file the step reads (a card image), for the checks at start
  std::string writes;  // a file the step writes, relative to --out, for the checks at start
};

// Parse error: file, line and reason in one line.
struct ScenarioError {
  std::string message;
};

// The words after the command name, with the position for messages.
struct ScenarioLine {
  std::string where;
  std::vector<std::string> words;  // quoted strings arrive unescaped, without quotes
  std::vector<bool> quoted;
};

using StepParser = std::unique_ptr<ScenarioStep> (*)(const ScenarioLine& line);

// One command word and the parser of its lines.
struct StepCommand {
  std::string_view name;
  StepParser parse;
};

// A command set: the first word picks the command; `fault` lines are looked up
// by their second word, and `unknown_fault` parses a fault word no table has
// (its error names the forms).
class CommandTable {
 public:
  CommandTable(std::initializer_list<std::span<const StepCommand>> commands,
               std::initializer_list<std::span<const StepCommand>> faults, StepParser unknown_fault);
  // Throws ScenarioError for an unknown command or a line its parser rejects.
  std::unique_ptr<ScenarioStep> parse(const ScenarioLine& line) const;

 private:
  std::map<std::string_view, StepParser> commands_;
  std::map<std::string_view, StepParser> faults_;
  StepParser unknown_fault_;
};

class Scenario {
 public:
  // Throws ScenarioError on a syntax error.
  static Scenario parse(const std::string& text, const std::string& file_name, const CommandTable& commands);
  // With qor-sim's whole command set (scenario_commands.h).
  static Scenario parse(const std::string& text, const std::string& file_name);

  std::vector<std::unique_ptr<ScenarioStep>>& steps() { return steps_; }

 private:
  std::vector<std::unique_ptr<ScenarioStep>> steps_;
};

// Parsing helpers for command parsers.
Ticks parse_duration(const std::string& text, const std::string& where);
[[noreturn]] void scenario_error(const std::string& where, const std::string& reason);
// Fails with "expected: FORM" unless the line has `min` to `max` words.
void require_words(const ScenarioLine& line, std::size_t min, std::size_t max, const char* form);
// A file name the scenario writes: relative to --out and inside it (no
// absolute name, no ".."), ending in `extension`; a syntax error otherwise.
std::string output_name(const std::string& name, const char* extension, const std::string& where);

// A screenshot kept for a later contact sheet, at half its size.
struct ScenarioShot {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // RGB888, row by row
};

class ScenarioRunner {
 public:
  ScenarioRunner(QorBoard& board, Scenario scenario, std::string out_dir);

  // Arms the first step; it starts at virtual time 0, when the firmware runs.
  void begin();
  void step_done();
  [[noreturn]] void fail(const ScenarioStep& step, const std::string& reason);

  QorBoard& board() { return board_; }
  const std::string& out_dir() const { return out_dir_; }
  // Console position after the last `until console` match.
  std::size_t& console_mark() { return console_mark_; }
  void on_console_byte(std::function<void()> listener) { console_waiters_ = std::move(listener); }
  void clear_console_waiter() { console_waiters_ = nullptr; }
  // Called if the board's core stops executing while a step waits for the console.
  void on_core_stop(std::function<void(const std::string&)> listener) { core_stop_waiter_ = std::move(listener); }
  // Trace windows: `trace` steps switch groups of the --vcd trace through
  // `trace_switch` (without a trace they do nothing); false with a reason.
  using TraceSwitch = std::function<bool(bool on, const std::string& groups, std::string& error)>;
  void set_trace_switch(TraceSwitch trace_switch) { trace_switch_ = std::move(trace_switch); }
  bool switch_trace(bool on, const std::string& groups, std::string& error) {
    return !trace_switch_ || trace_switch_(on, groups, error);
  }
  // After the last step the run stops, unless `at_end` is set: then it is called
  // and the run goes on (the window hands the board to the user).
  void set_at_end(std::function<void()> at_end) { at_end_ = std::move(at_end); }
  // Screenshots for the contact sheets; kept only while a contact sheet is still to come.
  std::vector<ScenarioShot>& shots() { return shots_; }
  bool contact_sheet_ahead() const { return last_sheet_end_ > next_; }

 private:
  void start_next();

  QorBoard& board_;
  Scenario scenario_;
  std::string out_dir_;
  std::size_t next_ = 0;
  std::size_t last_sheet_end_ = 0;  // one past the last contact-sheet step, 0 for none
  std::size_t console_mark_ = 0;
  std::function<void()> console_waiters_;
  std::function<void(const std::string&)> core_stop_waiter_;
  std::function<void()> at_end_;
  TraceSwitch trace_switch_;
  std::vector<ScenarioShot> shots_;
};

// The demo that runs when qor-sim gets no scenario: sim/front/demo.scn, embedded at build time.
extern const char* const kDemoScenario;

}  // namespace qor::sim
