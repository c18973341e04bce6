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

struct BusRegionStats {
  std::string name;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

class Bus {
 public:
  Bus(VirtualClock& clock, const ClockTree& clocks);

  // Maps `size` bytes at `base` to `device`. Peripheral windows are 1 KB aligned
  // inside 0x4000_0000..0x4002_3FFF; the others are whole windows.
  void map(std::uint32_t base, std::uint32_t size, BusDevice& device, BusPort port);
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

  // Time passed through CPU work (a NOP, an idle loop): the next read is no repeated poll.
  void forget_last_access() { last_size_ = 0; }

  std::uint64_t skipped_polls() const { return skipped_polls_; }
  std::uint64_t bitband_accesses() const { return bitband_accesses_; }
  std::vector<BusRegionStats> region_stats() const;

  // The bus the firmware's register proxies reach. One board is active at a time.
  static Bus* active() { return active_; }
  static void set_active(Bus* bus) { active_ = bus; }

 private:
  struct Region {
    BusDevice* device = nullptr;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    BusPort port = BusPort::kAhb;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
  };
  struct Decoded {
    Region* region;
    std::uint32_t offset;
  };

  Decoded decode(std::uint32_t address, bool is_write);
  // The window holding `address`, or nullptr.
  const Region* region_at(std::uint32_t address) const;
  // The word a bit-band alias address stands for, and the bit in it.
  static std::uint32_t bitband_target(std::uint32_t address, unsigned& bit);
  [[noreturn]] void fault(std::uint32_t address, bool is_write, const char* why);
  void finish(Region& region);
  std::uint32_t polled_read(std::uint32_t address, unsigned size);
  ReadResult bitband_read(std::uint32_t address);
  void bitband_write(std::uint32_t address, std::uint32_t value);

  static constexpr std::uint32_t kPeriphBase = 0x4000'0000;
  static constexpr std::uint32_t kPeriphSlots = 0x24000 / 0x400;
  static constexpr std::uint32_t kBitbandBase = 0x4200'0000;
  static constexpr std::uint32_t kBitbandEnd = 0x4400'0000;

  VirtualClock& clock_;
  const ClockTree& clocks_;
  NativeCpu* cpu_ = nullptr;
  std::vector<Region> regions_;  // stable: reserved up front
  std::array<Region*, kPeriphSlots> periph_slots_{};
  Region* last_window_ = nullptr;  // the last window outside the peripheral slots
  std::array<Ticks, kBusPortCount> cost_{};

  // The last access, for skipping a poll that cannot see a new value. A read is
  // a poll from the third read of the same register in a row on: firmware that
  // reads a register twice (test, then act) is not waiting for it.
  static constexpr unsigned kReadsBeforePolling = 2;
  std::uint32_t last_address_ = 0;
  unsigned last_size_ = 0;
  unsigned repeated_reads_ = 0;
  Ticks last_stable_until_ = 0;
  std::uint64_t skipped_polls_ = 0;
  std::uint64_t bitband_accesses_ = 0;

  static inline Bus* active_ = nullptr;
};

}  // namespace qor::sim
