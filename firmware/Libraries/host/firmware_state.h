// The firmware's globals and heap on the host, for processes that run one
// board after another (a test binary with many cases), and for saving the
// firmware's memory with the board. On the chip a power cycle clears SRAM;
// here the firmware's globals outlive a board, so each new board puts them
// back as the first one found them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor::host {

// Frees every block the firmware took from the heap and returns its .data and
// .bss to what they held when this was first called (before any firmware code
// ran). Call it before a board starts the firmware; main thread only.
void reset_firmware_state();

// The firmware's .data and .bss and its live heap blocks (place, size and
// contents), appended to `out`. Call it while no firmware code runs.
void save_firmware_memory(std::vector<std::uint8_t>& out);
// Puts memory saved by save_firmware_memory back, the heap blocks at the
// addresses they had, taking its bytes from the front of `in`. False with a
// one-line reason, nothing changed, when the bytes do not fit this
// executable's globals and heap. `apply` false only checks them.
bool restore_firmware_memory(std::span<const std::uint8_t>& in, std::string& error, bool apply);

// The heap the firmware allocates from: a fixed range of address space, so
// that its blocks lie at the same addresses in every run of the executable.
inline constexpr std::uintptr_t kHeapBase = 0x5020'0000'0000u;
inline constexpr std::size_t kHeapSize = std::size_t{16} << 20;

}  // namespace qor::host
