#pragma once
// The memory map GDB reads with qXfer:memory-map:read: flash as flash with
// its erase page size (so breakpoints there are hardware ones and `info mem`
// lists it), SRAM and its bit-band alias, the peripherals, the FSMC banks and
// the core's private bus. GDB refuses accesses outside the listed regions.

#include <string>

namespace qor::sim::debug {

// Erase page of the STM32F103's high-density flash.
inline constexpr unsigned kFlashPageSize = 0x800;

// The whole memory-map document.
const std::string& memory_map_xml();

}  // namespace qor::sim::debug
