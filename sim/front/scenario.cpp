/*
 * Turns scenario text into a list of steps and plays them on the virtual board's clock. Parsing
 * first flattens the includes into one list of lines, gathers their words for the fingerprint,
 * then has the command table build a step per line until a sweep line takes the rest. The runner
 * starts one step at a time from a clock event; the step ends through step_done(), which schedules
 * the next start, or through fail(), which throws the stop. A saved state holds the position and
 * the step's progress but no waiters, so a restore of the state must be followed by
 * after_restore().
 */
#include "sim/front/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "sim/core/stop.h"
#include "sim/front/input_file.h"
#include "sim/front/sweep.h"
#include "sim/front/sweep_run.h"

namespace qor::sim {
namespace {

constexpr std::string_view kFaultCommand = "fault";
constexpr std::string_view kIncludeCommand = "include";
// The word after which a /PATTERN/ is a regular expression.
constexpr std::string_view kPatternAfter = "console";

// A /PATTERN/ from just after its opening slash: the pattern's text as the
// regular expression engine takes it (only \/ is resolved here).
std::string pattern_word(const std::string& line, std::size_t& i, const std::string& where) {
  // On return `i` stands just past the closing slash, where the caller goes on splitting.
  std::string pattern;
  while (i < line.size()) {
    const char c = line[i++];
    if (c == '/') return pattern;
    if (c == '\\' && i < line.size() && line[i] == '/') {
      pattern += '/';
      ++i;
      continue;
    }
    pattern += c;
    if (c == '\\' && i < line.size()) pattern += line[i++];
  }
  scenario_error(where, "unterminated /pattern/");
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// Works through the line from left to right, one word per round. Words need no space between them
// after a closing quote: "a"b gives the two words a and b.
ScenarioLine split_scenario_line(const std::string& line, const std::string& where) {
  // words, quoted and pattern grow together, one entry per word, so one index serves all three.
  // dir stays empty here; callers that resolve file names fill it in.
  ScenarioLine result{where, {}, {}, {}, {}};
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // A comment may also follow a word directly, since a bare word stops at '#'. Inside quotes or
    // a pattern '#' is an ordinary character, because those branches read on to their own end.
    if (line[i] == '#') break;
    // The word before must be a bare `console`; after a quoted "console", or anywhere else, a
    // leading slash begins an ordinary word such as a path.
    if (line[i] == '/' && !result.words.empty() && result.words.back() == kPatternAfter && !result.quoted.back()) {
      ++i;
      result.words.push_back(pattern_word(line, i, where));
      result.quoted.push_back(false);
      result.pattern.push_back(true);
      continue;
    }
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
            // Exactly two digits are taken, so \x414 is the byte 0x41 followed by the character 4.
            // The length test comes first, which keeps both digit reads inside the line.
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
      // The loop also ends when the line does; `closed` tells the two cases apart.
      if (!closed) scenario_error(where, "unterminated string");
      // An empty "" still counts as a word, which matters to the word counts that commands check.
      result.words.push_back(word);
      result.quoted.push_back(true);
      result.pattern.push_back(false);
      continue;
    }
    // The first character is neither a space nor '#', so the word has at least one character and
    // the outer loop moves on. A quote in the middle of a bare word is kept as it is: a"b is one
    // word.
    std::size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '#') ++end;
    result.words.push_back(line.substr(i, end - i));
    result.quoted.push_back(false);
    result.pattern.push_back(false);
    i = end;
  }
  return result;
}

void scenario_error(const std::string& where, const std::string& reason) {
  // The reason quotes the scenario's own words, which may hold any byte: the
  // message stays one printable line.
  constexpr char kHex[] = "0123456789abcdef";
  const std::string text = where + ": " + reason;
  std::string message;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned type, bytes from 0x80 up could compare as negative, fall below 0x20 and
    // turn UTF-8 text into escapes.
    const auto byte = static_cast<unsigned char>(text[i]);
    // A byte-order mark past the start is invisible: it is shown by its bytes too.
    const bool mark = std::string_view(text).substr(i, kByteOrderMark.size()) == kByteOrderMark;
    if (mark || byte < 0x20 || byte == 0x7F) {
      message += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else {
      message += text[i];
    }
    // The mark's first byte has just been written as \xef; its other two follow here, and the
    // index skips them so that they are not printed again.
    if (mark) {
      message += "\\xbb\\xbf";
      i += kByteOrderMark.size() - 1;
    }
  }
  throw ScenarioError{message};
}

