/*
 * Builds the statistics of a run as one JSON text, put together in a stream from literal pieces.
 * stats_json reads the board's counters and the run's result, and leaves the processor part to
 * cpu_json and the failure part to failing_step_json. Member order and most commas are fixed in
 * the literals, so adding, moving or dropping a member means checking the comma before it.
 */
#include "sim/front/stats.h"

#include <cstdio>
#include <sstream>

#include "sim/board/memory_map.h"

namespace qor::sim {
namespace {

// Gives six decimals, so 1.5 becomes 1.500000. An infinity or NaN would print as a word that JSON
// does not allow, which is why the callers test a divisor before dividing.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// What the Cortex-M3 core did: instructions, cycles, skipped idle passes,
// sleep, the host's speed, and the exceptions taken by kind.
std::string cpu_json(const m3::CortexM3& core, const Nvic& nvic, double wall_seconds) {
  const m3::CoreStats s = core.stats();
  std::ostringstream out;
  out << "  \"cpu\": {\n";
  out << "    \"instructions\": " << s.instructions << ",\n";
  out << "    \"cycles\": " << s.cycles << ",\n";
  out << "    \"cycles_per_instruction\": "
      << number(s.instructions > 0 ? static_cast<double>(s.cycles) / static_cast<double>(s.instructions) : 0.0)
      << ",\n";
  out << "    \"skipped_cycles\": " << s.skipped_cycles << ",\n";
  out << "    \"skipped_passes\": " << s.skipped_passes << ",\n";
  out << "    \"sleep_cycles\": " << s.sleep_cycles << ",\n";
  out << "    \"skipped_instructions\": " << s.skipped_instructions << ",\n";
  // The instruction count includes the skipped ones; they are taken out so that the rate covers
  // only what was executed: 1000 counted, 400 of them skipped, in 2 wall seconds gives 300.000000.
  const std::uint64_t executed = s.instructions - s.skipped_instructions;
  out << "    \"instructions_per_wall_second\": "
      << number(wall_seconds > 0 ? static_cast<double>(executed) / wall_seconds : 0.0) << ",\n";
  out << "    \"faults\": {\"hard\": " << s.hard_faults << ", \"bus\": " << s.bus_faults
      << ", \"usage\": " << s.usage_faults << ", \"mem_manage\": " << s.mem_manage_faults
      << ", \"lockups\": " << s.lockups << "},\n";
  out << "    \"exceptions\": {";
  bool first = true;
  // Starts at 1 because entry 0 of a Cortex-M vector table holds the initial stack pointer, not an
  // exception.
  for (int exception = 1; exception < kVectorCount; ++exception) {
    const std::uint64_t taken = nvic.taken(exception);
    if (taken == 0) continue;
    out << (first ? "" : ", ") << "\"" << vector_name(exception) << "\": " << taken;
    first = false;
  }
  out << "}\n  },\n";
  return out.str();
}

// The result goes into the output as it stands, a bare null or a complete object, so the caller
// adds no quotes.
std::string failing_step_json(const std::optional<StepFailure>& step) {
  if (!step) return "null";
  return "{\"where\": " + json_string(step->where) + ", \"command\": " + json_string(step->command) +
         ", \"reason\": " + json_string(step->reason) + "}";
}

}  // namespace

const char* outcome_name(RunResult::Outcome outcome) {
  switch (outcome) {
    case RunResult::Outcome::kPassed:
      return "passed";
    case RunResult::Outcome::kFailed:
      return "failed";
    case RunResult::Outcome::kError:
      return "error";
  }
  return "error";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or above would be negative and count as below 0x20; the
    // cast lets UTF-8 text through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string stats_json(QorBoard& board, double wall_seconds, const RunResult& result) {
  const double virtual_seconds = to_seconds(board.now());
  std::ostringstream out;
  out << "{\n";
  out << "  \"result\": \"" << outcome_name(result.outcome) << "\",\n";
  out << "  \"reason\": " << json_string(result.reason) << ",\n";
  out << "  \"failing_step\": " << failing_step_json(result.step) << ",\n";
  out << "  \"virtual_time_s\": " << number(virtual_seconds) << ",\n";
  out << "  \"wall_time_s\": " << number(wall_seconds) << ",\n";
  out << "  \"speed_ratio\": " << number(wall_seconds > 0 ? virtual_seconds / wall_seconds : 0.0) << ",\n";
  out << "  \"console_bytes\": " << board.console().text().size() << ",\n";
  out << "  \"clock_events\": " << board.clock().events_run() << ",\n";
  out << "  \"skipped_polls\": " << board.bus().skipped_polls() << ",\n";
  out << "  \"interrupts\": {";
  bool first = true;
  for (int irq = 0; irq < kIrqCount; ++irq) {
    const std::uint64_t taken = board.nvic().taken(exception_of_irq(irq));
    if (taken == 0) continue;
    out << (first ? "\n" : ",\n") << "    \"" << kIrqNames[irq] << "\": " << taken;
    first = false;
  }
  // If `first` is still set, no interrupt was taken and the object closes at once as {}; otherwise
  // the brace goes on a line of its own.
  out << (first ? "},\n" : "\n  },\n");
  out << "  \"bus\": {\n";
  const auto regions = board.bus().region_stats();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    out << "    \"" << regions[i].name << "\": {\"reads\": " << regions[i].reads
        << ", \"writes\": " << regions[i].writes << "}" << (i + 1 < regions.size() ? "," : "") << "\n";
  }
  out << "  },\n";
  // Without a core the member is left out, not set to null. cpu_json ends with a comma, which is
  // valid because bitband_accesses follows in either case.
  if (m3::CortexM3* core = board.core()) out << cpu_json(*core, board.nvic(), wall_seconds);
  out << "  \"bitband_accesses\": " << board.bus().bitband_accesses() << ",\n";
  out << "  \"sim_warnings\": " << board.log().warnings() << ",\n";
  out << "  \"devices\": {\n";
  const auto devices = board.counters();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    out << "    \"" << devices[i].first << "\": {";
    const auto& counters = devices[i].second;
    for (std::size_t j = 0; j < counters.size(); ++j) {
      out << "\"" << counters[j].first << "\": " << counters[j].second << (j + 1 < counters.size() ? ", " : "");
    }
    out << "}" << (i + 1 < devices.size() ? "," : "") << "\n";
  }
  out << "  }\n";
  out << "}\n";
  return out.str();
}

}  // namespace qor::sim
