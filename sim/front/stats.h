#pragma once
// The statistics JSON that qor-sim writes at exit.

#include <string>

#include "sim/board/qor_board.h"

namespace qor::sim {

std::string stats_json(QorBoard& board, double wall_seconds);

}  // namespace qor::sim
