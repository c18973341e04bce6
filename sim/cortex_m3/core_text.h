#pragma once
// The words of the core's diagnostic lines: addresses, exception names and
// fault status bits.

#include <cstdint>
#include <string>

#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::m3 {

// "0x" and eight upper-case hex digits.
std::string hex_word(std::uint32_t value);
// An exception's name; interrupts are "IRQ".
std::string exception_name(int exception);
// The status bits of a fault in words, and the fault address when it is valid.
std::string fault_status_text(const Fault& fault);

}  // namespace qor::sim::m3
