/*
 * Turns scenario lines with nested sweep blocks into a plan and builds the steps of any one case
 * from it. SweepPlan::parse copies the lines, parse_items makes a tree of items that refer to
 * lines and dimensions by index, and check_lines then tries each plain line with the values it
 * names, so a bad combination is reported before any case is built. case_steps later turns a case
 * index into one value per dimension and flattens the tree into a plain list of steps. Two small
 * parsers for command-line options stand at the end.
 */
#include "sim/front/sweep.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace qor::sim {
namespace {

constexpr std::string_view kSweepCommand = "sweep";
constexpr std::string_view kEndCommand = "end";
// More cases than this is a typing error, not a sweep anyone waits for.
constexpr std::size_t kMaxCases = 1'000'000;
constexpr unsigned kMaxJobs = 1024;
constexpr const char* kForm = "sweep NAME from A to B step S [jobs N|auto], or sweep NAME in V1 V2 ... [jobs N|auto]";

// The casts matter because isalpha and isalnum are undefined for negative char values. A name can
// hold no brace, so the mark {NAME} always ends at its own closing brace.
bool is_name(const std::string& word) {
  if (word.empty() || (std::isalpha(static_cast<unsigned char>(word[0])) == 0 && word[0] != '_')) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// The whole word has to be a number: "12" and "-3" pass, while "12ms", "+3" and an empty word give
// nullopt. range_values uses this to tell integers from durations.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

struct Unit {
  std::string_view name;
  Ticks ticks;
};
// unit_of falls back to the last entry by its index, so a new unit means changing that index too.
constexpr Unit kUnits[] = {{"s", kTicksPerSecond}, {"ms", kTicksPerMs}, {"us", kTicksPerUs}};

// The unit a duration was written in (parse_duration has accepted it).
const Unit& unit_of(const std::string& text) {
  for (const Unit& unit : kUnits) {
    // For a word shorter than the unit name this wraps round, but ends_with is then false and the
    // value is not used. The test of the character before the unit keeps "5ms" from matching "s",
    // since an m stands there.
    const std::size_t digits = text.size() - unit.name.size();
    if (text.ends_with(unit.name) && digits > 0 &&
        (std::isdigit(static_cast<unsigned char>(text[digits - 1])) != 0 || text[digits - 1] == '.')) {
      return unit;
    }
  }
  return kUnits[2];
}

// `ticks` in `unit`, with as few fraction digits as read back to the same ticks.
std::string format_duration(Ticks ticks, const Unit& unit, const char* space) {
  std::string text = std::to_string(ticks / unit.ticks);
  const Ticks rest = ticks % unit.ticks;
  if (rest != 0) {
    Ticks scale = 1;
    for (int digits = 1; digits <= 9; ++digits) {
      scale *= 10;
      // Rounded up, because the test below reads the text back rounding down. If a unit had 72
      // ticks and 1 were left over, one digit gives 1, which reads back as 7; two digits give 2,
      // which reads back as 1, so the text is .02 after zero padding. At nine digits the result is
      // taken as it is.
      const Ticks fraction = (rest * scale + unit.ticks - 1) / unit.ticks;
      if (fraction * unit.ticks / scale != rest && digits < 9) continue;
      const std::string fraction_text = std::to_string(fraction);
      text += '.';
      text.append(static_cast<std::size_t>(digits) - fraction_text.size(), '0');
      text += fraction_text;
      break;
    }
  }
  text += space;
  text += unit.name;
  return text;
}

// Expects the eight words of the from/to/step form, which parse_sweep_line has checked. Three
// integers give an integer range; otherwise all three must be durations. The first value is always
// included, the last only if a step lands on it: 1 to 10 step 4 gives 1, 5, 9.
std::vector<SweepValue> range_values(const ScenarioLine& line) {
  const std::string& from = line.words[3];
  const std::string& to = line.words[5];
  const std::string& step = line.words[7];
  std::vector<SweepValue> values;
  const auto a = parse_integer(from), b = parse_integer(to), s = parse_integer(step);
  if (a && b && s) {
    if (*s <= 0) scenario_error(line.where, "sweep: step '" + step + "' must be above 0");
    if (*b < *a) scenario_error(line.where, "sweep: '" + to + "' lies before '" + from + "'");
    // Subtracted as unsigned, since the distance between two far-apart signed values may not fit
    // in a signed one. There is one more value than whole steps in the span, hence the >= in the
    // limit test.
    const auto span = static_cast<std::uint64_t>(*b) - static_cast<std::uint64_t>(*a);
    if (span / static_cast<std::uint64_t>(*s) >= kMaxCases) {
      scenario_error(line.where, "sweep: more than " + std::to_string(kMaxCases) + " values");
    }
    for (std::uint64_t k = 0; k <= span / static_cast<std::uint64_t>(*s); ++k) {
      const std::string text = std::to_string(*a + static_cast<std::int64_t>(k) * *s);
      values.push_back({text, text});
    }
    return values;
  }
  if (a || b || s) {
    // One of them a plain number: read all three as durations, which names the one without a unit.
    for (const std::string* word : {&from, &to, &step}) {
      if (parse_integer(*word)) {
        scenario_error(line.where, "sweep: '" + *word + "' has no unit, and the others are not all integers");
      }
    }
  }
  const Ticks first = parse_duration(from, line.where);
  const Ticks last = parse_duration(to, line.where);
  const Ticks stride = parse_duration(step, line.where);
  // Has to come before the division below, which a zero step would break.
  if (stride == 0) scenario_error(line.where, "sweep: step '" + step + "' must be above 0");
  if (last < first) scenario_error(line.where, "sweep: '" + to + "' lies before '" + from + "'");
  if ((last - first) / stride >= kMaxCases) {
    scenario_error(line.where, "sweep: more than " + std::to_string(kMaxCases) + " values");
  }
  // Values are written in the finest unit of the three, as the scenario would write them.
  const Unit* unit = &unit_of(from);
  // For 1s to 2s step 250ms the unit becomes ms, and the values read 1000ms, 1250ms and so on up
  // to 2000ms.
  for (const std::string* word : {&to, &step}) {
    if (unit_of(*word).ticks < unit->ticks) unit = &unit_of(*word);
  }
  for (Ticks value = first; value <= last; value += stride) {
    values.push_back({format_duration(value, *unit, ""), format_duration(value, *unit, " ")});
    // Leaves before the addition would pass `last`, so the sum cannot overflow even when `last` is
    // near the top of the range.
    if (last - value < stride) break;
  }
  return values;
}

// The names {NAME} in `text` that are dimensions, as indices.
std::vector<std::size_t> referenced(const std::string& text, const std::vector<SweepDimension>& dimensions) {
  std::vector<std::size_t> found;
  // Each search resumes just after the last opening brace, not after the closing one, so a stray
  // brace in front, as in {{N}, does not hide N. Names that are no dimension are ignored, and a
  // repeated name is listed once.
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 1, close - open - 1);
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
      if (dimensions[d].name == name && std::find(found.begin(), found.end(), d) == found.end()) found.push_back(d);
    }
  }
  return found;
}

}  // namespace

