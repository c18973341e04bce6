#pragma once
// What one case of a sweep gave, and what the sweep makes of all of them: a
// JSON line per case, and a summary that groups the cases by outcome.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/front/sweep.h"

namespace qor::sim {

struct CaseOutcome {
  enum class Result : std::uint8_t { kPass, kFail, kError };
  std::size_t index = 0;
  Result result = Result::kPass;
  std::string where;    // the failing line, "file:line"; empty when it passed or no line failed
  std::string command;  // its command, or the kind of error ("stop", "worker")
  std::string reason;
  std::string console;                 // what the console printed in the case
  std::vector<std::uint32_t> streams;  // the pixel streams' hashes, as the link log gives them
  std::uint32_t frame = 0;             // the frame buffer at the end: FNV-1a, low byte first
  Ticks time = 0;                      // virtual time at the end
  std::string state;                   // the board's state hash at the end, when the board has one
  std::size_t warnings = 0;            // board warnings in the case

  // The outcome without the case's own time and state: what two cases compare by.
  bool same_outcome(const CaseOutcome& other) const;
  // Streams and frame in one short hash, as the summary shows them.
  std::uint32_t pictures() const;
};

// FNV-1a of RGB565 pixels, low byte first (the hash the link log gives streams).
std::uint32_t pixel_hash(std::span<const std::uint16_t> pixels);

// Bytes for the pipe from a worker, and back; false for a damaged record.
std::string encode_outcome(const CaseOutcome& outcome);
bool decode_outcome(std::string_view bytes, CaseOutcome& outcome);

// One line of --sweep-out (with its '\n'). The case number comes first, as
// wide as the largest one, so that sorting shards' lines puts them in order.
std::string outcome_json(const CaseOutcome& outcome, const SweepPlan& plan);

// The summary for stderr: the cases, then one line per outcome (the case with
// the lowest index first), each compared with `reference` (case 0).
std::string sweep_summary(std::span<const CaseOutcome> outcomes, const CaseOutcome& reference, const SweepPlan& plan);

// The 1-based line at which `console` first differs from `reference`; none when the same.
std::optional<std::size_t> first_differing_line(const std::string& console, const std::string& reference);

}  // namespace qor::sim
