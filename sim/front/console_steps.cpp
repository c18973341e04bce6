#include "sim/front/console_steps.h"

#include <optional>
#include <regex>

namespace qor::sim {
namespace {

// What a terminal on the console sends at: the firmware's own rate, 8N1.
constexpr std::uint32_t kTerminalBaud = 115200;
// How much of a line still being written a pattern sees.
constexpr std::size_t kPatternWindow = 512;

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
        // Any other control byte as \xHH: raw, a NUL would cut the message and an escape sequence act on the terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          constexpr char kHex[] = "0123456789abcdef";
          out += std::string("\\x") + kHex[static_cast<unsigned char>(c) >> 4] + kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// What a console step looks for: a text, or a pattern matched line by line.
class ConsoleMatch {
 public:
  ConsoleMatch(const ScenarioLine& line, std::size_t word) : text_(line.words[word]) {
    if (!line.pattern[word]) {
      // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "text" + std::string.
      shown_ = '"';
      shown_ += escape(text_);
      shown_ += '"';
      return;
    }
    shown_ = '/';
    shown_ += text_;
    shown_ += '/';
    try {
      pattern_.emplace(text_, std::regex::ECMAScript | std::regex::multiline);
    } catch (const std::regex_error& bad) {
      scenario_error(line.where, "bad pattern /" + text_ + "/: " + bad.what());
    }
  }

  const std::string& shown() const { return shown_; }

  bool is_pattern() const { return pattern_.has_value(); }

  // Where the first match at or after `from` ends, if there is one. A pattern
  // is looked for in the lines from the one holding `scan_from` on: the lines
  // before it were searched already.
  std::optional<std::size_t> find(const std::string& console, std::size_t from, std::size_t scan_from = 0) const {
    if (!pattern_) {
      const std::size_t at = console.find(text_, from);
      return at == std::string::npos ? std::nullopt : std::optional<std::size_t>(at + text_.size());
    }
    std::size_t line_start = line_start_of(console, std::max(from, scan_from));
    while (line_start < console.size()) {
      const std::size_t newline = console.find('\n', line_start);
      const std::size_t line_end = newline == std::string::npos ? console.size() : newline + 1;
      if (auto end = search_line(console, line_start, line_end, from)) return end;
      line_start = line_end;
    }
    return std::nullopt;
  }

  // Whether the byte just put at the console's end completes the text after `from`.
  bool ends_with_text(const std::string& console, std::size_t from) const {
    return console.size() >= from + text_.size() &&
           console.compare(console.size() - text_.size(), text_.size(), text_) == 0;
  }

  // The start of the line that holds `at`.
  static std::size_t line_start_of(const std::string& console, std::size_t at) {
    if (at == 0) return 0;
    const std::size_t newline = console.rfind('\n', at - 1);
    return newline == std::string::npos ? 0 : newline + 1;
  }

 private:
  // The line [line_start, line_end) from `from` on. A line without its '\n' is
  // still being written: of it, only the last bytes are searched, so a line
  // that never ends costs a bounded search each time.
  std::optional<std::size_t> search_line(const std::string& console, std::size_t line_start, std::size_t line_end,
                                         std::size_t from) const {
    const bool complete = console[line_end - 1] == '\n';
    std::size_t start = std::max(line_start, from);
    if (!complete && line_end - start > kPatternWindow) start = line_end - kPatternWindow;
    if (start >= line_end) return std::nullopt;
    auto flags = std::regex_constants::match_default;
    if (start > line_start) flags |= std::regex_constants::match_prev_avail;
    if (!complete) flags |= std::regex_constants::match_not_eol;
    std::smatch match;
    const auto begin = console.begin() + static_cast<std::ptrdiff_t>(start);
    const auto end = console.begin() + static_cast<std::ptrdiff_t>(line_end);
    if (!std::regex_search(begin, end, match, *pattern_, flags)) return std::nullopt;
    return start + static_cast<std::size_t>(match.position(0) + match.length(0));
  }