// The number is kept as three integers: "1.5ms" gives whole 1, fraction 5 and scale 10. At 576000
// ticks to the millisecond that is 576000 + 5 * 576000 / 10 = 864000 ticks. A remainder below one
// tick is cut off, not rounded.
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
        // Tested before the multiplication, since a wrapped value could no longer be told from a
        // short one. A whole part up to UINT64_MAX / 100 leaves ample room for the factor of ten
        // and the next digit.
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
  // Whatever stopped the loop is taken as the unit, so a sign, a space or a second point ends up
  // here and matches none of the units.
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
  // Catches text without a digit, such as "ms" or ".s". One side of the point is enough: "5.s" and
  // ".5s" both pass.
  if (!digits) scenario_error(where, "bad duration '" + text + "' (a number with s, ms or us)");
  const Ticks fraction_ticks = fraction * per_unit / scale;  // below 10^9 x 5.76 x 10^8: no overflow
  // The limit is divided instead of multiplying the number out, so the test itself cannot
  // overflow; once it passes, the product and the sum below fit.
  if (whole > (UINT64_MAX - fraction_ticks) / per_unit) scenario_error(where, "duration '" + text + "' is too long");
  return whole * per_unit + fraction_ticks;
}

std::string output_name(const std::string& name, const char* extension, const std::string& where) {
  const std::string_view tail = extension;
  // The size test refuses a name that is nothing but the extension, such as ".png".
  if (name.size() <= tail.size() || !name.ends_with(tail)) {
    scenario_error(where, "'" + name + "': the file name must end in " + extension);
  }
  // The system takes a name up to its first NUL: "a\0b.png" would write "a".
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    scenario_error(where, "'" + name + "': file names may not hold control characters");
  }
  const std::filesystem::path path(name);
  if (path.is_absolute()) scenario_error(where, "'" + name + "': file names are relative to --out");
  // Whole path components are compared, so "a/../b.png" is refused while "a..b.png" is an ordinary
  // name.
  for (const auto& part : path) {
    if (part == "..") scenario_error(where, "'" + name + "': file names may not leave --out (no ..)");
  }
  return name;
}

std::string scenario_relative(const ScenarioLine& line, const std::string& name) {
  const std::filesystem::path path(name);
  return path.is_absolute() || line.dir.empty() ? name : (std::filesystem::path(line.dir) / path).string();
}

bool read_scenario_file(const std::string& path, std::string& text, std::string& error) {
  // A file or a pipe (`qor-sim <(...)`), up to a size no script of commands comes near.
  constexpr InputKind kScenarioFile{"scenario", 16ull << 20, true};
  return read_input_file(path, kScenarioFile, text, error);
}

// `at` is the number of words the command itself takes. With at = 3, a line of three words gets
// the default, one of five needs `timeout` as its fourth word, and other lengths fail with the
// command's form.
Ticks until_timeout(const ScenarioLine& line, std::size_t at, const char* form) {
  constexpr Ticks kDefaultUntilTimeout = from_s(20);
  if (line.words.size() == at) return kDefaultUntilTimeout;
  if (line.words.size() != at + 2 || line.words[at] != "timeout") {
    scenario_error(line.where, std::string("expected: ") + form);
  }
  return parse_duration(line.words[at + 1], line.where);
}

void require_words(const ScenarioLine& line, std::size_t min, std::size_t max, const char* form) {
  if (line.words.size() < min || line.words.size() > max) scenario_error(line.where, std::string("expected: ") + form);
}

