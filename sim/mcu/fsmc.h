#pragma once
// Flexible static memory controller, bank 1 (NOR/SRAM regions 1 to 4): the
// control and timing registers, the external cycles of each access with their
// duration from BTR/BWTR, and the cycle's signals on the MCU pins. A pin
// carries its signal only in alternate-function mode with its port clocked.
// A23 holds the level of the last cycle. While something listens to them (a
// trace writer), D0..D15 take each cycle's levels (a read's as the device
// drives them), NWE falls after the address set-up and NOE at the start of a
// read, and both rise with NE4 one HCLK before the cycle ends, so that
// back-to-back cycles show separate strobes; unwatched they stay as they are,
// which keeps long pixel streams cheap. Listeners attached after the bus pins
// were configured take effect after pins_changed().

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

// An FSMC signal's pin on the LQFP144 package.
struct FsmcPin {
  char port;
  int pin;
};
inline constexpr std::array<FsmcPin, 16> kFsmcDataPins = {{{'D', 14},
                                                           {'D', 15},
                                                           {'D', 0},
                                                           {'D', 1},
                                                           {'E', 7},
                                                           {'E', 8},
                                                           {'E', 9},
                                                           {'E', 10},
                                                           {'E', 11},
                                                           {'E', 12},
                                                           {'E', 13},
                                                           {'E', 14},
                                                           {'E', 15},
                                                           {'D', 8},
                                                           {'D', 9},
                                                           {'D', 10}}};
inline constexpr FsmcPin kFsmcNoe{'D', 4};
inline constexpr FsmcPin kFsmcNwe{'D', 5};
inline constexpr FsmcPin kFsmcNe4{'G', 12};
inline constexpr FsmcPin kFsmcA23{'E', 2};

// What hangs on the external bus of region 4 (NE4). It sees each cycle as the
// pins deliver it: a write strobe with the data-line levels, or a read strobe.
class FsmcTarget {
 public:
  virtual ~FsmcTarget() = default;
  // End of a write cycle (NWE rising) with the levels of D0..D15 and A23.
  virtual void fsmc_write(std::uint16_t data, bool a23) = 0;
  // A read cycle (NOE low): returns true and sets `data` if the device drives D0..D15.
  virtual bool fsmc_read(std::uint16_t& data, bool a23) = 0;
  // What the next read cycle would see, without taking it (for a debugger).
  virtual bool fsmc_peek(std::uint16_t& data, bool a23) const = 0;
};

// One external cycle as tests record it.
struct FsmcCycle {
  Ticks time;  // start of the cycle
  bool write;
  bool a23;
  std::uint16_t data;  // as driven by the MCU (write) or read back (read)
  bool pb0;            // the display's chip select and DC, sampled during the cycle
  bool pb1;
};

class Fsmc : public BusDevice, public CounterSource {
 public:
  struct Ports {
    GpioPort& b;
    GpioPort& d;
    GpioPort& e;
    GpioPort& g;
  };

  Fsmc(VirtualClock& clock, const ClockTree& tree, ClockGate gate, Ports ports);

