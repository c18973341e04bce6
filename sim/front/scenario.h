#pragma once
// Scenarios: text files of commands that drive a run of the virtual board.
//
//   include FILE                         the commands of FILE (relative to this file) here
//
// '#' starts a comment; durations take s, ms or us; strings take \r \n \t \\ \" \xHH;
// after the word `console` a /PATTERN/ is a regular expression (\/ for a slash).
//
// This module parses and runs scenarios; the commands themselves are the
// board's steps (board_steps.h), the console's and pins' (console_steps.h,
// pin_steps.h) and the panel's (panel_steps.h), gathered in one table by
// scenario_commands.h, which also lists them for --help.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/core/state_list.h"
#include "sim/front/png_writer.h"

namespace qor::sim {

class ScenarioRunner;
class SweepRun;

// One command of a scenario. start() begins it; it calls runner.step_done()
// when it has finished, at once or from a later clock event.
class ScenarioStep {
 public:
  virtual ~ScenarioStep() = default;
  virtual void start(ScenarioRunner& runner) = 0;
  // A step that waits lists what it waits for: its progress is run state.
  // Its listeners are wiring: resume() sets them up again on a restored run.
  virtual void list_progress(StateList&) {}
  virtual void resume(ScenarioRunner&) {}
  // An event the step scheduled through runner.schedule_step_event().
  virtual void on_event(ScenarioRunner&, std::uint32_t /*what*/, std::uint32_t /*arg*/) {}
  // Whether the step lays out the screenshots taken before it (a contact sheet).
  virtual bool uses_shots() const { return false; }

  std::string where;    // "file:line", for messages
  std::string command;  // its first word, for reports
  std::string reads;    // a file the step reads (a card image), for the checks at start
  std::string writes;   // a file the step writes, relative to --out, for the checks at start
  std::string golden;   // a picture the step compares with, for the checks at start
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
  std::vector<bool> pattern;  // a /PATTERN/ after `console`, without its slashes
  std::string dir;            // the folder of the scenario file, for the files it names
};

// A scenario line as the parser met it, includes already read in.
struct SourceLine {
  std::string text;
  std::string where;  // "file:line"
  std::string dir;    // the folder of its file, for the files it names
};

// Splits a line into words; "..." is one word with its escapes resolved.
ScenarioLine split_scenario_line(const std::string& line, const std::string& where);

using StepParser = std::unique_ptr<ScenarioStep> (*)(const ScenarioLine& line);

// One command word (or two) and the parser of its lines, with its form and
// what it does for qor-sim --help.
struct StepCommand {
  std::string_view name;
  StepParser parse;
  std::string_view form = {};
  std::string_view about = {};
};

struct CommandHelp {
  std::string_view form;
  std::string_view about;
};

// A command set: the first word picks the command, or the first two where a
// command's name has two ("expect pixel"); `fault` lines are looked up by their
// second word, and `unknown_fault` parses a fault word no table has (its error
// names the forms).
class CommandTable {
 public:
  CommandTable(std::initializer_list<std::span<const StepCommand>> commands,
               std::initializer_list<std::span<const StepCommand>> faults, StepParser unknown_fault);
  // Throws ScenarioError for an unknown command or a line its parser rejects.
  std::unique_ptr<ScenarioStep> parse(const ScenarioLine& line) const;
  // Every command's form in the order of the tables, faults after the others, `include` last.
  const std::vector<CommandHelp>& help() const { return help_; }

 private:
  std::vector<CommandHelp> help_;
  // The first words of two-word commands, each with its second words.
  std::map<std::string, std::string, std::less<>> families_;
  std::map<std::string_view, StepParser> commands_;
  std::map<std::string_view, StepParser> faults_;
  StepParser unknown_fault_;
};

// The step of one line; throws ScenarioError for a line its command rejects.
std::unique_ptr<ScenarioStep> parse_step(const SourceLine& line, const CommandTable& commands);

class Scenario {
 public:
  // Throws ScenarioError on a syntax error, or an included file that cannot
  // be read or includes itself again.
  static Scenario parse(const std::string& text, const std::string& file_name, const CommandTable& commands);
  // With qor-sim's whole command set (scenario_commands.h).
  static Scenario parse(const std::string& text, const std::string& file_name);

