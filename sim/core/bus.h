#pragma once
// The MCU's bus as the firmware sees it: address decoding to the models,
// the cost of every access, the bit-band alias, and the skip of repeated polls.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"

namespace qor::sim {

// What a read returns, and until when the model knows the value cannot change.
// stable_until == 0: it may change at any time (no skip). A finite time: the value
// holds until then. kNever: it changes only through a clock event or another access.
// When the firmware polls (reads the same register again and again with nothing in
// between), the bus moves the clock straight to the earlier of that time and the
// next clock event: busy waits then cost host time in proportion to how often the
// value changes, and no result changes.
struct ReadResult {
  std::uint32_t value = 0;
  Ticks stable_until = 0;
};

// A counter that keeps counting: from the stable_until of a read on, its value
// moves by `step` every `period` ticks (the first move at stable_until), until
// `until` or the next clock event, whichever comes first. It lets the core
// skip a delay loop that polls the counter in one go.
struct Ramp {
  std::int32_t step = 0;
  Ticks period = 0;
  Ticks until = kNever;
};

class RegisterBank;

// One memory-mapped model. Offsets are relative to the start of its window.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual std::string_view name() const = 0;
  virtual ReadResult read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // What a read would return now, without its side effects and without time:
  // a FIFO or data register gives its head without popping it, a clear-on-read
  // flag stays set. For a debugger. Throws BusError where a read is refused.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned size) const = 0;
  // Registers that take a memory address for a bus master (a DMA channel's CMAR)
  // receive it whole, so a 64-bit host pointer arrives intact.
  virtual void write_address(std::uint32_t offset, std::uintptr_t address) {
    write(offset, static_cast<std::uint32_t>(address), 4);
  }
  virtual std::uintptr_t read_address(std::uint32_t offset) { return read(offset, 4).value; }
  // A bit-band write: the locked read-modify-write of one bit of the word at
  // `offset`. Models with a shorter way to the same result override it.
  virtual void write_bit(std::uint32_t offset, unsigned bit, bool value) {
    const std::uint32_t word = read(offset, 4).value;
    write(offset, value ? (word | (1u << bit)) : (word & ~(1u << bit)), 4);
  }
  // Whether the register at `offset` is a counter that runs on as a Ramp
  // describes, from the read just made; most registers are not.
  virtual bool ramp(std::uint32_t offset, unsigned size, Ramp& ramp) const {
    (void)offset;
    (void)size;
    (void)ramp;
    return false;
  }
  // The model's register table, where it keeps one: the board has the guest's
  // accesses to the table's reserved space reported.
  virtual RegisterBank* registers() { return nullptr; }
};

// Which bus a window hangs on decides what an access costs.
enum class BusPort : std::uint8_t {
  kAhb,   // RCC, FLASH interface, DMA, SDIO
  kApb1,  // TIM2, TIM3
  kApb2,  // GPIO, AFIO, EXTI, USART1
  kPpb,   // NVIC, SCB
  kOwn,   // the device accounts for its own time (the FSMC's external cycles)
};
inline constexpr std::size_t kBusPortCount = 5;

class NativeCpu;

// How the bus reaches one model: its read and write as plain function
// pointers. For a model of a known type they call that type's own functions
// directly, which the compiler inlines into them: one indirect call per access.
struct BusHandlers {
  using Read = ReadResult (*)(BusDevice& device, std::uint32_t offset, unsigned size);
  using Write = void (*)(BusDevice& device, std::uint32_t offset, std::uint32_t value, unsigned size);
  using WriteBit = void (*)(BusDevice& device, std::uint32_t offset, unsigned bit, bool value);
  Read read = nullptr;
  Write write = nullptr;
  WriteBit write_bit = nullptr;  // a bit-band write

  // Through the virtual functions, for a model whose type is not known here.
  static BusHandlers virtual_calls() {
    return {[](BusDevice& device, std::uint32_t offset, unsigned size) { return device.read(offset, size); },
            [](BusDevice& device, std::uint32_t offset, std::uint32_t value, unsigned size) {
              device.write(offset, value, size);
            },
            [](BusDevice& device, std::uint32_t offset, unsigned bit, bool value) {
              device.write_bit(offset, bit, value);
            }};
  }
  // Straight to Device::read and Device::write; only for an object whose
  // dynamic type is Device itself.
  template <typename Device>
  static BusHandlers direct() {
    return {[](BusDevice& device, std::uint32_t offset, unsigned size) {
              return static_cast<Device&>(device).Device::read(offset, size);
            },
            [](BusDevice& device, std::uint32_t offset, std::uint32_t value, unsigned size) {
              static_cast<Device&>(device).Device::write(offset, value, size);
            },
            [](BusDevice& device, std::uint32_t offset, unsigned bit, bool value) {
              static_cast<Device&>(device).Device::write_bit(offset, bit, value);
            }};
  }
};

