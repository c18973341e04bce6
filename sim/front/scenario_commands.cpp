/*
 * Gathers the step and fault lists into one command table, which the two-argument Scenario::parse
 * hands to the three-argument overload.
 */
#include "sim/front/scenario_commands.h"

#include "sim/front/board_steps.h"
#include "sim/front/console_steps.h"
#include "sim/front/panel_steps.h"
#include "sim/front/picture_steps.h"
#include "sim/front/pin_steps.h"
#include "sim/front/state_steps.h"
#include "sim/front/trace_steps.h"

namespace qor::sim {

// The table is built once, on the first call, even with concurrent callers; the returned reference
// stays valid until static destruction.
const CommandTable& scenario_commands() {
  static const CommandTable table(
      {board_steps(), console_steps(), pin_steps(), panel_steps(), picture_steps(), trace_steps(), state_steps()},
      {board_faults(), panel_faults()}, parse_sd_fault);
  return table;
}

Scenario Scenario::parse(const std::string& text, const std::string& file_name) {
  return parse(text, file_name, scenario_commands());
}

}  // namespace qor::sim
