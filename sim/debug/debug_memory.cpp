#include "sim/debug/debug_memory.h"

#include <algorithm>

namespace qor::sim::debug {
namespace {

constexpr std::uint32_t kWordBytes = 4;
constexpr std::uint32_t kBitbandBitsPerByte = 8;
constexpr std::uint32_t kBitbandWordsPerByte = 32;  // alias bytes per SRAM byte: one word per bit

// Bytes from `address` to the end of the core's memory region that holds it (flash, its alias, SRAM), or 0.
std::size_t core_memory_span(std::uint32_t address) {
  if (address - m3::kFlashBase < m3::kFlashSize) return m3::kFlashBase + m3::kFlashSize - address;
  if (address < m3::kFlashSize) return m3::kFlashSize - address;
  if (address - m3::kSramBase < m3::kSramSize) return m3::kSramBase + m3::kSramSize - address;
  return 0;
}

bool in_sram_bitband(std::uint32_t address) {
  return address - m3::kSramBitbandBase < m3::kSramSize * kBitbandWordsPerByte;
}

// The address space ends at 0xFFFF_FFFF: a range never wraps round to 0.
std::size_t within_address_space(std::uint32_t address, std::size_t length) {
  return std::min<std::uint64_t>(length, (std::uint64_t{1} << 32) - address);
}

}  // namespace

std::size_t DebugMemory::read(std::uint32_t address, std::size_t length, std::uint8_t* out) const {
  length = within_address_space(address, length);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t n = read_unit(address + static_cast<std::uint32_t>(done), length - done, out + done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::size_t DebugMemory::read_unit(std::uint32_t address, std::size_t wanted, std::uint8_t* out) const {
  if (const std::size_t span = core_memory_span(address); span != 0) {
    const std::size_t n = std::min(span, wanted);
    core_.read_memory(address, out, n);
    return n;
  }
  const std::uint32_t lane = address % kWordBytes;
  const std::size_t n = std::min<std::size_t>(kWordBytes - lane, wanted);
  std::uint32_t word = 0;
  if (in_sram_bitband(address)) {
    // Word n of the alias is bit (n mod 8) of SRAM byte n / 8.
    const std::uint32_t alias_word = (address - m3::kSramBitbandBase) / kWordBytes;
    std::uint8_t byte = 0;
    core_.read_memory(m3::kSramBase + alias_word / kBitbandBitsPerByte, &byte, 1);
    word = (byte >> (alias_word % kBitbandBitsPerByte)) & 1u;
  } else if (!bus_.peek(address - lane, kWordBytes, word)) {
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * (lane + i)));
  return n;
}

bool DebugMemory::write(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  bool wrote_bus = false;
  const std::size_t in_range = within_address_space(address, length);
  std::size_t done = 0;
  while (done < in_range) {
    const std::size_t n = write_unit(address + static_cast<std::uint32_t>(done), data + done, length - done, wrote_bus);
    if (n == 0) break;
    done += n;
  }
  // A write may have pended an exception (the NVIC, a request line) or changed
  // what an idle loop polls.
  if (wrote_bus) core_.outside_state_changed();
  return done == length;
}

std::size_t DebugMemory::write_unit(std::uint32_t address, const std::uint8_t* data, std::size_t wanted,
                                    bool& wrote_bus) {
  if (const std::size_t span = core_memory_span(address); span != 0) {
    const std::size_t n = std::min(span, wanted);
    return core_.write_memory(address, data, n) ? n : 0;
  }
  const std::uint32_t lane = address % kWordBytes;
  if (in_sram_bitband(address)) {
    // Only bit 0 of an alias word counts; its other bytes carry nothing.
    const std::size_t n = std::min<std::size_t>(kWordBytes - lane, wanted);
    if (lane != 0) return n;
    const std::uint32_t alias_word = (address - m3::kSramBitbandBase) / kWordBytes;
    const std::uint32_t byte_address = m3::kSramBase + alias_word / kBitbandBitsPerByte;
    const auto mask = static_cast<std::uint8_t>(1u << (alias_word % kBitbandBitsPerByte));
    std::uint8_t byte = 0;
    core_.read_memory(byte_address, &byte, 1);
    byte = static_cast<std::uint8_t>((data[0] & 1u) ? (byte | mask) : (byte & ~mask));
    core_.write_memory(byte_address, &byte, 1);
    return n;
  }
  unsigned size = 1;
  if (lane == 0 && wanted >= 4) {
    size = 4;
  } else if (lane % 2 == 0 && wanted >= 2) {
    size = 2;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{data[i]} << (8 * i);
  if (!bus_.debug_write(address, value, size)) return 0;
  wrote_bus = true;
  return size;
}

}  // namespace qor::sim::debug