// The line must have at least one word; callers skip blank lines first. Quoting the first word
// keeps it from being read as the command.
bool is_sweep_line(const ScenarioLine& line) { return !line.quoted[0] && line.words[0] == kSweepCommand; }
bool is_sweep_end(const ScenarioLine& line) { return !line.quoted[0] && line.words[0] == kEndCommand; }

// Leaves a closing jobs clause out of the count: "sweep N in 1 2 jobs 4" has 7 words, of which 5
// count. A quoted "jobs" is an ordinary value and stays in.
std::size_t words_that_shape_the_run(const ScenarioLine& line) {
  const std::size_t n = line.words.size();
  const bool jobs_clause = n >= 2 && is_sweep_line(line) && line.words[n - 2] == "jobs" && !line.quoted[n - 2];
  return jobs_clause ? n - 2 : n;
}

// `jobs` is emptied for auto, set for a number and left untouched without a clause; `jobs_given`
// tells the last case apart. An unquoted jobs in the last place but one is always read as the
// clause, so as a value there it needs quotes.
SweepDimension parse_sweep_line(const ScenarioLine& line, std::optional<unsigned>& jobs, bool& jobs_given) {
  std::vector<std::string> words = line.words;
  jobs_given = false;
  if (words.size() >= 2 && words[words.size() - 2] == "jobs" && !line.quoted[words.size() - 2]) {
    const std::string& count = words.back();
    jobs_given = true;
    if (count == "auto") {
      jobs.reset();
    } else {
      const auto n = parse_integer(count);
      if (!n || *n < 1 || *n > kMaxJobs) {
        scenario_error(line.where,
                       "sweep: jobs '" + count + "' is not auto or a number from 1 to " + std::to_string(kMaxJobs));
      }
      jobs = static_cast<unsigned>(*n);
    }
    // `count` refers into `words`, so the clause can be cut off only after its last use. Only the
    // tail goes, so the indices into line.quoted still match.
    words.resize(words.size() - 2);
  }
  ScenarioLine values_line = line;
  values_line.words = words;
  // Four words also ensure that the "in" form has at least one value. A range has one too, so no
  // dimension is empty and the later divisions by its size are valid.
  if (words.size() < 4) scenario_error(line.where, std::string("expected: ") + kForm);
  if (!is_name(words[1]) || line.quoted[1]) {
    scenario_error(line.where, "sweep: '" + words[1] + "' is not a name (letters, digits and _, not first a digit)");
  }
  SweepDimension dimension{words[1], line.where, {}};
  if (words[2] == "in") {
    for (std::size_t i = 3; i < words.size(); ++i) dimension.values.push_back({words[i], words[i]});
  } else if (words[2] == "from" && words.size() == 8 && words[4] == "to" && words[6] == "step") {
    dimension.values = range_values(values_line);
  } else {
    scenario_error(line.where, std::string("expected: ") + kForm);
  }
  return dimension;
}