// The maps and the help list keep views of the tables' text, so that text has to live as long as
// this object.
CommandTable::CommandTable(std::initializer_list<std::span<const StepCommand>> commands,
                           std::initializer_list<std::span<const StepCommand>> faults, StepParser unknown_fault)
    : unknown_fault_(unknown_fault) {
  const auto add = [this](std::map<std::string_view, StepParser>& into, std::span<const StepCommand> table) {
    for (const StepCommand& command : table) {
      // emplace leaves an existing entry alone and says so; a name given twice in the tables is a
      // programming error and stops the construction. Commands and faults have separate maps, so a
      // word may stand in both.
      if (!into.emplace(command.name, command.parse).second) {
        throw std::logic_error("scenario command '" + std::string(command.name) + "' defined twice");
      }
      help_.push_back({command.form, command.about});
    }
  };
  for (std::span<const StepCommand> table : commands) add(commands_, table);
  for (std::span<const StepCommand> table : faults) add(faults_, table);
  help_.push_back({"include FILE", "the commands of FILE (relative to this scenario's folder) here"});
  // These two words are dealt with before commands_ is searched, so a table entry of the same name
  // would never be reached.
  for (const std::string_view reserved : {kFaultCommand, kIncludeCommand}) {
    if (commands_.contains(reserved)) throw std::logic_error("'" + std::string(reserved) + "' is the parser's own");
  }
  // A name with a space is filed under its first word: "expect pixel" adds "pixel" to the family
  // "expect". The list of second words serves the error message and comes out in the map's sorted
  // order.
  for (const auto& [name, parse] : commands_) {
    const std::size_t space = name.find(' ');
    if (space == std::string_view::npos) continue;
    std::string& seconds = families_[std::string(name.substr(0, space))];
    seconds += (seconds.empty() ? "" : ", ") + std::string(name.substr(space + 1));
  }
}

// Expects at least one word; the callers skip blank lines before they get here. The step's command
// is set after its parser returns, so a parser need not fill it in.
std::unique_ptr<ScenarioStep> CommandTable::parse(const ScenarioLine& line) const {
  const std::string& name = line.words[0];
  if (name == kFaultCommand) {
    // A lone `fault` goes to unknown_fault_ as well. That parser has to throw for it, because the
    // second word is read below.
    const auto fault = line.words.size() >= 2 ? faults_.find(line.words[1]) : faults_.end();
    auto step = fault == faults_.end() ? unknown_fault_(line) : fault->second(line);
    step->command = std::string(kFaultCommand) + " " + line.words[1];
    return step;
  }
  // Families come first: a word that begins a two-word command cannot also stand as a command of
  // its own.
  if (const auto family = families_.find(name); family != families_.end()) {
    const std::string full = line.words.size() >= 2 ? name + " " + line.words[1] : name;
    const auto command = commands_.find(full);
    // The second word is part of the command's name, so it has to be bare: a quoted "pixel" after
    // expect is unknown.
    if (command == commands_.end() || (line.words.size() >= 2 && line.quoted[1])) {
      scenario_error(line.where, "unknown command '" + full + "' (" + name + " takes " + family->second + ")");
    }
    auto step = command->second(line);
    step->command = full;
    return step;
  }
  const auto command = commands_.find(name);
  if (command == commands_.end()) scenario_error(line.where, "unknown command '" + name + "'");
  auto step = command->second(line);
  step->command = name;
  return step;
}

Scenario Scenario::parse(const std::string& text, const std::string& file_name, const CommandTable& commands) {
  Scenario scenario;
  std::vector<std::string> open_files;
  scenario.parse_file(text, file_name, commands, open_files);
  return scenario;
}

void Scenario::parse_file(const std::string& text, const std::string& file_name, const CommandTable& commands,
                          std::vector<std::string>& open_files) {
  std::vector<SourceLine> lines;
  read_lines(text, file_name, open_files, lines);
  // The fingerprint's text is gathered before any step is built, so the lines of a sweep are in it
  // too. Places and folders are left out, and blank and comment lines are already gone: moving the
  // file or adding comments keeps the number.
  for (const SourceLine& line : lines) {
    const ScenarioLine words = split_scenario_line(line.text, line.where);
    const std::size_t shaping = words.words.empty() ? 0 : words_that_shape_the_run(words);
    for (std::size_t i = 0; i < shaping; ++i) {
      // The leading character keeps kinds of words apart: a bare a, a quoted "a" and a pattern /a/
      // give different text. The NUL after the word separates it from the next, so `a bc` differs
      // from `ab c`.
      content_ += words.quoted[i] ? '"' : words.pattern[i] ? '/' : ' ';
      content_ += words.words[i];
      content_ += '\0';
    }
    content_ += '\n';
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ScenarioLine words = split_scenario_line(lines[i].text, lines[i].where);
    if (words.words.empty()) continue;
    if (is_sweep_line(words)) {
      // From here on every line belongs to the sweep's cases.
      steps_.push_back(make_sweep_step(SweepPlan::parse(std::span(lines).subspan(i), commands), commands));
      steps_.back()->where = lines[i].where;
      steps_.back()->command = "sweep";
      return;
    }
    // A sweep line leaves this function with all that follows it, so an `end` met here has no
    // sweep before it.
    if (is_sweep_end(words)) scenario_error(words.where, "end without a sweep");
    steps_.push_back(parse_step(lines[i], commands));
  }
}

