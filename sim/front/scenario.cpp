#include "sim/front/scenario.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "sim/core/stop.h"

namespace qor::sim {
namespace {

constexpr std::string_view kFaultCommand = "fault";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

}  // namespace

void scenario_error(const std::string& where, const std::string& reason) {
  // The reason quotes the scenario's own words, which may hold any byte: the
  // message stays one printable line.
  constexpr char kHex[] = "0123456789abcdef";
  const std::string text = where + ": " + reason;
  std::string message;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A byte-order mark past the start is invisible: it is shown by its bytes too.
    const bool mark = std::string_view(text).substr(i, kByteOrderMark.size()) == kByteOrderMark;
    if (mark || byte < 0x20 || byte == 0x7F) {
      message += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else {
      message += text[i];
    }
    if (mark) {
      message += "\\xbb\\xbf";
      i += kByteOrderMark.size() - 1;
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
  // The system takes a name up to its first NUL: "a\0b.png" would write "a".
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    scenario_error(where, "'" + name + "': file names may not hold control characters");
  }
  const std::filesystem::path path(name);
  if (path.is_absolute()) scenario_error(where, "'" + name + "': file names are relative to --out");
  for (const auto& part : path) {
    if (part == "..") scenario_error(where, "'" + name + "': file names may not leave --out (no ..)");
  }
  return name;
}

void require_words(const ScenarioLine& line, std::size_t min, std::size_t max, const char* form) {
  if (line.words.size() < min || line.words.size() > max) scenario_error(line.where, std::string("expected: ") + form);
}

CommandTable::CommandTable(std::initializer_list<std::span<const StepCommand>> commands,
                           std::initializer_list<std::span<const StepCommand>> faults, StepParser unknown_fault)
    : unknown_fault_(unknown_fault) {
  const auto add = [](std::map<std::string_view, StepParser>& into, std::span<const StepCommand> table) {
    for (const StepCommand& command : table) {
      if (!into.emplace(command.name, command.parse).second) {
        throw std::logic_error("scenario command '" + std::string(command.name) + "' defined twice");
      }
    }
  };
  for (std::span<const StepCommand> table : commands) add(commands_, table);
  for (std::span<const StepCommand> table : faults) add(faults_, table);
  if (commands_.contains(kFaultCommand)) throw std::logic_error("'fault' is the fault table's command");
}

std::unique_ptr<ScenarioStep> CommandTable::parse(const ScenarioLine& line) const {
  const std::string& name = line.words[0];
  if (name == kFaultCommand) {
    const auto fault = line.words.size() >= 2 ? faults_.find(line.words[1]) : faults_.end();
    return fault == faults_.end() ? unknown_fault_(line) : fault->second(line);
  }
  const auto command = commands_.find(name);
  if (command == commands_.end()) scenario_error(line.where, "unknown command '" + name + "'");
  return command->second(line);
}

Scenario Scenario::parse(const std::string& text, const std::string& file_name, const CommandTable& commands) {
  Scenario scenario;
  // Editors that save UTF-8 with a byte-order mark put it before the first command.
  std::istringstream in(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file_name + ":" + std::to_string(number);
    ScenarioLine words = split(line, where);
    if (words.words.empty()) continue;
    std::unique_ptr<ScenarioStep> step = commands.parse(words);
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

}  // namespace qor::sim