// The lines are copied first because parse_items reads them from the plan and items keep indices
// into them. check_lines comes last, as it needs every dimension.
SweepPlan SweepPlan::parse(std::span<const SourceLine> lines, const CommandTable& commands) {
  SweepPlan plan;
  plan.lines_.assign(lines.begin(), lines.end());
  std::size_t next = 0;
  bool ended = false;
  plan.items_ = plan.parse_items(next, false, ended);
  plan.check_lines(commands);
  return plan;
}

// Reads items from `next` on, up to the matching end or the last line. `next` is shared with the
// nested calls, so after a block the caller goes on behind its end. `ended` tells an end line from
// running out of lines.
std::vector<SweepPlan::Item> SweepPlan::parse_items(std::size_t& next, bool in_block, bool& ended) {
  std::vector<Item> items;
  ended = false;
  while (next < lines_.size()) {
    const SourceLine& source = lines_[next];
    const ScenarioLine line = split_scenario_line(source.text, source.where);
    const std::size_t at = next++;
    if (line.words.empty()) continue;
    if (is_sweep_end(line)) {
      if (!in_block) scenario_error(line.where, "end without a sweep");
      require_words(line, 1, 1, "end");
      ended = true;
      return items;
    }
    if (!is_sweep_line(line)) {
      items.push_back(Item{at, std::nullopt, {}});
      continue;
    }
    std::optional<unsigned> jobs;
    bool jobs_given = false;
    SweepDimension dimension = parse_sweep_line(line, jobs, jobs_given);
    if (!dimensions_.empty() && jobs_given) {
      scenario_error(line.where, "sweep: jobs belongs on the first sweep (" + where() + "), which forks the workers");
    }
    // Names must be unique in the whole plan, also between sweeps that follow one another, because
    // substitute replaces the marks of all dimensions in every line.
    for (const SweepDimension& other : dimensions_) {
      if (other.name == dimension.name) {
        scenario_error(line.where, "sweep: " + dimension.name + " is already swept at " + other.where);
      }
    }
    if (dimensions_.empty()) jobs_ = jobs;
    // Dividing the limit avoids an overflowing product: with 2000 cases so far and 600 new values,
    // 1000000 / 600 is 1666, and 2000 lies above it. Sweeps side by side multiply just as nested
    // ones do.
    if (case_count_ > kMaxCases / dimension.values.size()) {
      scenario_error(line.where, "sweep: more than " + std::to_string(kMaxCases) + " cases");
    }
    case_count_ *= dimension.values.size();
    // Taken before the recursion, which appends the inner dimensions; outer sweeps therefore come
    // before the ones inside them.
    const std::size_t index = dimensions_.size();
    dimensions_.push_back(std::move(dimension));
    bool block_ended = false;
    items.push_back(Item{at, index, parse_items(next, true, block_ended)});
    if (!block_ended) scenario_error(line.where, "sweep without its end");
  }
  return items;
}