// Calls itself through include(), which puts a file's lines exactly where the include stood. Later
// stages, the sweep among them, therefore see one flat list without include lines.
void Scenario::read_lines(const std::string& text, const std::string& file_name, std::vector<std::string>& open_files,
                          std::vector<SourceLine>& lines) {
  // A file is known by its canonical path, so that two spellings of one file
  // are one; a scenario without a file (the demo, a test's text) has its name.
  std::error_code no_path;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(file_name, no_path);
  // open_files is the stack of files being read, taken off again at the end. A file may thus be
  // included twice in a row, but not from within itself.
  open_files.push_back(no_path ? file_name : canonical.string());
  // Files a scenario names are relative to its folder; the demo's, to the current one.
  const std::string dir = std::filesystem::path(file_name).parent_path().string();
  // Editors that save UTF-8 with a byte-order mark put it before the first command.
  std::istringstream in(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
  std::string line;
  // Skipped lines are counted too, so the position in messages matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file_name + ":" + std::to_string(number);
    ScenarioLine words = split_scenario_line(line, where);
    if (words.words.empty()) continue;
    words.dir = dir;
    if (words.words[0] == kIncludeCommand) {
      include(words, open_files, lines);
      continue;
    }
    lines.push_back(SourceLine{line, where, dir});
  }
  open_files.pop_back();
}

void Scenario::include(const ScenarioLine& line, std::vector<std::string>& open_files, std::vector<SourceLine>& lines) {
  require_words(line, 2, 2, "include FILE");
  const std::string path = scenario_relative(line, line.words[1]);
  std::error_code no_path;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, no_path);
  const std::string key = no_path ? path : canonical.string();
  for (const std::string& open : open_files) {
    if (open == key) scenario_error(line.where, "include " + line.words[1] + ": the file includes itself");
  }
  std::string text, error;
  if (!read_scenario_file(path, text, error)) scenario_error(line.where, "include: " + error);
  // Noted before the file's own lines are read, so a file comes ahead of those it includes.
  included_.emplace_back(line.where, path);
  read_lines(text, path, open_files, lines);
}

std::unique_ptr<ScenarioStep> parse_step(const SourceLine& line, const CommandTable& commands) {
  ScenarioLine words = split_scenario_line(line.text, line.where);
  // Has to be set before the command's parser runs, which may resolve file names against it.
  words.dir = line.dir;
  std::unique_ptr<ScenarioStep> step = commands.parse(words);
  step->where = line.where;
  return step;
}

