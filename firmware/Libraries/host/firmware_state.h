// The firmware's globals and heap on the host, for processes that run one
// board after another (a test binary with many cases). On the chip a power
// cycle clears SRAM; here the firmware's globals outlive a board, so each new
// board puts them back as the first one found them.
#pragma once

namespace qor::host {

// Frees every block the firmware took from the heap and returns its .data and
// .bss to what they held when this was first called (before any firmware code
// ran). Call it before a board starts the firmware; main thread only.
void reset_firmware_state();

}  // namespace qor::host
