#pragma once
// The statistics JSON that qor-sim writes at exit.

#include <optional>
#include <string>

#include "sim/board/qor_board.h"
#include "sim/front/scenario.h"

namespace qor::sim {

// How a run ended: passed, failed (an expectation did not hold, or a warning
// with --fail-on-warning), or an error (the run could not be carried out: a
// fault, a time-out, a stop from outside).
struct RunResult {
  enum class Outcome { kPassed, kFailed, kError };
  Outcome outcome = Outcome::kPassed;
  std::string kind;    // what failed: the step's command, "warning", "timeout", ...
  std::string reason;  // one line; empty when the run passed
  std::optional<StepFailure> step;
};

const char* outcome_name(RunResult::Outcome outcome);
// A JSON string literal of `text`.
std::string json_string(const std::string& text);

std::string stats_json(QorBoard& board, double wall_seconds, const RunResult& result);

}  // namespace qor::sim