  std::vector<std::unique_ptr<ScenarioStep>>& steps() { return steps_; }
  // What the scenario says, line by line, as one number: a run's state names
  // the scenario it was saved in by it.
  std::uint64_t fingerprint() const {
    return state_hash_of(std::span(reinterpret_cast<const std::uint8_t*>(content_.data()), content_.size()));
  }
  // The files `include` read, each with the line that named it.
  const std::vector<std::pair<std::string, std::string>>& included() const { return included_; }

 private:
  void parse_file(const std::string& text, const std::string& file_name, const CommandTable& commands,
                  std::vector<std::string>& open_files);
  // The lines of a file, those of its includes in their place.
  void read_lines(const std::string& text, const std::string& file_name, std::vector<std::string>& open_files,
                  std::vector<SourceLine>& lines);
  void include(const ScenarioLine& line, std::vector<std::string>& open_files, std::vector<SourceLine>& lines);

  std::vector<std::unique_ptr<ScenarioStep>> steps_;
  std::vector<std::pair<std::string, std::string>> included_;
  std::string content_;  // every command's words, whatever file they came from
};

// Reads a scenario file (a regular file or a pipe); false with a one-line reason.
bool read_scenario_file(const std::string& path, std::string& text, std::string& error);

// Parsing helpers for command parsers.
Ticks parse_duration(const std::string& text, const std::string& where);
[[noreturn]] void scenario_error(const std::string& where, const std::string& reason);
// The wait's time-out of an `until` line: "timeout DURATION" as its last two
// words after the first `at`, or the default of 20 s when it ends there.
Ticks until_timeout(const ScenarioLine& line, std::size_t at, const char* form);
// Fails with "expected: FORM" unless the line has `min` to `max` words.
void require_words(const ScenarioLine& line, std::size_t min, std::size_t max, const char* form);
// A file the scenario reads, relative to the folder of the scenario that names it.
std::string scenario_relative(const ScenarioLine& line, const std::string& name);
// A file name the scenario writes: relative to --out and inside it (no
// absolute name, no ".."), ending in `extension`; a syntax error otherwise.
std::string output_name(const std::string& name, const char* extension, const std::string& where);

// Why the run failed at a step: its place, its command and the reason.
struct StepFailure {
  std::string where;
  std::string command;
  std::string reason;

  void list_state(StateList& list) { list("where", where)("command", command)("reason", reason); }
};

// A screenshot kept for a later contact sheet, at half its size.
struct ScenarioShot {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // RGB888, row by row

  void list_state(StateList& list) { list("name", name)("width", width)("height", height)("rgb", rgb); }
};

class ScenarioRunner final : public EventOwner {
 public:
  ScenarioRunner(QorBoard& board, Scenario scenario, std::string out_dir);
  // Waits for the pictures still being written; their failures go to stderr.
  ~ScenarioRunner();
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Arms the first step; it starts at virtual time 0, when the firmware runs.
  void begin();
  void step_done();
  // `what` (8 bits) and `arg` (24 bits) for the step in flight, back through
  // its on_event() at `when`: steps keep their waits in the clock as data.
  VirtualClock::EventId schedule_step_event(Ticks when, std::uint32_t what, std::uint32_t arg = 0);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  // The run's position as state: the scenario it runs, the next line, the
  // line in flight with its progress, the console mark, the contact sheet's
  // shots and a failure. A restore reads it; after_restore() then picks it up.
  void list_state(StateList& list);
  // After the board (this runner included) has been restored: the step in
  // flight takes up its wait again. A state saved in another scenario starts
  // this one from its first line, when it was saved between two lines;
  // saved in the middle of a line, it cannot go on here: false with why.
  bool after_restore(std::string& error);
  // While muted (the drift check's second run of an interval) the steps write no files.
  void set_muted(bool muted) { muted_ = muted; }
  bool muted() const { return muted_; }
  // Saving the run to a file (`save-state`), as the session does it; false with why.
  using StateSaver = std::function<bool(const std::string& path, std::string& error)>;
  void set_state_saver(StateSaver saver) { state_saver_ = std::move(saver); }
  bool save_state(const std::string& path, std::string& error);
  [[noreturn]] void fail(const ScenarioStep& step, const std::string& reason);
  // The step that failed, once one has.
  const std::optional<StepFailure>& failure() const { return failure_; }