std::string SweepPlan::substitute(const SourceLine& line, const std::vector<std::size_t>& values) const {
  std::string text = line.text;
  for (std::size_t d = 0; d < dimensions_.size(); ++d) {
    const std::string mark = "{" + dimensions_[d].name + "}";
    const std::string& value = dimensions_[d].values[values[d]].text;
    // The search goes on behind the inserted value, so a value that contains its own mark cannot
    // loop forever.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Parses each line once per combination of the values it names and discards the steps. Dimensions
// the line does not name stay at their first value, which keeps the work far below a pass over all
// cases.
void SweepPlan::check_lines(const CommandTable& commands) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const ScenarioLine words = split_scenario_line(lines_[i].text, lines_[i].where);
    if (words.words.empty() || is_sweep_line(words) || is_sweep_end(words)) continue;
    const std::vector<std::size_t> uses = referenced(lines_[i].text, dimensions_);
    // Every combination of the values the line names, counted like a case index.
    std::vector<std::size_t> values(dimensions_.size(), 0);
    for (;;) {
      const SourceLine line{substitute(lines_[i], values), lines_[i].where, lines_[i].dir};
      try {
        (void)parse_step(line, commands);
      } catch (const ScenarioError& bad) {
        std::string with;
        for (const std::size_t d : uses) {
          with +=
              (with.empty() ? " (with " : ", ") + dimensions_[d].name + " = " + dimensions_[d].values[values[d]].text;
        }
        throw ScenarioError{bad.message + (with.empty() ? "" : with + ")")};
      }
      // Counts up with the last named dimension fastest; a full one returns to 0 and carries to
      // the one before. With sizes 2 and 3, (0,2) is followed by (1,0). When all have carried, or
      // the line names none, k is 0 and the line is done.
      std::size_t k = uses.size();
      while (k > 0 && ++values[uses[k - 1]] == dimensions_[uses[k - 1]].values.size()) values[uses[--k]] = 0;
      if (k == 0) break;
    }
  }
}

// Reads the index as a number with one digit per dimension, the last changing fastest. With 3 and
// 4 values, index 7 gives 7 % 4 = 3 and then 1 % 3 = 1, so (1,3). The index must be below the
// product of the sizes, or it wraps to an earlier case.
std::vector<std::size_t> SweepPlan::value_indices(std::size_t index) const {
  std::vector<std::size_t> values(dimensions_.size());
  for (std::size_t d = dimensions_.size(); d-- > 0;) {
    values[d] = index % dimensions_[d].values.size();
    index /= dimensions_[d].values.size();
  }
  return values;
}

std::vector<std::unique_ptr<ScenarioStep>> SweepPlan::case_steps(std::size_t index,
                                                                 const CommandTable& commands) const {
  std::vector<std::unique_ptr<ScenarioStep>> steps;
  // The first item is the first sweep, whose line the runner has reached: its body, then the rest.
  const std::vector<std::size_t> values = value_indices(index);
  // Needs a plan whose first item is a sweep. Each call parses new steps, so no two cases share a
  // step object.
  flatten(items_.front().body, values, commands, steps);
  flatten(std::span(items_).subspan(1), values, commands, steps);
  return steps;
}

// A sweep's body is put in place once, with this case's values, so steps keep the order of the
// lines; the sweep and end lines give none.
void SweepPlan::flatten(std::span<const Item> items, const std::vector<std::size_t>& values,
                        const CommandTable& commands, std::vector<std::unique_ptr<ScenarioStep>>& steps) const {
  for (const Item& item : items) {
    if (item.dimension) {
      flatten(item.body, values, commands, steps);
      continue;
    }
    const SourceLine& source = lines_[item.line];
    steps.push_back(parse_step(SourceLine{substitute(source, values), source.where, source.dir}, commands));
  }
}

bool parse_sweep_expect(const std::string& text, SweepSettings::Expect& expect, std::string& error) {
  if (text == "same") {
    expect = SweepSettings::Expect::kSame;
  } else if (text == "pass") {
    expect = SweepSettings::Expect::kPass;
  } else {
    error = "--sweep-expect " + text + ": expected same (every case as the first) or pass (every case passes)";
    return false;
  }
  return true;
}

// The outputs count only when this returns true, since a refused text may already have set them.
// "2/4" gives 2 and 4; "4/4" and "1/2/3" are refused.
bool parse_shard(const std::string& text, std::size_t& shard, std::size_t& shards, std::string& error) {
  const std::size_t slash = text.find('/');
  const auto number = [](const std::string& digits, std::size_t& value) {
    // At most six digits, and nothing but digits, so stoul can neither throw nor accept a sign or
    // a space.
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    value = std::stoul(digits);
    return true;
  };
  if (slash == std::string::npos || !number(text.substr(0, slash), shard) || !number(text.substr(slash + 1), shards) ||
      shards == 0 || shard >= shards) {
    error = "--shard " + text + ": expected I/N, whole numbers with I below N (0/4 to 3/4 for four shards)";
    return false;
  }
  return true;
}

}  // namespace qor::sim
