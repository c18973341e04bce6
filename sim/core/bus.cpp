#include "sim/core/bus.h"

#include <cstdio>

#include "sim/core/cpu.h"
#include "sim/core/stop.h"

namespace qor::sim {
namespace {

// Bus cycles of one access, in HCLK and in the peripheral clock of its APB.
// An APB access crosses the AHB-to-APB bridge (two HCLK) and then takes the
// APB's set-up and access phases (two PCLK).
constexpr unsigned kAhbHclkCycles = 2;
constexpr unsigned kBridgeHclkCycles = 2;
constexpr unsigned kApbPclkCycles = 2;
constexpr unsigned kPpbHclkCycles = 2;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::string BusError::message() const {
  return std::string("bus fault: ") + (is_write ? "write to " : "read from ") + hex(address) + ": " + reason;
}

Bus::Bus(VirtualClock& clock, const ClockTree& clocks) : clock_(clock), clocks_(clocks) {
  regions_.reserve(64);
  update_costs();
}

void Bus::map(std::uint32_t base, std::uint32_t size, BusDevice& device, BusPort port) {
  if (regions_.size() == regions_.capacity()) fault(base, true, "too many bus windows");
  regions_.push_back(Region{&device, base, size, port, 0, 0});
  Region* region = &regions_.back();
  if (base >= kPeriphBase && base + size <= kPeriphBase + kPeriphSlots * 0x400) {
    for (std::uint32_t slot = (base - kPeriphBase) >> 10; slot < ((base - kPeriphBase + size + 0x3FF) >> 10); ++slot) {
      periph_slots_[slot] = region;
    }
  }
}

void Bus::update_costs() {
  const Ticks hclk = clocks_.hclk_period();
  cost_[static_cast<std::size_t>(BusPort::kAhb)] = kAhbHclkCycles * hclk;
  cost_[static_cast<std::size_t>(BusPort::kApb1)] = kBridgeHclkCycles * hclk + kApbPclkCycles * clocks_.pclk1_period();
  cost_[static_cast<std::size_t>(BusPort::kApb2)] = kBridgeHclkCycles * hclk + kApbPclkCycles * clocks_.pclk2_period();
  cost_[static_cast<std::size_t>(BusPort::kPpb)] = kPpbHclkCycles * hclk;
  cost_[static_cast<std::size_t>(BusPort::kOwn)] = 0;
}

Bus::Decoded Bus::decode(std::uint32_t address, bool is_write) {
  if (address >= kPeriphBase && address < kPeriphBase + kPeriphSlots * 0x400) {
    Region* region = periph_slots_[(address - kPeriphBase) >> 10];
    if (region != nullptr) return {region, address - region->base};
  } else {
    // Streams hit one window (the FSMC bank) again and again.
    if (last_window_ != nullptr && address - last_window_->base < last_window_->size && address >= last_window_->base) {
      return {last_window_, address - last_window_->base};
    }
    if (const Region* found = region_at(address)) {
      last_window_ = const_cast<Region*>(found);
      return {last_window_, address - found->base};
    }
  }
  fault(address, is_write, "no device at this address");
}

const Bus::Region* Bus::region_at(std::uint32_t address) const {
  if (address >= kPeriphBase && address < kPeriphBase + kPeriphSlots * 0x400) {
    return periph_slots_[(address - kPeriphBase) >> 10];
  }
  for (const Region& region : regions_) {
    if (address >= region.base && address - region.base < region.size) return &region;
  }
  return nullptr;
}

std::uint32_t Bus::bitband_target(std::uint32_t address, unsigned& bit) {
  const std::uint32_t alias_offset = address - kBitbandBase;
  bit = (alias_offset >> 2) & 31u;
  return kPeriphBase + ((alias_offset >> 5) & ~3u);
}

bool Bus::peek(std::uint32_t address, unsigned size, std::uint32_t& value) const {
  unsigned bit = 0;
  const bool bitband = (address & 0xFE00'0000u) == kBitbandBase;
  const std::uint32_t target = bitband ? bitband_target(address, bit) : address;
  const Region* region = region_at(target);
  if (region == nullptr) return false;
  try {
    value = region->device->peek(target - region->base, bitband ? 4 : size);
  } catch (const BusError&) {
    return false;
  }
  if (bitband) value = (value >> bit) & 1u;
  return true;
}

bool Bus::debug_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  unsigned bit = 0;
  const bool bitband = (address & 0xFE00'0000u) == kBitbandBase;
  const std::uint32_t target = bitband ? bitband_target(address, bit) : address;
  const Region* region = region_at(target);
  if (region == nullptr) return false;
  // The next firmware read of a register is no repeated poll: its value may have changed.
  last_size_ = 0;
  try {
    BusDevice& device = *region->device;
    const std::uint32_t offset = target - region->base;
    if (bitband) {
      // The bit's word as it stands, without the side effects of a read.
      const std::uint32_t word = device.peek(offset, 4);
      device.write(offset, (value & 1u) ? (word | (1u << bit)) : (word & ~(1u << bit)), 4);
    } else {
      device.write(offset, value, size);
    }
  } catch (const BusError&) {
    return false;
  }
  return true;
}

void Bus::fault(std::uint32_t address, bool is_write, const char* why) { throw BusError{address, is_write, why}; }

void Bus::finish(Region& region) {
  clock_.advance(cost_[static_cast<std::size_t>(region.port)]);
  if (cpu_ != nullptr) cpu_->after_access();
}

std::uint32_t Bus::read(std::uint32_t address, unsigned size) {
  try {
    return polled_read(address, size);
  } catch (const BusError& error) {
    throw SimulationStop{1, error.message()};
  }
}

void Bus::write(std::uint32_t address, std::uint32_t value, unsigned size) {
  try {
    core_write(address, value, size);
  } catch (const BusError& error) {
    throw SimulationStop{1, error.message()};
  }
}

std::uint32_t Bus::polled_read(std::uint32_t address, unsigned size) {
  const bool repeated = address == last_address_ && size == last_size_;
  repeated_reads_ = repeated ? repeated_reads_ + 1 : 0;
  if (repeated && repeated_reads_ >= kReadsBeforePolling && last_stable_until_ > clock_.now()) {
    // The firmware polls a value that cannot change before then: go there at once.
    const Ticks next_event = clock_.next_event_time();
    const Ticks target = last_stable_until_ < next_event ? last_stable_until_ : next_event;
    if (target != kNever) {
      ++skipped_polls_;
      clock_.advance_to(target);
      if (cpu_ != nullptr) cpu_->after_access();
    }
  }
  const ReadResult result = core_read(address, size);
  last_address_ = address;
  last_size_ = size;
  last_stable_until_ = result.stable_until;
  return result.value;
}

ReadResult Bus::core_read(std::uint32_t address, unsigned size) {
  if ((address & 0xFE00'0000u) == kBitbandBase) return bitband_read(address);
  Decoded decoded = decode(address, false);
  const ReadResult result = decoded.region->device->read(decoded.offset, size);
  ++decoded.region->reads;
  finish(*decoded.region);
  return result;
}

void Bus::core_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  last_size_ = 0;
  if ((address & 0xFE00'0000u) == kBitbandBase) {
    bitband_write(address, value);
    return;
  }
  Decoded decoded = decode(address, true);
  decoded.region->device->write(decoded.offset, value, size);
  ++decoded.region->writes;
  finish(*decoded.region);
}

void Bus::write_address(std::uint32_t address, std::uintptr_t pointer) {
  last_size_ = 0;
  try {
    Decoded decoded = decode(address, true);
    decoded.region->device->write_address(decoded.offset, pointer);
    ++decoded.region->writes;
    finish(*decoded.region);
  } catch (const BusError& error) {
    throw SimulationStop{1, error.message()};
  }
}

std::uintptr_t Bus::read_address(std::uint32_t address) {
  last_size_ = 0;
  try {
    Decoded decoded = decode(address, false);
    const std::uintptr_t pointer = decoded.region->device->read_address(decoded.offset);
    ++decoded.region->reads;
    finish(*decoded.region);
    return pointer;
  } catch (const BusError& error) {
    throw SimulationStop{1, error.message()};
  }
}

// Bit-band alias: word n of the alias is bit (n mod 32) of the word at
// 0x4000_0000 + 4 * (n / 32). A read returns 0 or 1; a write is one atomic
// read-modify-write of the whole target word, as the core performs it.
ReadResult Bus::bitband_read(std::uint32_t address) {
  unsigned bit = 0;
  const std::uint32_t target = bitband_target(address, bit);
  Decoded decoded = decode(target, false);
  const ReadResult result = decoded.region->device->read(decoded.offset, 4);
  ++decoded.region->reads;
  ++bitband_accesses_;
  finish(*decoded.region);
  return {(result.value >> bit) & 1u, result.stable_until};
}

void Bus::bitband_write(std::uint32_t address, std::uint32_t value) {
  unsigned bit = 0;
  const std::uint32_t target = bitband_target(address, bit);
  Decoded decoded = decode(target, true);
  BusDevice& device = *decoded.region->device;
  std::uint32_t word = device.read(decoded.offset, 4).value;
  word = (value & 1u) ? (word | (1u << bit)) : (word & ~(1u << bit));
  device.write(decoded.offset, word, 4);
  ++decoded.region->writes;
  ++bitband_accesses_;
  // The locked read and write both cross the bus.
  clock_.advance(cost_[static_cast<std::size_t>(decoded.region->port)]);
  finish(*decoded.region);
}

std::vector<BusRegionStats> Bus::region_stats() const {
  std::vector<BusRegionStats> stats;
  for (const Region& region : regions_) {
    stats.push_back(BusRegionStats{std::string(region.device->name()), region.reads, region.writes});
  }
  return stats;
}

}  // namespace qor::sim