// One window of the bus: its model, the handlers that reach it, and what one
// access costs, derived once per clock change rather than on every access.
struct BusRegion {
  BusDevice* device = nullptr;
  BusHandlers handlers;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  BusPort port = BusPort::kAhb;
  Ticks cost = 0;  // of one access, in ticks; 0 for a window that charges its own time
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

struct BusRegionStats {
  std::string name;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

class Bus {
 public:
  Bus(VirtualClock& clock, const ClockTree& clocks);

  // Maps `size` bytes at `base` to `device`. Peripheral windows are 1 KB
  // aligned inside 0x4000_0000..0x4002_3FFF, the core's private peripherals 256
  // bytes aligned inside 0xE000_0000..0xE00F_FFFF; any other window is the only
  // one in its 256 MB.
  void map(std::uint32_t base, std::uint32_t size, BusDevice& device, BusPort port,
           BusHandlers handlers = BusHandlers::virtual_calls());
  // Writes into the window at `base` (already mapped, port kOwn) go straight to
  // `write(context, offset, value, size)`: the FSMC's pixel streams, without
  // the decode and the virtual call.
  using FastWrite = void (*)(void* context, std::uint32_t offset, std::uint32_t value, unsigned size);
  void set_fast_write(std::uint32_t base, FastWrite write, void* context);
  // The CPU takes pending interrupts after every access.
  void set_cpu(NativeCpu* cpu) { cpu_ = cpu; }

  // The firmware's accesses as host code: repeated polls skipped, a refused
  // access a SimulationStop.
  std::uint32_t read(std::uint32_t address, unsigned size);
  void write(std::uint32_t address, std::uint32_t value, unsigned size);
  // The Cortex-M3 core's accesses: no poll skip (the core skips idle loops in
  // whole passes itself), a refused access a BusError.
  ReadResult core_read(std::uint32_t address, unsigned size);
  void core_write(std::uint32_t address, std::uint32_t value, unsigned size);
  // The ramp of the register at `address` (see Ramp); false for most.
  bool ramp(std::uint32_t address, unsigned size, Ramp& ramp);
  void write_address(std::uint32_t address, std::uintptr_t pointer);
  std::uintptr_t read_address(std::uint32_t address);

  // A debugger's accesses: no time passes, no statistics count them, and a
  // read has no side effects (the models' peek). A write is an ordinary write
  // to the model, charged nothing, so that no clock event runs while the core
  // is halted. False where nothing is mapped or the model refuses the access.
  bool peek(std::uint32_t address, unsigned size, std::uint32_t& value) const;
  bool debug_write(std::uint32_t address, std::uint32_t value, unsigned size);

  // Re-derives the per-port access costs; the board calls it on clock changes.
  void update_costs();
  Ticks cost(BusPort port) const { return cost_[static_cast<std::size_t>(port)]; }

  // The region table, for a CPU's own slow path: the window holding
  // `address` (nullptr where nothing is mapped; the bit-band alias is not a
  // window), and one access to it as core_read/core_write make it: the
  // handler, the count, the window's cost, the CPU's look at interrupts.
  BusRegion* region_at(std::uint32_t address) const {
    BusRegion* region;
    switch (address >> 28) {
      case kPeriphBase >> 28:
        region = address - kPeriphBase < kPeriphSlots * kPeriphSlot
                     ? periph_slots_[(address - kPeriphBase) / kPeriphSlot]
                     : nullptr;
        break;
      case kPpbBase >> 28:
        region = address - kPpbBase < kPpbSlots * kPpbSlot ? ppb_slots_[(address - kPpbBase) / kPpbSlot] : nullptr;
        break;
      default:
        region = windows_[address >> 28];
        break;
    }
    return region != nullptr && address - region->base < region->size ? region : nullptr;
  }
  ReadResult read_region(BusRegion& region, std::uint32_t address, unsigned size) {
    const ReadResult result = region.handlers.read(*region.device, address - region.base, size);
    ++region.reads;
    finish(region);
    return result;
  }
  void write_region(BusRegion& region, std::uint32_t address, std::uint32_t value, unsigned size) {
    region.handlers.write(*region.device, address - region.base, value, size);
    ++region.writes;
    finish(region);
  }