  std::string text_;
  std::string shown_;
  std::optional<std::regex> pattern_;
};

class UntilConsoleStep : public ScenarioStep {
 public:
  UntilConsoleStep(ConsoleMatch match, Ticks timeout) : match_(std::move(match)), timeout_(timeout) {}
  void start(ScenarioRunner& runner) override {
    timeout_event_ = 0;
    search_due_ = false;
    scanned_ = 0;
    if (const auto end = match_.find(runner.board().console().text(), runner.console_mark())) {
      matched(runner, *end);
      return;
    }
    // A core that no longer executes prints nothing more: the wait fails at once.
    const std::string stopped = runner.board().core_stop_reason();
    if (!stopped.empty()) runner.fail(*this, "until console " + match_.shown() + ": " + stopped);
    timeout_event_ = runner.schedule_step_event(runner.board().now() + timeout_, kTimeout);
    resume(runner);
  }
  void list_progress(StateList& list) override {
    list("timeout_event", timeout_event_)("search_due", search_due_)("scanned", scanned_);
  }
  void resume(ScenarioRunner& runner) override {
    // After each new byte only a text that ends with it can be new, so a wait
    // costs time in proportion to the console output, not to its square. A
    // pattern is looked for once the bytes of this moment are all in.
    runner.on_console_byte([this, &runner] {
      const std::string& console = runner.board().console().text();
      if (!match_.is_pattern()) {
        if (match_.ends_with_text(console, runner.console_mark())) matched(runner, console.size());
        return;
      }
      if (search_due_) return;
      search_due_ = true;
      runner.schedule_step_event(runner.board().now(), kSearch);
    });
    runner.on_core_stop([this, &runner](const std::string& reason) {
      runner.clear_console_waiter();
      runner.board().clock().cancel(timeout_event_);
      runner.fail(*this, "until console " + match_.shown() + ": " + reason);
    });
  }
  void on_event(ScenarioRunner& runner, std::uint32_t what, std::uint32_t) override {
    if (what == kSearch) {
      search(runner);
      return;
    }
    runner.clear_console_waiter();
    runner.fail(*this, "until console " + match_.shown() + ": not seen within the time-out");
  }

 private:
  enum Event : std::uint32_t { kTimeout, kSearch };

  void search(ScenarioRunner& runner) {
    search_due_ = false;
    const std::string& console = runner.board().console().text();
    if (const auto end = match_.find(console, runner.console_mark(), scanned_)) {
      matched(runner, *end);
      return;
    }
    scanned_ = ConsoleMatch::line_start_of(console, console.size());
  }
  void matched(ScenarioRunner& runner, std::size_t end) {
    if (timeout_event_ != 0) runner.board().clock().cancel(timeout_event_);
    runner.console_mark() = end;
    runner.clear_console_waiter();
    runner.on_core_stop(nullptr);
    runner.step_done();
  }

  ConsoleMatch match_;
  Ticks timeout_;
  VirtualClock::EventId timeout_event_ = 0;
  bool search_due_ = false;
  std::size_t scanned_ = 0;  // the lines before this one hold no match
};

class ExpectConsoleStep : public ScenarioStep {
 public:
  explicit ExpectConsoleStep(ConsoleMatch match) : match_(std::move(match)) {}
  void start(ScenarioRunner& runner) override {
    if (!match_.find(runner.board().console().text(), 0)) {
      runner.fail(*this, "expect console " + match_.shown() + ": not in the console output");
    }
    runner.step_done();
  }

 private:
  ConsoleMatch match_;
};

class TypeStep : public ScenarioStep {
 public:
  explicit TypeStep(std::string text) : text_(std::move(text)) {}
  void start(ScenarioRunner& runner) override {
    Usart& usart = runner.board().usart1();
    runner.schedule_step_event(usart.send_to_receiver(text_, kTerminalBaud), 0);
  }
  void on_event(ScenarioRunner& runner, std::uint32_t, std::uint32_t) override { runner.step_done(); }

 private:
  std::string text_;
};

ConsoleMatch console_match(const ScenarioLine& line, const char* form) {
  if (line.words.size() < 3 || line.words[1] != "console" || (!line.quoted[2] && !line.pattern[2])) {
    scenario_error(line.where, std::string("expected: ") + form);
  }
  return ConsoleMatch(line, 2);
}

std::unique_ptr<ScenarioStep> parse_until_console(const ScenarioLine& line) {
  const char* form = "until console \"TEXT\"|/PATTERN/ [timeout DURATION]";
  ConsoleMatch match = console_match(line, form);
  return std::make_unique<UntilConsoleStep>(std::move(match), until_timeout(line, 3, form));
}

std::unique_ptr<ScenarioStep> parse_expect_console(const ScenarioLine& line) {
  const char* form = "expect console \"TEXT\"|/PATTERN/";
  ConsoleMatch match = console_match(line, form);
  if (line.words.size() != 3) scenario_error(line.where, std::string("expected: ") + form);
  return std::make_unique<ExpectConsoleStep>(std::move(match));
}

std::unique_ptr<ScenarioStep> parse_type(const ScenarioLine& line) {
  if (line.words.size() != 2 || !line.quoted[1]) scenario_error(line.where, "expected: type \"TEXT\"");
  if (line.words[1].empty()) scenario_error(line.where, "type: the text is empty");
  return std::make_unique<TypeStep>(line.words[1]);
}

constexpr StepCommand kConsoleSteps[] = {
    {"until console", parse_until_console, "until console \"TEXT\"|/PATTERN/ [timeout 20s]",
     "wait for it after the previous match"},
    {"expect console", parse_expect_console, "expect console \"TEXT\"|/PATTERN/", "fail unless it has appeared at all"},
    {"type", parse_type, "type \"TEXT\"", "send TEXT to USART1's receiver at 115200 baud"},
};

}  // namespace

std::span<const StepCommand> console_steps() { return kConsoleSteps; }

}  // namespace qor::sim
