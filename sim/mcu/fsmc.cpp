/*
 * Turns accesses to FSMC bank 1 into bus cycles that take virtual time, show on the GPIO pins and
 * reach the device attached to region 4. An access passes check_access, is split into byte or
 * half-word cycles by the region's bus width, and runs through write_cycle or read_cycle. Timing,
 * pin functions and undriven line levels are cached behind timing_valid_, pins_valid_ and
 * undriven_valid_. Whatever changes their sources has to clear the matching flag, and
 * stream_ready_ with it, or later cycles run on old facts.
 */
#include "sim/mcu/fsmc.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/core/stop.h"

namespace qor::sim {
namespace {

// Bank offsets are relative to this; it is added back so that a BusError carries the full address.
constexpr std::uint32_t kBank1Base = 0x6000'0000;

// FSMC_BCRx bits.
constexpr Field kMbken{"MBKEN", 0}, kMuxen{"MUXEN", 1}, kMwid{"MWID", 4, 2}, kWren{"WREN", 12}, kExtmod{"EXTMOD", 14};
constexpr std::uint32_t kBcrWritable = 0x000F'FF7F;  // bit 7 is reserved and reads 1

// FSMC_BTRx / BWTRx fields.
constexpr Field kAddset{"ADDSET", 0, 4}, kAddhld{"ADDHLD", 4, 4}, kDatast{"DATAST", 8, 8}, kAccmod{"ACCMOD", 28, 2};
constexpr unsigned kModeD = 3;
constexpr std::uint32_t kTimingWritable = 0x3FFF'FFFF;
constexpr std::uint32_t kTimingReset = 0x0FFF'FFFF;

}  // namespace

Fsmc::Fsmc(VirtualClock& clock, const ClockTree& tree, ClockGate gate, Ports ports)
    : clock_(clock),
      tree_(tree),
      gate_(gate),
      ports_(ports),
      regs_(this, kNever,
            {
                {0x00, "BCR1", 0x0000'30DB, kBcrWritable},
                {0x04, "BTR1", kTimingReset, kTimingWritable},
                {0x08, "BCR2", 0x0000'30D2, kBcrWritable},
                {0x0C, "BTR2", kTimingReset, kTimingWritable},
                {0x10, "BCR3", 0x0000'30D2, kBcrWritable},
                {0x14, "BTR3", kTimingReset, kTimingWritable},
                {0x18, "BCR4", 0x0000'30D2, kBcrWritable},
                {0x1C, "BTR4", kTimingReset, kTimingWritable},
                {0x104, "BWTR1", kTimingReset, kTimingWritable},
                {0x10C, "BWTR2", kTimingReset, kTimingWritable},
                {0x114, "BWTR3", kTimingReset, kTimingWritable},
                {0x11C, "BWTR4", kTimingReset, kTimingWritable},
            }),
      bank1_(*this) {
  // Letters other than B, D and E resolve to port G.
  auto port = [this](char letter) -> GpioPort& {
    switch (letter) {
      case 'B':
        return ports_.b;
      case 'D':
        return ports_.d;
      case 'E':
        return ports_.e;
      default:
        return ports_.g;
    }
  };
  for (std::size_t i = 0; i < data_pins_.size(); ++i) {
    data_pins_[i] = {&port(kFsmcDataPins[i].port), kFsmcDataPins[i].pin};
  }
  noe_ = {&port(kFsmcNoe.port), kFsmcNoe.pin};
  nwe_ = {&port(kFsmcNwe.port), kFsmcNwe.pin};
  ne4_ = {&port(kFsmcNe4.port), kFsmcNe4.pin};
  a23_ = {&port(kFsmcA23.port), kFsmcA23.pin};
  // Data lines the FSMC does not drive keep the levels their ports give them.
  for (GpioPort* data_port : {&ports_.d, &ports_.e}) {
    // A change on any pin of these ports drops the cached levels, data line or not. Only levels
    // are stale then, so the pin functions in pins_valid_ stay.
    data_port->on_any_change([this](int, bool) {
      undriven_valid_ = false;
      stream_ready_ = false;
    });
  }
}

// With pins_valid_ cleared, the next cycle runs refresh_pins, which also makes the next drive of
// the data lines write all 16. The cycle counters keep running.
void Fsmc::reset() {
  regs_.reset();
  timing_valid_ = false;
  pins_valid_ = false;
  stream_ready_ = false;
}

ReadResult Fsmc::read(std::uint32_t offset, unsigned size) { return {Fsmc::peek(offset, size), kNever}; }

std::uint32_t Fsmc::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

void Fsmc::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  // A write with the clock off is lost, so the cached timing stays valid.
  if (!gate_.on()) return;
  regs_.write(offset, value);
  // Any write, even to reserved space, makes the bank re-derive its timing.
  timing_valid_ = false;
  stream_ready_ = false;
}

// Takes region numbers from 1 to 4, while the rest of the class counts from 0. The result comes
// straight from the registers and does not depend on the cached timing.
unsigned Fsmc::write_cycle_hclk(int region) const {
  if (region < 1 || region > 4) throw std::out_of_range("FSMC bank 1 has regions 1 to 4");
  return write_hclk(region - 1);
}

unsigned Fsmc::read_cycle_hclk(int region) const {
  if (region < 1 || region > 4) throw std::out_of_range("FSMC bank 1 has regions 1 to 4");
  return read_hclk(region - 1);
}

// Derives every region's permissions and strobe times in ticks. The clock gate and the HCLK period
// are captured here too, so a change of either has to clear timing_valid_ just as a register write
// does.
void Fsmc::refresh_timing() {
  clock_on_ = gate_.on();
  for (int region = 0; region < 4; ++region) {
    RegionState& state = regions_[static_cast<std::size_t>(region)];
    state.enabled = kMbken.in(bcr(region));
    state.writable = kWren.in(bcr(region));
    state.wide = kMwid.in(bcr(region));
    const Ticks hclk = tree_.hclk_period();
    state.write_ticks = Ticks{write_hclk(region)} * hclk;
    state.read_ticks = Ticks{read_hclk(region)} * hclk;
    // DATAST 0 is reserved; the strobe still shows for one HCLK.
    const std::uint32_t write_timing = kExtmod.in(bcr(region)) ? bwtr(region) : btr(region);
    const Ticks data_phase = Ticks{std::max(kDatast.get(write_timing), 1u)} * hclk;
    // The strobe rises one HCLK before the cycle ends. With ADDSET 1 and DATAST 2 and no hold
    // phase, a write takes 1 + 2 + 2 = 5 HCLK; the strobe falls at 2 and rises at 4.
    state.write_strobe_high = state.write_ticks - hclk;
    state.write_strobe_low = state.write_strobe_high - std::min(data_phase, state.write_strobe_high);
    // There is no low time to store for reads, because read_cycle lowers the strobe at the start
    // of the cycle.
    state.read_strobe_high = state.read_ticks - hclk;
  }
  timing_valid_ = true;
}

// Length of one write cycle. BWTR applies only with EXTMOD set, otherwise BTR serves both
// directions. Region 1 at its reset values has ADDSET 15 and DATAST 255, so 15 + 255 + 2 = 272;
// MUXEN is set there, which adds ADDHLD + 1 = 16 and gives 288.
unsigned Fsmc::write_hclk(int region) const {
  const std::uint32_t control = bcr(region);
  const std::uint32_t timing = kExtmod.in(control) ? bwtr(region) : btr(region);
  unsigned cycles = kAddset.get(timing) + kDatast.get(timing) + 2;
  if ((kExtmod.in(control) && kAccmod.get(timing) == kModeD) || kMuxen.in(control)) cycles += kAddhld.get(timing) + 1;
  return cycles;
}

unsigned Fsmc::read_hclk(int region) const {
  const std::uint32_t control = bcr(region);
  // Reads use BTR even with EXTMOD set, and have 4 fixed cycles where writes have 2: region 1 at
  // reset takes 290 HCLK.
  const std::uint32_t timing = btr(region);
  unsigned cycles = kAddset.get(timing) + kDatast.get(timing) + 4;
  if ((kExtmod.in(control) && kAccmod.get(timing) == kModeD) || kMuxen.in(control)) cycles += kAddhld.get(timing) + 1;
  return cycles;
}

// Returns the region as 0 to 3, or throws BusError before any cycle has run. Reads need only the
// clock and MBKEN; writes need WREN as well.
int Fsmc::check_access(std::uint32_t offset, bool is_write) {
  if (!timing_valid_) [[unlikely]]
    refresh_timing();
  const int region = static_cast<int>((offset >> kRegionShift) & 3u);
  const RegionState& state = regions_[static_cast<std::size_t>(region)];
  if (clock_on_ && state.enabled && (state.writable || !is_write)) [[likely]]
    return region;
  // refuse() always throws, so no return follows it.
  refuse(offset, is_write, region);
}

// Gives the first obstacle in the order clock, region, write permission, or an empty string when
// the access is allowed. It looks at the registers and the gate directly, so bank_peek can use it
// without refreshing the cached timing.
std::string Fsmc::refusal(int region, bool is_write) const {
  const std::string n = std::to_string(region + 1);
  if (!gate_.on()) return "the FSMC clock is off (RCC_AHBENR.FSMCEN = 0)";
  if (!kMbken.in(bcr(region))) return "FSMC bank 1 region " + n + " is disabled (BCR" + n + ".MBKEN = 0)";
  if (is_write && !kWren.in(bcr(region))) {
    return "writes to FSMC bank 1 region " + n + " are disabled (BCR" + n + ".WREN = 0)";
  }
  return {};
}

void Fsmc::refuse(std::uint32_t offset, bool is_write, int region) const {
  throw BusError{kBank1Base + offset, is_write, refusal(region, is_write)};
}

// Works out whether a region 4 write has nothing to do beyond taking its time and handing the
// value to the device. That needs a 16-bit region open for writing, a device, no cycle listener,
// nobody watching the data lines or write strobes, and NWE and A23 under FSMC control. The
// undriven levels are filled in first, so they are at hand whenever the flag is set.
void Fsmc::update_stream_ready() {
  const RegionState& state = regions_[kRegion4];
  if (!undriven_valid_) {
    undriven_levels_ = undriven_data_levels();
    undriven_valid_ = true;
  }
  stream_ready_ = pins_valid_ && timing_valid_ && clock_on_ && state.enabled && state.writable && state.wide &&
                  target_ != nullptr && !cycle_listener_ && !data_watched_ && !write_strobes_watched_ && nwe_carries_ &&
                  a23_carries_;
  region4_write_ticks_ = state.write_ticks;
}

void Fsmc::bank_write_cycles(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const int region = check_access(offset, true);
  const bool wide = regions_[static_cast<std::size_t>(region)].wide;
  if (!wide) {
    // 8-bit memory: one cycle per byte, A[n] = HADDR[n].
    for (unsigned i = 0; i < size; ++i) {
      // On an 8-bit bus the word 0x11223344 goes out as 0x44, 0x33, 0x22, 0x11. A23 is worked out
      // per byte, as an access may cross the point where it flips.
      write_cycle(region, ((offset + i) >> 23) & 1u, static_cast<std::uint16_t>((value >> (8 * i)) & 0xFFu));
    }
    return;
  }
  // 16-bit memory: A[n] = HADDR[n + 1]; a word is two half-word cycles, low half first;
  // a byte is one cycle with only its lane.
  if (size == 1) {
    // At an odd address the byte 0x5A goes out as 0x5A00; the other lane carries 0.
    const std::uint16_t lane =
        (offset & 1u) ? static_cast<std::uint16_t>((value & 0xFFu) << 8) : static_cast<std::uint16_t>(value & 0xFFu);
    write_cycle(region, (offset >> 24) & 1u, lane);
    return;
  }
  const unsigned halves = size == 4 ? 2 : 1;
  for (unsigned i = 0; i < halves; ++i) {
    // The word 0x11223344 goes out as 0x3344, then 0x1122. A23 is bit 24 of the byte offset here,
    // so offset 0x0D00'0000 has it set and 0x0C00'0000 does not.
    write_cycle(region, ((offset + 2 * i) >> 24) & 1u, static_cast<std::uint16_t>(value >> (16 * i)));
  }
  // Placed after the cycles because the flag needs valid pins and timing, which they have just
  // derived if necessary.
  update_stream_ready();
}

// Builds the value from as many calls of cycle(a23) as the bus width asks for, mirroring the split
// in bank_write_cycles. bank_read passes real cycles and bank_peek passes looks without side
// effects, so both place bytes alike.
template <typename Cycle>
std::uint32_t Fsmc::assemble_read(bool wide, std::uint32_t offset, unsigned size, Cycle cycle) {
  std::uint32_t value = 0;
  if (!wide) {
    for (unsigned i = 0; i < size; ++i) value |= (cycle(((offset + i) >> 23) & 1u) & 0xFFu) << (8 * i);
    return value;
  }
  if (size == 1) {
    // A byte read still fetches the whole half-word; the address bit 0 then picks the lane.
    const std::uint16_t half = cycle((offset >> 24) & 1u);
    return (offset & 1u) ? (half >> 8) & 0xFFu : half & 0xFFu;
  }
  const unsigned halves = size == 4 ? 2 : 1;
  // The half-word is widened first: promoted to int, an upper half of 0x8000 or more would be
  // shifted into the sign bit.
  for (unsigned i = 0; i < halves; ++i) value |= std::uint32_t{cycle(((offset + 2 * i) >> 24) & 1u)} << (16 * i);
  return value;
}

std::uint32_t Fsmc::bank_read(std::uint32_t offset, unsigned size) {
  const int region = check_access(offset, false);
  return assemble_read(regions_[static_cast<std::size_t>(region)].wide, offset, size,
                       [this, region](bool a23) { return read_cycle(region, a23); });
}

// A look that takes no time, counts no cycle and moves no pin. It asks the ports directly instead
// of using the cached pin facts, since refreshing those would change the object. Like a real read,
// it throws BusError for a closed region.
std::uint32_t Fsmc::bank_peek(std::uint32_t offset, unsigned size) const {
  const int region = static_cast<int>((offset >> kRegionShift) & 3u);
  if (const std::string why = refusal(region, false); !why.empty()) throw BusError{kBank1Base + offset, false, why};
  const bool noe_carries = noe_.port->carries_alternate(noe_.pin);
  const bool a23_carries = a23_.port->carries_alternate(a23_.pin);
  return assemble_read(kMwid.in(bcr(region)), offset, size, [&](bool a23) {
    std::uint16_t driven = 0;
    // If the device is not selected, sees no read strobe or does not answer, the result is the
    // level of the data pins, as in read_cycle.
    if (region == kRegion4 && target_ != nullptr && noe_carries &&
        target_->fsmc_peek(driven, a23_carries ? a23 : a23_.port->level(a23_.pin))) {
      return driven;
    }
    return data_line_levels();
  });
}

ReadResult Fsmc::Bank1Window::read(std::uint32_t offset, unsigned size) { return {fsmc_.bank_read(offset, size), 0}; }
std::uint32_t Fsmc::Bank1Window::peek(std::uint32_t offset, unsigned size) const {
  return fsmc_.bank_peek(offset, size);
}
void Fsmc::Bank1Window::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  fsmc_.bank_write(offset, value, size);
}
// Plain function form of bank_write; context has to be the Fsmc itself.
void Fsmc::bank1_write(void* context, std::uint32_t offset, std::uint32_t value, unsigned size) {
  static_cast<Fsmc*>(context)->bank_write(offset, value, size);
}

// Asks the ports which lines the FSMC controls and which have listeners, so that cycles can skip
// pins nobody watches. Must run again after a pin's function or its listeners change.
void Fsmc::refresh_pins() {
  data_carry_mask_ = 0;
  for (std::size_t i = 0; i < data_pins_.size(); ++i) {
    if (data_pins_[i].port->carries_alternate(data_pins_[i].pin))
      data_carry_mask_ |= static_cast<std::uint16_t>(1u << i);
  }
  nwe_carries_ = nwe_.port->carries_alternate(nwe_.pin);
  noe_carries_ = noe_.port->carries_alternate(noe_.pin);
  ne4_carries_ = ne4_.port->carries_alternate(ne4_.pin);
  a23_carries_ = a23_.port->carries_alternate(a23_.pin);
  write_strobes_watched_ = nwe_.port->has_pin_listeners(nwe_.pin) || ne4_.port->has_pin_listeners(ne4_.pin);
  read_strobes_watched_ = noe_.port->has_pin_listeners(noe_.pin) || ne4_.port->has_pin_listeners(ne4_.pin);
  data_watched_ = false;
  // The pins may have been changed by others meanwhile, so driven_data_ can no longer be trusted
  // to match them.
  data_synced_ = false;
  undriven_valid_ = false;
  for (const PinRef& ref : data_pins_) data_watched_ = data_watched_ || ref.port->has_pin_listeners(ref.pin);
  pins_valid_ = true;
}

void Fsmc::drive_data_pins(std::uint16_t value) {
  // The first cycle after the pins were re-derived puts every line on its pin.
  std::uint16_t changed = data_synced_ ? static_cast<std::uint16_t>(value ^ driven_data_) : 0xFFFF;
  data_synced_ = true;
  driven_data_ = value;
  while (changed != 0) {
    const int bit = __builtin_ctz(changed);
    changed = static_cast<std::uint16_t>(changed & (changed - 1));
    data_pins_[static_cast<std::size_t>(bit)].port->set_alternate(data_pins_[static_cast<std::size_t>(bit)].pin,
                                                                  (value >> bit) & 1u);
  }
}

std::uint16_t Fsmc::data_line_levels() const {
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < data_pins_.size(); ++i) {
    if (data_pins_[i].port->level(data_pins_[i].pin)) value |= static_cast<std::uint16_t>(1u << i);
  }
  return value;
}

// Levels of the lines outside the FSMC's control. Lines it does control stay 0 in the result, so
// write_cycle can OR this into the masked value.
std::uint16_t Fsmc::undriven_data_levels() const {
  std::uint16_t levels = 0;
  std::uint16_t others = static_cast<std::uint16_t>(~data_carry_mask_);
  while (others != 0) {
    const int bit = __builtin_ctz(others);
    others = static_cast<std::uint16_t>(others & (others - 1));
    const PinRef& ref = data_pins_[static_cast<std::size_t>(bit)];
    if (ref.port->level(ref.pin)) levels |= static_cast<std::uint16_t>(1u << bit);
  }
  return levels;
}

// Moves the clock by exactly length in three steps, so that pin listeners see each edge at its own
// time. Needs low_at <= high_at <= length. NE4 frames the strobe: it falls at the start of the
// cycle and rises with the strobe.
void Fsmc::pulse_strobe(const PinRef& strobe, bool on_ne4, Ticks low_at, Ticks high_at, Ticks length) {
  if (on_ne4) ne4_.port->set_alternate(ne4_.pin, false);
  clock_.advance(low_at);
  strobe.port->set_alternate(strobe.pin, false);
  clock_.advance(high_at - low_at);
  strobe.port->set_alternate(strobe.pin, true);
  if (on_ne4) ne4_.port->set_alternate(ne4_.pin, true);
  clock_.advance(length - high_at);
}

void Fsmc::write_cycle(int region, bool a23, std::uint16_t value) {
  if (!pins_valid_) [[unlikely]]
    refresh_pins();
  ++write_cycles_;
  const bool on_ne4 = region == kRegion4;
  if (cycle_listener_) [[unlikely]] {
    // Called before the clock moves, so now() is the start of the cycle.
    cycle_listener_(FsmcCycle{clock_.now(), true, a23, value, ports_.b.level(0), ports_.b.level(1)});
  }
  if (a23 != driven_a23_) [[unlikely]] {
    driven_a23_ = a23;
    // A23 and the data go onto the pins before the strobe, so a listener on the strobe edge finds
    // them settled.
    a23_.port->set_alternate(a23_.pin, a23);
  }
  const RegionState& state = regions_[static_cast<std::size_t>(region)];
  if (data_watched_) [[unlikely]]
    drive_data_pins(value);
  if (write_strobes_watched_) [[unlikely]] {
    pulse_strobe(nwe_, on_ne4, state.write_strobe_low, state.write_strobe_high, state.write_ticks);
  } else {
    // Takes the same time as the pulse above; watching the strobes never changes the timing.
    clock_.advance(state.write_ticks);
  }

  // The device latches the lines at the rising write strobe, if the strobe reaches it.
  if (on_ne4 && target_ != nullptr && nwe_carries_) {
    std::uint16_t seen = value;
    if (data_carry_mask_ != 0xFFFF) [[unlikely]] {
      if (!undriven_valid_) {
        undriven_levels_ = undriven_data_levels();
        undriven_valid_ = true;
      }
      // With carry mask 0xFFF0, value 0x1234 and the low four pins high, the device sees 0x123F.
      seen = static_cast<std::uint16_t>((value & data_carry_mask_) | undriven_levels_);
    }
    // The device is called once the whole cycle has passed. If A23 is not under FSMC control, it
    // sees the level the pin has instead of the address bit.
    target_->fsmc_write(seen, a23_carries_ ? a23 : a23_.port->level(a23_.pin));
  }
}

std::uint16_t Fsmc::read_cycle(int region, bool a23) {
  if (!pins_valid_) refresh_pins();
  ++read_cycles_;
  // Kept because the listener is called only after the clock has moved on, yet must report the
  // start.
  const Ticks start = clock_.now();
  const bool on_ne4 = region == kRegion4;
  if (a23 != driven_a23_) {
    driven_a23_ = a23;
    a23_.port->set_alternate(a23_.pin, a23);
  }

  // A device that sees the read strobe drives the data lines; an undriven bus reads
  // as the pins' own levels.
  std::uint16_t driven = 0;
  // The device is asked before the cycle's time passes, and only when the region, the device and
  // NOE all allow it; otherwise it is not called and its state stays untouched.
  const bool answered = on_ne4 && target_ != nullptr && noe_carries_ &&
                        target_->fsmc_read(driven, a23_carries_ ? a23 : a23_.port->level(a23_.pin));
  const std::uint16_t value = answered ? driven : data_line_levels();
  if (answered && data_watched_) drive_data_pins(value);
  const RegionState& state = regions_[static_cast<std::size_t>(region)];
  if (read_strobes_watched_) {
    pulse_strobe(noe_, on_ne4, 0, state.read_strobe_high, state.read_ticks);
  } else {
    clock_.advance(state.read_ticks);
  }
  if (cycle_listener_) cycle_listener_(FsmcCycle{start, false, a23, value, ports_.b.level(0), ports_.b.level(1)});
  return value;
}

void Fsmc::list_state(StateList& list) {
  regs_.list_state(list);
  list("data_synced", data_synced_)("driven_data", driven_data_)("driven_a23", driven_a23_);
  list("write_cycles", write_cycles_)("read_cycles", read_cycles_);
  if (list.restoring()) {
    pins_changed();
    // Levels cached before the restore belong to the earlier state of the ports.
    undriven_valid_ = false;
  }
}

}  // namespace qor::sim