  // Bus face: the control registers at 0xA000_0000.
  std::string_view name() const override { return "fsmc"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // The bank-1 window at 0x6000_0000 (map with BusPort::kOwn: cycles advance the clock).
  BusDevice& bank1() { return bank1_; }
  // The same window's writes for Bus::set_fast_write (`context` is the Fsmc).
  static void bank1_write(void* context, std::uint32_t offset, std::uint32_t value, unsigned size);

  // Board face.
  void attach_region4(FsmcTarget* target) {
    target_ = target;
    stream_ready_ = false;
  }
  // GPIO configuration, port clocks or HCLK changed: re-derive which signals
  // reach the pins and what a cycle costs.
  void pins_changed() {
    pins_valid_ = false;
    timing_valid_ = false;
    stream_ready_ = false;
  }
  void clock_changed() {
    timing_valid_ = false;
    stream_ready_ = false;
  }
  // Power-on state of the registers; the cycle counters of the run are kept.
  void reset();
  // The registers, the data lines as last driven and the counters; what is
  // derived from the pins and the clocks is derived again after a restore.
  void list_state(StateList& list);

  // Test face.
  using CycleListener = std::function<void(const FsmcCycle&)>;
  void set_cycle_listener(CycleListener listener) {
    cycle_listener_ = std::move(listener);
    stream_ready_ = false;
  }
  std::uint64_t write_cycles() const { return write_cycles_; }
  std::uint64_t read_cycles() const { return read_cycles_; }
  Counters counters() const override { return {{"write_cycles", write_cycles_}, {"read_cycles", read_cycles_}}; }
  // Length in HCLK cycles of one write / read on `region` (1..4) with the current timing.
  unsigned write_cycle_hclk(int region) const;
  unsigned read_cycle_hclk(int region) const;

 private:
  class Bank1Window : public BusDevice {
   public:
    explicit Bank1Window(Fsmc& fsmc) : fsmc_(fsmc) {}
    std::string_view name() const override { return "fsmc bank 1"; }
    ReadResult read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    // The device's next read data (or the lines' levels), without a cycle.
    std::uint32_t peek(std::uint32_t offset, unsigned size) const override;

   private:
    Fsmc& fsmc_;
  };

  struct PinRef {
    GpioPort* port;
    int pin;
  };

  std::uint32_t bank_read(std::uint32_t offset, unsigned size);
  // A write into bank 1. The common one, a half-word into region 4 with its
  // strobe and A23 in place and nothing watching, skips the pin work; data
  // lines not on the bus show the levels their ports give them.
  void bank_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const Ticks end = clock_.now() + region4_write_ticks_;
    if (stream_ready_ && size == 2 && (offset >> kRegionShift) == kRegion4 &&
        ((offset >> kA23Shift) & 1u) == driven_a23_ && end < clock_.next_event_time()) [[likely]] {
      // No event falls inside the cycle: the clock just moves to its end.
      ++write_cycles_;
      clock_.move_to(end);
      target_->fsmc_write(static_cast<std::uint16_t>((value & data_carry_mask_) | undriven_levels_), driven_a23_);
      return;
    }
    bank_write_cycles(offset, value, size);
  }
  void bank_write_cycles(std::uint32_t offset, std::uint32_t value, unsigned size);
  // Whether the next half-word writes into region 4 may take the short way.
  void update_stream_ready();
  std::uint32_t bank_peek(std::uint32_t offset, unsigned size) const;
  // A read of `size` bytes at `offset` as the cycles of a region `wide` or not.
  template <typename Cycle>
  static std::uint32_t assemble_read(bool wide, std::uint32_t offset, unsigned size, Cycle cycle);
  // Checks an access and returns its region (0..3); throws a bus fault if the FSMC refuses it.
  int check_access(std::uint32_t offset, bool is_write);
  // Why the FSMC refuses an access to `region` (0..3), or empty when it takes it.
  std::string refusal(int region, bool is_write) const;
  [[noreturn]] void refuse(std::uint32_t offset, bool is_write, int region) const;
  void write_cycle(int region, bool a23, std::uint16_t value);
  std::uint16_t read_cycle(int region, bool a23);
  void refresh_pins();
  void drive_data_pins(std::uint16_t value);
  // Advances through a watched cycle of `length`: `strobe` (and NE4) low from `low_at` to `high_at`.
  void pulse_strobe(const PinRef& strobe, bool on_ne4, Ticks low_at, Ticks high_at, Ticks length);
  std::uint16_t undriven_data_levels() const;
  std::uint16_t data_line_levels() const;

  // Per region, derived from BCR/BTR/BWTR, the clock gate and HCLK.
  struct RegionState {
    bool enabled = false;
    bool writable = false;
    bool wide = false;
    Ticks write_ticks = 0;
    Ticks read_ticks = 0;
    // Within a cycle, for the pins: NWE low for DATAST HCLK up to the last HCLK; NOE up to it.
    Ticks write_strobe_low = 0;
    Ticks write_strobe_high = 0;
    Ticks read_strobe_high = 0;
  };
  void refresh_timing();
  // Cycle lengths in HCLK of region index 0..3.
  unsigned write_hclk(int region) const;
  unsigned read_hclk(int region) const;

  std::uint32_t bcr(int region) const { return regs_.at(static_cast<std::uint32_t>(region) * 8); }
  std::uint32_t btr(int region) const { return regs_.at(static_cast<std::uint32_t>(region) * 8 + 4); }
  std::uint32_t bwtr(int region) const { return regs_.at(0x104 + static_cast<std::uint32_t>(region) * 8); }

  VirtualClock& clock_;
  const ClockTree& tree_;
  ClockGate gate_;
  Ports ports_;
  RegisterBank regs_;
  Bank1Window bank1_;
  FsmcTarget* target_ = nullptr;
  CycleListener cycle_listener_;

  std::array<PinRef, 16> data_pins_{};
  PinRef noe_{}, nwe_{}, ne4_{}, a23_{};

  // Which signals reach their pins, derived from the GPIO configuration.
  static constexpr unsigned kRegionShift = 26;  // HADDR[27:26] selects the region
  static constexpr int kRegion4 = 3;
  static constexpr unsigned kA23Shift = 24;  // 16-bit memory: A23 = HADDR[24]

  bool pins_valid_ = false;
  bool timing_valid_ = false;
  bool stream_ready_ = false;
  Ticks region4_write_ticks_ = 0;
  bool clock_on_ = false;
  std::array<RegionState, 4> regions_{};

  std::uint16_t data_carry_mask_ = 0;
  bool nwe_carries_ = false, noe_carries_ = false, ne4_carries_ = false, a23_carries_ = false;
  bool data_watched_ = false;
  bool write_strobes_watched_ = false;
  bool read_strobes_watched_ = false;
  bool undriven_valid_ = false;
  std::uint16_t undriven_levels_ = 0;  // levels of the data lines the FSMC does not reach
  bool data_synced_ = false;
  std::uint16_t driven_data_ = 0;  // the levels last put on D0..D15
  bool driven_a23_ = false;

  std::uint64_t write_cycles_ = 0;
  std::uint64_t read_cycles_ = 0;
};

}  // namespace qor::sim
