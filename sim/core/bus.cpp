/*
 * Routes the simulated core's reads and writes to the devices mapped at their addresses and
 * charges virtual time for them. Firmware accesses come in through read and write, where a
 * BusError becomes a SimulationStop; peek, debug_write and ramp return false instead. Each window
 * carries a cost worked out from the clock periods, which stays as it is until update_costs runs
 * again. Repeated reads of one address are taken as polling, and the clock jumps to when the value
 * can next change. That relies on the last address and size, the repeat count and counter_, which
 * writes and other reads reset.
 */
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

// Pads to eight digits, so 0x10 becomes "0x00000010".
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
  // The slot tables hold pointers into regions_, so the vector must not reallocate once a window
  // is mapped. This reserve fixes its capacity, and map refuses a window beyond it.
  regions_.reserve(64);
  update_costs();
}

// Enters a window in one of three lookup tables by its base address. The cost comes from cost_,
// which the constructor has already filled.
void Bus::map(std::uint32_t base, std::uint32_t size, BusDevice& device, BusPort port, BusHandlers handlers) {
  if (regions_.size() == regions_.capacity()) fault(base, true, "too many bus windows");
  regions_.push_back(Region{&device, handlers, base, size, port, cost_[static_cast<std::size_t>(port)], 0, 0});
  Region* region = &regions_.back();
  // The subtraction is unsigned: a base below kPeriphBase wraps to a huge number, so one
  // comparison checks both ends of the range.
  if (base - kPeriphBase < kPeriphSlots * kPeriphSlot) {
    // The end is rounded up, so a partly covered slot is included: a window of one slot plus one
    // byte, starting on a slot boundary, takes two. A slot that is already taken passes to the
    // newer window.
    for (std::uint32_t slot = (base - kPeriphBase) / kPeriphSlot;
         slot < (base - kPeriphBase + size + kPeriphSlot - 1) / kPeriphSlot; ++slot) {
      periph_slots_[slot] = region;
    }
  } else if (base - kPpbBase < kPpbSlots * kPpbSlot) {
    for (std::uint32_t slot = (base - kPpbBase) / kPpbSlot; slot < (base - kPpbBase + size + kPpbSlot - 1) / kPpbSlot;
         ++slot) {
      ppb_slots_[slot] = region;
    }
  } else {
    // The top four address bits choose the entry, so 0x2000'0000 goes to entry 2, and each entry
    // holds one window.
    if (windows_[base >> 28] != nullptr) fault(base, true, "two windows in one 256 MB range");
    windows_[base >> 28] = region;
  }
}

// The window at `base` must be mapped first, since its region supplies the bounds and the write
// count. There is one fast window; another call replaces it.
void Bus::set_fast_write(std::uint32_t base, FastWrite write, void* context) {
  const Decoded decoded = decode(base, true);
  fast_region_ = decoded.region;
  fast_base_ = decoded.region->base;
  fast_size_ = decoded.region->size;
  fast_write_ = write;
  fast_context_ = context;
}

// Must run after a change of clock periods, as the costs are cached per port and again in each
// region. If PCLK1 runs at half of HCLK, an APB1 access costs 2 + 2 * 2 = 6 HCLK periods, against
// 2 on the AHB.
void Bus::update_costs() {
  // The followed counter holds a cost and a period taken under the old clocks.
  counter_.valid = false;
  const Ticks hclk = clocks_.hclk_period();
  cost_[static_cast<std::size_t>(BusPort::kAhb)] = kAhbHclkCycles * hclk;
  cost_[static_cast<std::size_t>(BusPort::kApb1)] = kBridgeHclkCycles * hclk + kApbPclkCycles * clocks_.pclk1_period();
  cost_[static_cast<std::size_t>(BusPort::kApb2)] = kBridgeHclkCycles * hclk + kApbPclkCycles * clocks_.pclk2_period();
  cost_[static_cast<std::size_t>(BusPort::kPpb)] = kPpbHclkCycles * hclk;
  cost_[static_cast<std::size_t>(BusPort::kOwn)] = 0;
  for (Region& region : regions_) region.cost = cost_[static_cast<std::size_t>(region.port)];
}

// Alias offset 0x84 is alias word 33: bit 0x84 >> 2 = 33, masked to 1, of the word at offset (0x84
// >> 5) & ~3 = 4.
std::uint32_t Bus::bitband_target(std::uint32_t address, unsigned& bit) {
  const std::uint32_t alias_offset = address - kBitbandBase;
  bit = (alias_offset >> 2) & 31u;
  return kPeriphBase + ((alias_offset >> 5) & ~3u);
}

