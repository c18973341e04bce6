#pragma once
// The power-on reset of a board's peripheral models, for fuzz targets that
// keep one board for their whole process: QorBoard::power_on_reset() also
// clears the display module's frame and restores SRAM byte by byte, which
// cost far more than an input.

#include "sim/board/qor_board.h"

namespace qor::fuzz {

// Every MCU model back to its reset state, in QorBoard::power_on_reset()'s
// order; not the display module, the core or the cycle counter (DWT, which
// the board does not hand out).
void reset_mcu_models(sim::QorBoard& board);

}  // namespace qor::fuzz
