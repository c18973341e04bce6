#pragma once
// Sweeps: one scenario, run once up to a `sweep` line and then forked into
// cases, each with one value of every sweep it meets.
//
//   sweep NAME from A to B step S [jobs N|auto]   durations (s, ms, us) or integers, A to B
//   sweep NAME in V1 V2 ... [jobs N|auto]         a list of words
//     ...                                         lines with {NAME} replaced by the case's value
//   end
//
// Everything from the first `sweep` line to the scenario's end runs in every
// case: the block's body, and the lines after its `end`. A sweep inside the
// body or after the `end` is nested: the cases are every combination of the
// values, the first sweep's the slowest to change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/front/scenario.h"

namespace qor::sim {

struct SweepValue {
  std::string text;   // what {NAME} becomes: "118ms", "7", "crc"
  std::string shown;  // in the summary: "118 ms"
};

struct SweepDimension {
  std::string name;
  std::string where;  // its `sweep` line
  std::vector<SweepValue> values;
};

// Whether a scenario word starts a sweep block or ends one.
bool is_sweep_line(const ScenarioLine& line);
bool is_sweep_end(const ScenarioLine& line);
// How many of the line's words say what the run does: a sweep's `jobs N` only
// says how many workers share its cases, so the state of a run leaves it out.
std::size_t words_that_shape_the_run(const ScenarioLine& line);

// The part of a scenario from its first `sweep` line on, parsed once; the
// steps of any case are made from it on demand.
class SweepPlan {
 public:
  // `lines` start at the first `sweep` line. Every line is parsed here with
  // every value it takes, so a bad line or value fails before the run; throws
  // ScenarioError naming the line (and the value).
  static SweepPlan parse(std::span<const SourceLine> lines, const CommandTable& commands);

  const std::vector<SweepDimension>& dimensions() const { return dimensions_; }
  std::size_t case_count() const { return case_count_; }
  // Workers: the first sweep's `jobs`; none means one per online CPU.
  std::optional<unsigned> jobs() const { return jobs_; }
  const std::string& where() const { return dimensions_.front().where; }
  // The value index of every dimension in case `index` (the first dimension the slowest).
  std::vector<std::size_t> value_indices(std::size_t index) const;
  // The steps case `index` runs, from the first sweep's body to the scenario's end.
  std::vector<std::unique_ptr<ScenarioStep>> case_steps(std::size_t index, const CommandTable& commands) const;

 private:
  struct Item {
    std::size_t line = 0;                  // into lines_: a command line
    std::optional<std::size_t> dimension;  // or a nested block, of this dimension
    std::vector<Item> body;                // the block's items
  };

  // Items up to the `end` of the block they are in (`ended` set) or the last line.
  std::vector<Item> parse_items(std::size_t& next, bool in_block, bool& ended);
  void check_lines(const CommandTable& commands) const;
  void flatten(std::span<const Item> items, const std::vector<std::size_t>& values, const CommandTable& commands,
               std::vector<std::unique_ptr<ScenarioStep>>& steps) const;
  std::string substitute(const SourceLine& line, const std::vector<std::size_t>& values) const;

  std::vector<SourceLine> lines_;
  std::vector<SweepDimension> dimensions_;
  std::vector<Item> items_;
  std::size_t case_count_ = 1;
  std::optional<unsigned> jobs_;
};

// Parses a `sweep` line's values; throws ScenarioError naming the bad word.
SweepDimension parse_sweep_line(const ScenarioLine& line, std::optional<unsigned>& jobs, bool& jobs_given);

struct SweepSettings {
  enum class Expect : std::uint8_t { kNothing, kSame, kPass };
  std::optional<std::string> out;  // one JSON line per case
  Expect expect = Expect::kNothing;
  std::size_t shard = 0;  // this run takes the cases whose index is shard modulo shards
  std::size_t shards = 1;
  bool progress = false;  // a line of progress on stderr, for a terminal
};

// --sweep-expect's and --shard's values; false with a one-line reason naming the value.
bool parse_sweep_expect(const std::string& text, SweepSettings::Expect& expect, std::string& error);
bool parse_shard(const std::string& text, std::size_t& shard, std::size_t& shards, std::string& error);

}  // namespace qor::sim
