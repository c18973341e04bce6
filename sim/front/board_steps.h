#pragma once
// Scenario commands that drive the board: time, keys, fingers, the card slot
// and the faults of the card and the touch bus.
//
//   run DURATION                         advance virtual time
//   press step|mode [for 100ms]          hold a key for the duration
//   touch X Y [for 50ms]                 a finger on the board's touch device, panel coordinates
//   drag X1 Y1 X2 Y2 for DURATION        a finger moved in a straight line, reporting every 10 ms
//   card remove | card insert IMAGE      take the SD card out, put an image in
//   fault sd timeout|crc|busy|locked [on CMDn]   make the card misbehave
//   fault i2c stuck-low|release          a broken slave holds the touch bus's SDA low, or lets go

#include <memory>
#include <span>

#include "sim/front/scenario.h"

namespace qor::sim {

// The commands above but `fault`, and the fault kinds by their second word.
std::span<const StepCommand> board_steps();
std::span<const StepCommand> board_faults();
// "fault sd ...". Its error shows the SD fault's form, which is also the
// answer to a fault word no table knows.
std::unique_ptr<ScenarioStep> parse_sd_fault(const ScenarioLine& line);

}  // namespace qor::sim