// Charges no bus time and leaves the access counts and polling state alone. On failure `value`
// keeps what it held.
bool Bus::peek(std::uint32_t address, unsigned size, std::uint32_t& value) const {
  unsigned bit = 0;
  // The mask selects the 32 MB alias range.
  const bool bitband = (address & 0xFE00'0000u) == kBitbandBase;
  const std::uint32_t target = bitband ? bitband_target(address, bit) : address;
  const Region* region = region_at(target);
  if (region == nullptr) return false;
  try {
    // A bit-band look needs the whole word, whatever size was asked for.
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
      // Only the lowest bit of `value` counts, and the other bits go back as peeked.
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

// cpu_ must be set; bitband_write tests for that before it calls.
void Bus::after_access() { cpu_->after_access(); }

// Shortcut for a counter already being followed. With the next step at 100, a period of 10, a cost
// of 2, a step of 1 and a value of 5, a poll at time 93 returns 6 at time 102 and expects the next
// step at 110. It is taken only if that step comes before the ramp ends and the read finishes
// before the next event; otherwise read_slow does the work.
std::uint32_t Bus::read(std::uint32_t address, unsigned size) {
  if (address == last_address_ && size == last_size_ && counter_.valid) [[likely]] {
    // A polled counter whose next step comes before anything else happens:
    // the poll skip goes there and the read sees it, as polled_read would.
    const Ticks step_at = counter_.next_step;
    const Ticks done = step_at + counter_.cost;
    if (repeated_reads_ + 1 >= kReadsBeforePolling && step_at > clock_.now() && step_at < counter_.until &&
        done < clock_.next_event_time() && counter_.events == clock_.events_run()) {
      ++repeated_reads_;
      ++skipped_polls_;
      // Counted here because the device is not asked, so the statistics match those of a real
      // read.
      ++counter_.region->reads;
      counter_.value += counter_.step;
      counter_.next_step += counter_.period;
      last_stable_until_ = counter_.next_step;
      clock_.move_to(done);
      // Nothing became pending on the way: one look for the interrupts serves both accesses.
      if (cpu_ != nullptr) cpu_->after_access();
      return counter_.value;
    }
  }
  return read_slow(address, size);
}

// A bad firmware access ends the run with a message. core_read itself lets the BusError through.
std::uint32_t Bus::read_slow(std::uint32_t address, unsigned size) {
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

// Any change of address or size restarts the count. Once enough repeats have been seen, the clock
// jumps first and the read then takes place at the new time.
std::uint32_t Bus::polled_read(std::uint32_t address, unsigned size) {
  const bool repeated = address == last_address_ && size == last_size_;
  repeated_reads_ = repeated ? repeated_reads_ + 1 : 0;
  if (repeated && repeated_reads_ >= kReadsBeforePolling && last_stable_until_ > clock_.now()) {
    // The firmware polls a value that cannot change before then: go there at once.
    const Ticks next_event = clock_.next_event_time();
    // The earlier of the two, since an event may change the value: stable until 500 with an event
    // at 300 goes to 300.
    const Ticks target = last_stable_until_ < next_event ? last_stable_until_ : next_event;
    // With no event due and a value that never changes there is no time to jump to, so the read
    // just goes ahead and charges its usual cost.
    if (target != kNever) {
      ++skipped_polls_;
      clock_.advance_to(target);
      if (cpu_ != nullptr) cpu_->after_access();
    }
  }
  // Set before the access: an interrupt handler taken at its end forgets it.
  last_address_ = address;
  last_size_ = size;
  ReadResult result;
  // A read that is not a repeat clears counter_ below, so a valid one here belongs to this address
  // and size. Events run since it was set up may have altered the counter, and past `until` the
  // ramp no longer holds.
  if (repeated && counter_.valid && counter_.events == clock_.events_run() && clock_.now() < counter_.until) {
    result = counter_read();
  } else {
    counter_.valid = false;
    const std::uint64_t events_before = clock_.events_run();
    result = core_read(address, size);
    if (repeated) follow_counter(address, size, result, events_before);
  }
  last_stable_until_ = result.stable_until;
  return result.value;
}

void Bus::follow_counter(std::uint32_t address, unsigned size, const ReadResult& result, std::uint64_t events_before) {
  // Only a read with nothing after it: events during its bus cycles end the ramp.
  if (clock_.events_run() != events_before || result.stable_until == 0 || result.stable_until == kNever) return;
  // A single bit of a counter does not move by a fixed step, so alias reads are not followed.
  if ((address & 0xFE00'0000u) == kBitbandBase) return;
  Ramp ramp;
  const Decoded decoded = decode(address, false);
  // A zero period would divide by zero in counter_read.
  if (!decoded.region->device->ramp(decoded.offset, size, ramp) || ramp.period == 0) return;
  // The value's first change is at stable_until, and later ones come a period apart. The step is
  // kept unsigned so that counting down works by wrapping: -1 becomes 0xFFFFFFFF, and adding it to
  // 5 gives 4.
  counter_ = PolledCounter{true,         events_before,       decoded.region, decoded.region->cost,
                           result.value, result.stable_until, ramp.period,    static_cast<std::uint32_t>(ramp.step),
                           ramp.until};
}

// Works out the value without asking the device, but counts and finishes the access like a real
// one. With the next step at 100 and a period of 10, a read at 125 is 25 late: 1 + 25 / 10 = 3
// steps, and the next is due at 130.
ReadResult Bus::counter_read() {
  const Ticks now = clock_.now();
  if (now >= counter_.next_step) {
    const Ticks late = now - counter_.next_step;
    // Less than a period late is exactly one step, which spares the division.
    const Ticks steps = late < counter_.period ? 1 : 1 + late / counter_.period;
    counter_.value += counter_.step * static_cast<std::uint32_t>(steps);
    counter_.next_step += steps * counter_.period;
  }
  const ReadResult result{counter_.value, counter_.next_step};
  ++counter_.region->reads;
  finish(*counter_.region);
  return result;
}

// Plain access without the polling logic. The alias range is tested first because its addresses
// must be translated before a region is looked up.
ReadResult Bus::core_read(std::uint32_t address, unsigned size) {
  if ((address & 0xFE00'0000u) == kBitbandBase) return bitband_read(address);
  Region* region = region_at(address);
  if (region == nullptr) [[unlikely]]
    fault(address, false, "no device at this address");
  return read_region(*region, address, size);
}

bool Bus::ramp(std::uint32_t address, unsigned size, Ramp& ramp) {
  if ((address & 0xFE00'0000u) == kBitbandBase) return false;
  try {
    const Decoded decoded = decode(address, false);
    return decoded.region->device->ramp(decoded.offset, size, ramp);
  } catch (const BusError&) {
    return false;
  }
}

void Bus::core_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  // Zero matches no access size, so the next read cannot count as a repeat, even of the same
  // address: this write may have changed the value.
  last_size_ = 0;
  // Unsigned again: an address below fast_base_ wraps and fails the test.
  if (address - fast_base_ < fast_size_) [[likely]] {
    // The window charges its own time (kOwn).
    fast_write_(fast_context_, address - fast_base_, value, size);
    ++fast_region_->writes;
    if (cpu_ != nullptr) cpu_->after_access();
    return;
  }
  if ((address & 0xFE00'0000u) == kBitbandBase) {
    bitband_write(address, value);
    return;
  }
  Region* region = region_at(address);
  if (region == nullptr) [[unlikely]]
    fault(address, true, "no device at this address");
  write_region(*region, address, value, size);
}

// Carries a pointer of the host's width, which a 32-bit value could not hold on a 64-bit host. The
// write is counted and finished only after the device has taken it, so a faulting one is not
// counted.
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
  Region* region = region_at(target);
  if (region == nullptr) [[unlikely]]
    fault(target, false, "no device at this address");
  ++bitband_accesses_;
  const ReadResult result = read_region(*region, target, 4);
  // The stable time is that of the whole word. Another bit may change first, which ends a poll's
  // jump early but never too late.
  return {(result.value >> bit) & 1u, result.stable_until};
}

void Bus::bitband_write(std::uint32_t address, std::uint32_t value) {
  unsigned bit = 0;
  const std::uint32_t target = bitband_target(address, bit);
  // The alias covers only the peripheral range: its slots alone are looked at.
  Region* region =
      target - kPeriphBase < kPeriphSlots * kPeriphSlot ? periph_slots_[(target - kPeriphBase) / kPeriphSlot] : nullptr;
  // A window may end inside its last slot, so finding a region is not enough; the offset has to
  // lie within its size.
  if (region == nullptr || target - region->base >= region->size) [[unlikely]]
    fault(target, true, "no device at this address");
  // The handler gets the bit number and its new value, so the device does the read-modify-write in
  // one call. It counts as one write, though it is charged as two accesses.
  region->handlers.write_bit(*region->device, target - region->base, bit, (value & 1u) != 0);
  ++region->writes;
  ++bitband_accesses_;
  // The locked read and write both cross the bus.
  clock_.advance(2 * region->cost);
  if (cpu_ != nullptr) after_access();
}

// Lists windows in the order they were mapped. Names are copied, so the result does not depend on
// the devices afterwards.
std::vector<BusRegionStats> Bus::region_stats() const {
  std::vector<BusRegionStats> stats;
  for (const Region& region : regions_) {
    stats.push_back(BusRegionStats{std::string(region.device->name()), region.reads, region.writes});
  }
  return stats;
}

}  // namespace qor::sim