// The fingerprint is taken from the member, since the parameter has been moved from by then; this
// relies on scenario_ being declared before fingerprint_.
ScenarioRunner::ScenarioRunner(QorBoard& board, Scenario scenario, std::string out_dir)
    : board_(board),
      scenario_(std::move(scenario)),
      out_dir_(std::move(out_dir)),
      owner_(board_.clock().add_owner("scenario", *this)),
      fingerprint_(scenario_.fingerprint()) {
  board_.add_state_list("scenario", [this](StateList& list) { list_state(list); });
  for (std::size_t i = 0; i < scenario_.steps().size(); ++i) {
    // One past the index, so that 0 can mean none. With a sheet as step 2 this is 3, and
    // contact_sheet_ahead() holds until that step starts and next_ becomes 3.
    if (scenario_.steps()[i]->uses_shots()) last_sheet_end_ = i + 1;
  }
  board_.console().on_byte([this](char) {
    if (console_waiters_) {
      // A copy is called because the waiter may clear or replace itself while it runs, which would
      // destroy the function being executed.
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

ScenarioRunner::~ScenarioRunner() {
  finish_pictures(false);
  board_.remove_state_list("scenario");
  board_.clock().remove_owner(owner_);
}

void at_whole_moment(QorBoard& board, std::function<void()> work, bool for_file) {
  board.at_clean_point(std::move(work), for_file ? CleanPoint::kOutsideHandlers : CleanPoint::kAnyAccess);
}

void ScenarioRunner::begin() {
  start_pending_ = true;
  board_.clock().schedule_at(0, owner_, kStartNext);
}

void ScenarioRunner::step_done() {
  in_flight_ = false;
  start_pending_ = true;
  // The next step starts from a fresh event, so a chain of instant steps does not nest.
  board_.clock().schedule_in(0, owner_, kStartNext);
}

VirtualClock::EventId ScenarioRunner::schedule_step_event(Ticks when, std::uint32_t what, std::uint32_t arg) {
  // The number of the step's start goes with the event: one that outlived its step is dropped.
  const std::uint64_t packed = (started_ << 32) | (std::uint64_t{what & 0xFFu} << 24) | (arg & 0xFF'FFFFu);
  return board_.clock().schedule_at(when, owner_, kStepEvent, packed);
}

void ScenarioRunner::on_clock_event(std::uint32_t kind, std::uint64_t arg) {
  if (kind == kStartNext) {
    start_pending_ = false;
    start_next();
    return;
  }
  // Between steps, or once another step has started, the number no longer fits and the event is
  // ignored. Steps therefore need not cancel what they scheduled before they finish.
  if (!in_flight_ || (arg >> 32) != (started_ & 0xFFFF'FFFFu)) return;
  scenario_.steps()[next_ - 1]->on_event(*this, static_cast<std::uint32_t>((arg >> 24) & 0xFFu),
                                         static_cast<std::uint32_t>(arg & 0xFF'FFFFu));
}

void ScenarioRunner::start_next() {
  if (next_ >= scenario_.steps().size()) {
    // at_end_ takes precedence over whole_at_end_: with it set the run goes on, so no stop has to
    // wait for a whole moment.
    if (!at_end_ && whole_at_end_) {
      return at_whole_moment(
          board_,
          [] {
            throw SimulationStop{0, "scenario finished"};
          },
          true);
    }
    if (!at_end_) throw SimulationStop{0, "scenario finished"};
    at_end_();
    return;
  }
  ScenarioStep& step = *scenario_.steps()[next_++];
  // Set before start() is called, because a step may finish or fail inside it; set afterwards, the
  // flag would mark a finished step as running.
  in_flight_ = true;
  started_ = (started_ + 1) & 0xFFFF'FFFFu;
  // Without its folder: the same scenario saves the same state wherever its file lies.
  at_ = std::filesystem::path(step.where).filename().string();
  at_command_ = step.command;
  step.start(*this);
}

void ScenarioRunner::run_case_steps(std::vector<std::unique_ptr<ScenarioStep>> steps) {
  // Every case starts where the first did, just after the sweep, with no step of another case waiting.
  if (!case_start_) case_start_ = next_;
  next_ = *case_start_;
  // The waiters may refer to steps of the previous case, which are destroyed below.
  console_waiters_ = nullptr;
  core_stop_waiter_ = nullptr;
  pin_waiter_ = nullptr;
  std::vector<std::unique_ptr<ScenarioStep>>& all = scenario_.steps();
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(next_), all.end());
  for (auto& step : steps) all.push_back(std::move(step));
  // Counted anew, since the sheets of the previous case went with its steps.
  last_sheet_end_ = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i]->uses_shots()) last_sheet_end_ = i + 1;
  }
  failure_.reset();
}

void ScenarioRunner::fail(const ScenarioStep& step, const std::string& reason) {
  // Recorded before the throw, so whoever catches the stop can still ask failure() for the place
  // and the command.
  failure_ = StepFailure{step.where, step.command, reason};
  in_flight_ = false;
  clear_waiters();
  throw SimulationStop{1, step.where + ": " + reason};
}

void ScenarioRunner::write_picture(const ScenarioStep& step, std::string what, std::string path, int width, int height,
                                   std::vector<std::uint8_t> rgb) {
  // The entry's index is the tag that comes back with a failed write, so entries must stay in
  // place while the run lasts. Until then `reason` holds just the picture's name.
  pictures_queued_.push_back(StepFailure{step.where, step.command, std::move(what)});
  pictures_.write(std::to_string(pictures_queued_.size() - 1), std::move(path), width, height, std::move(rgb));
}

void ScenarioRunner::write_picture_rows(const ScenarioStep& step, std::string what, std::string path, int width,
                                        int height, int band, PngRows rows) {
  pictures_queued_.push_back(StepFailure{step.where, step.command, std::move(what)});
  pictures_.write_rows(std::to_string(pictures_queued_.size() - 1), std::move(path), width, height, band,
                       std::move(rows));
}

std::optional<SimulationStop> ScenarioRunner::finish_pictures(bool passed) {
  std::optional<SimulationStop> stop;
  for (const PngWriterThread::Failure& failed : pictures_.finish()) {
    StepFailure failure = pictures_queued_.at(std::stoul(failed.tag));
    failure.reason += ": " + failed.reason;
    // The first failed write of a passed run becomes the stop and the recorded failure. The
    // others, and those of a run that had not passed, are printed, so an earlier failure is not
    // replaced.
    if (passed && !stop) {
      stop = SimulationStop{1, failure.where + ": " + failure.reason};
      failure_ = std::move(failure);
    } else {
      std::fprintf(stderr, "qor-sim: %s: %s\n", failure.where.c_str(), failure.reason.c_str());
    }
  }
  return stop;
}

void ScenarioRunner::clear_waiters() {
  console_waiters_ = nullptr;
  core_stop_waiter_ = nullptr;
  pin_waiter_ = nullptr;
}

void ScenarioRunner::list_state(StateList& list) {
  // A local copy goes through the list, so that a restore does not overwrite the number of the
  // scenario this runner really has; the two are compared in after_restore().
  std::uint64_t fingerprint = fingerprint_;
  if (list.mode() == StateList::Mode::kSave) {
    // Progress is collected afresh for a save, and stays empty between steps. On a restore the
    // bytes are just read in here; after_restore() hands them to the step.
    progress_.clear();
    if (in_flight_) {
      StateList progress = StateList::saver(progress_);
      scenario_.steps()[next_ - 1]->list_progress(progress);
    }
  }
  list("scenario", fingerprint)("next", next_)("started", started_)("start_pending", start_pending_);
  list("in_flight", in_flight_);
  list("at", at_)("at_command", at_command_)("step", progress_)("console_mark", console_mark_)("shots", shots_);
  list("failure", failure_);
  if (list.restoring()) restored_fingerprint_ = fingerprint;
}

bool ScenarioRunner::after_restore(std::string& error) {
  clear_waiters();
  if (restored_fingerprint_ != fingerprint_) {
    // A line that was under way belongs to the other scenario: it cannot go on in this one.
    if (in_flight_ && at_command_ != "save-state") {
      error = "it was saved in the middle of " + at_ + " (" + at_command_ +
              ") of another scenario; give that scenario to go on from there";
      return false;
    }
    next_ = 0;
    in_flight_ = false;
    failure_.reset();
    // With start_pending_ set the restored clock already holds a start event; a second one would
    // start two steps.
    if (!start_pending_) begin_now();
    return true;
  }
  if (failure_) {
    error = failure_->where + ": " + failure_->reason + " (the saved run had failed there)";
    return false;
  }
  if (in_flight_) {
    ScenarioStep& step = *scenario_.steps()[next_ - 1];
    // The progress is read back before resume(), which needs it to know what to wait for.
    StateList progress = StateList::restorer(progress_);
    step.list_progress(progress);
    step.resume(*this);
  } else if (!start_pending_) {
    begin_now();
  }
  return true;
}

void ScenarioRunner::begin_now() {
  start_pending_ = true;
  board_.clock().schedule_in(0, owner_, kStartNext);
}

bool ScenarioRunner::save_state(const std::string& path, std::string& error) {
  if (!state_saver_) {
    error = "this run cannot save its state";
    return false;
  }
  return state_saver_(path, error);
}

// There is one pin waiter at a time: a new listener replaces the last, even on another port.
void ScenarioRunner::on_pin_change(char port, std::function<void(int pin, bool level)> listener) {
  pin_waiter_port_ = port;
  pin_waiter_ = std::move(listener);
  // Port 'C' is bit 2, the mask 4.
  const std::uint32_t bit = 1u << (port - 'A');
  if (!pin_waiter_ || (watched_ports_ & bit) != 0) return;
  // A port's listeners stay for the board's life: each port gets one, the first time it is waited on.
  watched_ports_ |= bit;
  board_.gpio(port).on_any_change([this, port](int pin, bool level) {
    // A port watched earlier goes on reporting, so changes on a port other than the one waited for
    // are dropped here.
    if (pin_waiter_ && pin_waiter_port_ == port) {
      auto waiter = pin_waiter_;
      waiter(pin, level);
    }
  });
}

}  // namespace qor::sim
