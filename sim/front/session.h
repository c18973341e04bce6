#pragma once
// One run of qor-sim: board, firmware, scenario, console outputs, pacing, stats.

#include "sim/board/qor_board.h"
#include "sim/front/options.h"

namespace qor::sim {

// Runs the whole session; returns the process exit status (0 scenario met,
// 1 scenario failed or the firmware faulted, 2 bad arguments or scenario).
int run_session(int argc, char** argv, const FirmwareEntry& firmware, const BuildConfig& build);

}  // namespace qor::sim