  QorBoard& board() { return board_; }
  const std::string& out_dir() const { return out_dir_; }
  // Console position after the last `until console` match.
  std::size_t& console_mark() { return console_mark_; }
  void on_console_byte(std::function<void()> listener) { console_waiters_ = std::move(listener); }
  void clear_console_waiter() { console_waiters_ = nullptr; }
  // Called if the board's core stops executing while a step waits for the console.
  void on_core_stop(std::function<void(const std::string&)> listener) { core_stop_waiter_ = std::move(listener); }
  // Called when a pin of GPIO port `port` changes, while a step waits for one; nullptr ends the wait.
  void on_pin_change(char port, std::function<void(int pin, bool level)> listener);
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
  // Pictures the steps write, encoded off the simulation thread; `what` names
  // the picture in a failure ("screenshot a.png").
  void write_picture(const ScenarioStep& step, std::string what, std::string path, int width, int height,
                     std::vector<std::uint8_t> rgb);
  void write_picture_rows(const ScenarioStep& step, std::string what, std::string path, int width, int height, int band,
                          PngRows rows);
  // Waits for every picture queued. A write that failed in a run that had
  // passed so far fails its step: the stop that says so. Other failed writes
  // are reported on stderr.
  std::optional<SimulationStop> finish_pictures(bool passed);
  // The run's state is saved when it ends: the scenario's end stops the run
  // where the board can be taken whole for a file.
  void set_whole_at_end(bool whole) { whole_at_end_ = whole; }
  // Screenshots for the contact sheets; kept only while a contact sheet is still to come.
  std::vector<ScenarioShot>& shots() { return shots_; }
  bool contact_sheet_ahead() const { return last_sheet_end_ > next_; }
  // The run's sweep, when its scenario has one (sweep_run.h).
  void set_sweep(SweepRun* sweep) { sweep_ = sweep; }
  SweepRun* sweep() const { return sweep_; }
  // A sweep's case: `steps` run next, in place of the rest of the scenario.
  void run_case_steps(std::vector<std::unique_ptr<ScenarioStep>> steps);

 private:
  enum Event : std::uint32_t { kStartNext, kStepEvent };
  void start_next();
  // The next step starts now (a restored run with none pending).
  void begin_now();
  void clear_waiters();

  QorBoard& board_;
  Scenario scenario_;
  std::string out_dir_;
  VirtualClock::OwnerId owner_;
  // Run state.
  std::uint64_t fingerprint_;  // of the scenario this runner runs
  std::size_t next_ = 0;
  bool start_pending_ = false;          // a kStartNext event is in the clock
  bool in_flight_ = false;              // step next_ - 1 has started and not finished
  std::uint64_t started_ = 0;           // steps started, modulo 2^32: its events carry it
  std::string at_, at_command_;         // that step's place and command, for messages
  std::vector<std::uint8_t> progress_;  // its progress, as a restore read it
  std::uint64_t restored_fingerprint_ = 0;
  // Wiring.
  bool muted_ = false;
  bool whole_at_end_ = false;
  StateSaver state_saver_;
  std::size_t last_sheet_end_ = 0;  // one past the last contact-sheet step, 0 for none
  std::size_t console_mark_ = 0;
  std::function<void()> console_waiters_;
  std::function<void(const std::string&)> core_stop_waiter_;
  char pin_waiter_port_ = 0;
  std::function<void(int pin, bool level)> pin_waiter_;
  std::uint32_t watched_ports_ = 0;  // bit n: port 'A' + n reports its changes to the runner
  std::function<void()> at_end_;
  TraceSwitch trace_switch_;
  std::optional<StepFailure> failure_;
  std::vector<ScenarioShot> shots_;
  SweepRun* sweep_ = nullptr;
  std::optional<std::size_t> case_start_;     // the step a sweep's cases start at
  std::vector<StepFailure> pictures_queued_;  // each queued picture's step and name; the reason comes on failure
  PngWriterThread pictures_;
};

// Runs `work` where the board can be saved or restored whole: on the image at
// the core's next instruction boundary, on the host build where its firmware
// is suspended (a clock event may come in the middle of either). `for_file`:
// the moment is for a state file, which the host build takes outside every
// interrupt handler.
void at_whole_moment(QorBoard& board, std::function<void()> work, bool for_file = false);

// The demo that runs when qor-sim gets no scenario: sim/front/demo.scn, embedded at build time.
extern const char* const kDemoScenario;

}  // namespace qor::sim