  // Time passed through CPU work (a NOP, an idle loop) or an interrupt
  // handler ran: the next read is no repeated poll.
  void forget_last_access() { last_size_ = 0; }

  std::uint64_t skipped_polls() const { return skipped_polls_; }
  std::uint64_t bitband_accesses() const { return bitband_accesses_; }
  std::vector<BusRegionStats> region_stats() const;

  // The bus the firmware's register proxies reach. One board is active at a time.
  static Bus* active() { return active_; }
  static void set_active(Bus* bus) { active_ = bus; }

 private:
  using Region = BusRegion;
  struct Decoded {
    Region* region;
    std::uint32_t offset;
  };

  Decoded decode(std::uint32_t address, bool is_write) {
    Region* region = region_at(address);
    if (region != nullptr) [[likely]]
      return {region, address - region->base};
    fault(address, is_write, "no device at this address");
  }
  // The word a bit-band alias address stands for, and the bit in it.
  static std::uint32_t bitband_target(std::uint32_t address, unsigned& bit);
  [[noreturn]] void fault(std::uint32_t address, bool is_write, const char* why);
  void finish(const Region& region) {
    clock_.advance(region.cost);
    if (cpu_ != nullptr) after_access();
  }
  // The CPU's look at pending interrupts after an access.
  void after_access();
  // Bus::read beyond its polled counters, kept out of line so that they stay short.
  [[gnu::noinline]] std::uint32_t read_slow(std::uint32_t address, unsigned size);
  std::uint32_t polled_read(std::uint32_t address, unsigned size);
  ReadResult bitband_read(std::uint32_t address);
  void bitband_write(std::uint32_t address, std::uint32_t value);

  static constexpr std::uint32_t kPeriphBase = 0x4000'0000;
  static constexpr std::uint32_t kPeriphSlot = 0x400;
  static constexpr std::uint32_t kPeriphSlots = 0x24000 / kPeriphSlot;
  static constexpr std::uint32_t kPpbBase = 0xE000'0000;
  static constexpr std::uint32_t kPpbSlot = 0x100;
  static constexpr std::uint32_t kPpbSlots = 0x10'0000 / kPpbSlot;
  static constexpr std::uint32_t kBitbandBase = 0x4200'0000;
  static constexpr std::uint32_t kBitbandEnd = 0x4400'0000;

  VirtualClock& clock_;
  const ClockTree& clocks_;
  NativeCpu* cpu_ = nullptr;
  std::vector<Region> regions_;  // stable: reserved up front
  std::array<Region*, kPeriphSlots> periph_slots_{};
  std::array<Region*, kPpbSlots> ppb_slots_{};
  std::array<Region*, 16> windows_{};  // by address >> 28, outside the slotted ranges
  std::array<Ticks, kBusPortCount> cost_{};
  // The fast write window (the FSMC bank).
  std::uint32_t fast_base_ = 0;
  std::uint32_t fast_size_ = 0;
  FastWrite fast_write_ = nullptr;
  void* fast_context_ = nullptr;
  Region* fast_region_ = nullptr;

  // The last access, for skipping a poll that cannot see a new value. A read is
  // a poll from the third read of the same register in a row on: firmware that
  // reads a register twice (test, then act) is not waiting for it.
  static constexpr unsigned kReadsBeforePolling = 2;
  std::uint32_t last_address_ = 0;
  unsigned last_size_ = 0;
  unsigned repeated_reads_ = 0;
  Ticks last_stable_until_ = 0;

  // The counter the firmware polls (a timer's CNT in a delay loop), followed
  // here from its Ramp while nothing else happens: each further poll is
  // answered without the model, with the value the model would give.
  struct PolledCounter {
    bool valid = false;
    std::uint64_t events = 0;  // the clock's events_run() when it was read
    Region* region = nullptr;
    Ticks cost = 0;  // of one read of it
    std::uint32_t value = 0;
    Ticks next_step = 0;  // when the value next moves
    Ticks period = 0;
    std::uint32_t step = 0;
    Ticks until = 0;
  };
  void follow_counter(std::uint32_t address, unsigned size, const ReadResult& result, std::uint64_t events_before);
  ReadResult counter_read();
  PolledCounter counter_;
  std::uint64_t skipped_polls_ = 0;
  std::uint64_t bitband_accesses_ = 0;

  static inline Bus* active_ = nullptr;
};

}  // namespace qor::sim
