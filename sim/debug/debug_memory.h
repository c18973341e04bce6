#pragma once
// The target's memory as a debugger sees it: the core's flash (and its boot
// alias) and SRAM directly, SRAM's bit-band alias through SRAM, everything
// else through the bus's side-effect-free peek and its debug write. No access
// costs time or counts in the statistics.

#include <cstddef>
#include <cstdint>

#include "sim/core/bus.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::debug {

class DebugMemory {
 public:
  DebugMemory(m3::CortexM3& core, Bus& bus) : core_(core), bus_(bus) {}

  // Reads up to `length` bytes from `address` on into `out`; returns how many
  // it read, stopping at the first byte where nothing answers.
  std::size_t read(std::uint32_t address, std::size_t length, std::uint8_t* out) const;
  // Writes `length` bytes; false (with a prefix perhaps written) when a byte
  // falls where nothing is mapped. Peripheral registers take ordinary writes,
  // in naturally aligned words, half-words and bytes.
  bool write(std::uint32_t address, const std::uint8_t* data, std::size_t length);

 private:
  // The bytes of one naturally aligned unit at `address` (at most `wanted`); 0 where nothing answers.
  std::size_t read_unit(std::uint32_t address, std::size_t wanted, std::uint8_t* out) const;
  std::size_t write_unit(std::uint32_t address, const std::uint8_t* data, std::size_t wanted, bool& wrote_bus);

  m3::CortexM3& core_;
  Bus& bus_;
};

}  // namespace qor::sim::debug
