/*
 * Models one 16-pin GPIO port as a set of forces on each pin. Register writes, attached external
 * drivers and alternate-function signals each change one force, and resolve() then weighs them
 * into a single level, updates the port's level word and tells the listeners. Pin modes are a
 * decoded copy of CRL and CRH, so they have to be decoded again before pins are resolved after a
 * configuration change. With the port clock off, bus reads give 0, writes are dropped and
 * alternate-function outputs let go of their pins. The lock sequence in LCKR freezes the
 * configuration of chosen pins until reset.
 */
#include "sim/mcu/gpio.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14, kLckr = 0x18;
constexpr std::uint32_t kPinMask = 0xFFFF;
constexpr unsigned kBsrrResetShift = 16;  // BSRR: BR[15:0] above BS[15:0]

// CRL/CRH nibble of one pin.
constexpr Field kMode{"MODE", 0, 2};
constexpr Field kCnf{"CNF", 2, 2};
constexpr unsigned kNibbleBits = 4;
constexpr std::uint32_t kNibble = 0xF;
// Each nibble 4 is CNF 01 with MODE 00, which decode() turns into a floating input.
constexpr std::uint32_t kFloatingInputs = 0x4444'4444;

// LCKR: the key bit above one lock bit per pin.
constexpr Field kLck{"LCK", 0, 16};
constexpr Field kLckk{"LCKK", 16};

// CRL/CRH nibble: CNF[1:0] above MODE[1:0]. MODE 00 is an input.
PinMode decode(std::uint32_t nibble) {
  const std::uint32_t mode = kMode.get(nibble);
  const std::uint32_t cnf = kCnf.get(nibble);
  if (mode == 0) {
    // Indexed by CNF: nibble 0x8 has MODE 0 and CNF 2, a pulled input whose direction comes from
    // the ODR bit. CNF 3 is treated as floating.
    static constexpr PinMode kInputs[4] = {PinMode::kAnalog, PinMode::kFloating, PinMode::kPull, PinMode::kFloating};
    return kInputs[cnf];
  }
  // Any non-zero MODE means output, and its value is not kept: 0x9 and 0xB both decode to
  // alternate push-pull.
  static constexpr PinMode kOutputs[4] = {PinMode::kOutputPushPull, PinMode::kOutputOpenDrain,
                                          PinMode::kAlternatePushPull, PinMode::kAlternateOpenDrain};
  return kOutputs[cnf];
}

// The CRL (first_pin 0) or CRH (8) bits of the pins in `pins`.
std::uint32_t nibbles_of(std::uint32_t pins, int first_pin) {
  std::uint32_t mask = 0;
  for (int nibble = 0; nibble < 8; ++nibble) {
    // Pins 0x0300 with first_pin 8 select nibbles 0 and 1, giving 0xFF.
    if ((pins >> (first_pin + nibble)) & 1u) mask |= kNibble << (kNibbleBits * nibble);
  }
  return mask;
}

}  // namespace

// BSRR and BRR have no writable bits, so their hooks work from the raw `written` value. LCKR
// stores just the LCK bits; LCKK is added on reading from the lock state.
GpioPort::GpioPort(char letter, SimLog& log, ClockGate gate)
    : letter_(letter),
      name_(std::string("gpio") + static_cast<char>(letter - 'A' + 'a')),
      log_(log),
      gate_(gate),
      regs_(
          this, kNever,
          {
              {.offset = kCrl, .name = "CRL", .reset = kFloatingInputs, .write = write_hook<&GpioPort::crl_written>()},
              {.offset = kCrh, .name = "CRH", .reset = kFloatingInputs, .write = write_hook<&GpioPort::crh_written>()},
              {.offset = kIdr,
               .name = "IDR",
               .writable = 0,
               .peek = peek_hook<&GpioPort::idr_value>(),
               .read = read_hook<&GpioPort::idr_read>()},
              {.offset = kOdr, .name = "ODR", .writable = kPinMask, .write = write_hook<&GpioPort::odr_written>()},
              {.offset = kBsrr, .name = "BSRR", .writable = 0, .write = write_hook<&GpioPort::bsrr_written>()},
              {.offset = kBrr, .name = "BRR", .writable = 0, .write = write_hook<&GpioPort::brr_written>()},
              {.offset = kLckr,
               .name = "LCKR",
               .writable = kLck.mask(),
               .peek = peek_hook<&GpioPort::lckr_value>(),
               .read = read_hook<&GpioPort::lckr_read>(),
               .write = write_hook<&GpioPort::lckr_written>()},
          }),
      odr_(regs_.at(kOdr)) {
  // The modes must match the reset values in the bank from the start, since own_drive() looks at
  // the decoded mode and not at CRL or CRH.
  decode_modes();
}

void GpioPort::crl_written(const RegisterWrite& write) { config_written(kCrl, 0, write); }

void GpioPort::crh_written(const RegisterWrite& write) { config_written(kCrh, 8, write); }

void GpioPort::config_written(std::uint32_t offset, int first_pin, const RegisterWrite& write) {
  // Zero until the lock is active, because locked_pins_ is filled when the key sequence completes.
  const std::uint32_t frozen = nibbles_of(locked_pins_, first_pin);
  std::uint32_t& reg = regs_.at(offset);
  if ((write.old_value ^ write.new_value) & frozen) {
    log_.warn(name_, std::string(offset == kCrl ? "CRL" : "CRH") +
                         " written while LCKR locks some of its pins: their configuration stays");
    // With pin 0 locked, writing 0x33333333 over 0x44444444 leaves 0x33333334. Rewriting a locked
    // nibble with its old value gets here without a warning only if no other locked bit differs.
    reg = (write.new_value & ~frozen) | (write.old_value & frozen);
  }
  // Compared after the merge, so locked pins count as unchanged; a write that touches nothing else
  // ends in reconfigure() at once.
  reconfigure(first_pin, write.old_value ^ reg);
}

void GpioPort::reconfigure(int first_pin, std::uint32_t changed_bits) {
  // A bit-banged bus turns its data line round with every byte: only the
  // pins whose nibble changed are looked at again.
  if (changed_bits == 0) return;
  // Has to come before resolve(), which would otherwise use the old modes.
  decode_modes();
  for (int nibble = 0; nibble < 8; ++nibble) {
    if ((changed_bits >> (kNibbleBits * nibble)) & kNibble) resolve(first_pin + nibble);
  }
  // Called last, so that a listener asking about modes or levels finds the new ones.
  for (auto& listener : config_listeners_) listener();
}

void GpioPort::decode_modes() {
  const std::uint32_t crl = regs_.at(kCrl);
  const std::uint32_t crh = regs_.at(kCrh);
  // Rebuilt from zero, so a pin that has left analog mode loses its bit.
  analog_ = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const std::uint32_t control = pin < 8 ? crl : crh;
    // Pin 10 takes bits 8 to 11 of CRH: (10 % 8) * 4 = 8.
    pins_[pin].mode = decode((control >> ((pin % 8) * kNibbleBits)) & kNibble);
    if (pins_[pin].mode == PinMode::kAnalog) analog_ |= 1u << pin;
  }
}

ReadResult GpioPort::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  // Bit-banged buses poll IDR on every bit: it goes straight to its hook.
  if ((offset & ~3u) == kIdr) [[likely]]
    return idr_read(0);
  return regs_.read_other(offset);
}

std::uint32_t GpioPort::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

ReadResult GpioPort::idr_read(std::uint32_t) {
  // Pins change only at clock events unless a reactive driver sits on the port.
  return {idr(), reactive_pins_ != 0 ? Ticks{0} : kNever};
}

void GpioPort::reset() {
  regs_.reset();
  lock_step_ = 0;
  locked_ = false;
  locked_pins_ = 0;
  decode_modes();
  // Passing false makes undriven pins fall low instead of keeping their level from before the
  // reset. Attached drivers and alternate levels survive, so an external pull-up still brings its
  // pin high.
  for (int pin = 0; pin < 16; ++pin) resolve(pin, false);
  for (auto& listener : config_listeners_) listener();
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  // Bit-banged buses write BSRR or ODR on every edge: those go straight to
  // what their hooks do, which is all a write to them does.
  offset &= ~3u;
  if (offset == kBsrr) {
    set_odr(odr_after_bsrr(value));
  } else if (offset == kOdr) {
    set_odr(value & kPinMask);
  } else {
    regs_.write(offset, value);
  }
}

void GpioPort::odr_written(const RegisterWrite& write) { resolve_changed(write.old_value ^ write.new_value); }

// With ODR 0x0005, writing 0x00030002 clears pins 0 and 1, then sets pin 1: the result is 0x0006.
// The final mask drops the reset half, which the OR brought in.
std::uint32_t GpioPort::odr_after_bsrr(std::uint32_t bsrr) const {
  // Set wins over reset for the same pin.
  return ((odr() & ~(bsrr >> kBsrrResetShift)) | bsrr) & kPinMask;
}

void GpioPort::bsrr_written(const RegisterWrite& write) { set_odr(odr_after_bsrr(write.written)); }

void GpioPort::brr_written(const RegisterWrite& write) { set_odr(odr() & ~write.written & kPinMask); }

void GpioPort::write_bit(std::uint32_t offset, unsigned bit, bool value) {
  // A bit-band write to ODR goes straight to the one pin, as an ODR write would.
  if ((offset & ~3u) != kOdr || bit >= 16) {
    BusDevice::write_bit(offset, bit, value);
    return;
  }
  if (!gate_.on()) return;
  set_odr(value ? (odr() | (1u << bit)) : (odr() & ~(1u << bit)));
}

std::uint32_t GpioPort::lckr_value(std::uint32_t stored) const { return stored | (locked_ ? kLckk.mask() : 0); }

ReadResult GpioPort::lckr_read(std::uint32_t stored) {
  // A read at any other point leaves the sequence where it was.
  if (lock_step_ != kLockKeyWrites) return {lckr_value(stored), kNever};
  // The read after the key sequence activates the lock and still shows LCKK = 0;
  // from the next read on LCKK = 1 confirms it.
  lock_step_ = 0;
  locked_ = true;
  // The bits stored by the last key write are the ones that freeze.
  locked_pins_ = kLck.get(stored);
  return {stored, 0};
}

void GpioPort::lckr_written(const RegisterWrite& write) {
  std::uint32_t& lckr = regs_.at(kLckr);
  if (locked_) {
    // Locked until the next reset.
    lckr = write.old_value;
    return;
  }
  // The key sequence writes LCKK 1, 0, 1 with the same LCK bits; anything else starts it over.
  static constexpr bool kKeySequence[kLockKeyWrites] = {true, false, true};
  // Taken from the raw value because LCKK is outside the writable mask.
  const bool key = kLckk.in(write.written);
  // The first write has nothing to match; later ones are compared with the bits stored by the
  // write before.
  const bool same_bits = lock_step_ == 0 || kLck.get(write.written) == kLck.get(write.old_value);
  if (lock_step_ < kLockKeyWrites && same_bits && key == kKeySequence[lock_step_]) {
    ++lock_step_;
  } else {
    // A failed write with LCKK = 1 counts as a new first step, so 1, 1, 0, 1 with equal LCK bits
    // still completes. A further write after the third also lands here and undoes the completed
    // sequence.
    lock_step_ = key ? 1 : 0;
  }
}

void GpioPort::resolve_changed(std::uint32_t changed) {
  while (changed != 0) {
    // The loop condition keeps zero away from the builtin, whose result is undefined for it.
    // 0x0005 resolves pin 0, then pin 2.
    resolve(__builtin_ctz(changed));
    changed &= changed - 1;
  }
}

int GpioPort::attach(int pin, std::string driver_name, bool reactive) {
  // The new driver starts with no drive, so the pin needs no resolving yet. The returned index is
  // the handle for drive().
  pins_[pin].attached.push_back(Attached{std::move(driver_name), Drive::kNone, reactive});
  if (reactive) reactive_pins_ |= 1u << pin;
  return static_cast<int>(pins_[pin].attached.size()) - 1;
}

void GpioPort::drive(int pin, int handle, Drive drive) {
  Pin& p = pins_[pin];
  Attached& attached = p.attached[static_cast<std::size_t>(handle)];
  if (attached.drive == drive) return;
  attached.drive = drive;
  // Recombined from all drivers, since another may still apply the same force: with two pull-ups,
  // releasing one must leave the pin pulled up.
  p.external = 0;
  for (const Attached& other : p.attached) p.external |= drive_flags(other.drive);
  resolve(pin);
}

void GpioPort::set_alternate(int pin, bool level) {
  Pin& p = pins_[pin];
  if (p.alternate_valid && p.alternate_level == level) return;
  // Recorded whatever the pin's mode; own_drive() ignores it until the pin is in an
  // alternate-function mode.
  p.alternate_valid = true;
  p.alternate_level = level;
  resolve(pin);
}

void GpioPort::release_alternate(int pin) {
  if (!pins_[pin].alternate_valid) return;
  pins_[pin].alternate_valid = false;
  resolve(pin);
}

bool GpioPort::carries_alternate(int pin) const {
  const PinMode mode = pins_[pin].mode;
  return (mode == PinMode::kAlternatePushPull || mode == PinMode::kAlternateOpenDrain) && gate_.on();
}

// Must run when the gate switches, because own_drive() depends on it for alternate-function pins.
void GpioPort::clock_changed() { resolve_all(); }

void GpioPort::resolve_all() {
  for (int pin = 0; pin < 16; ++pin) resolve(pin);
}

std::uint8_t GpioPort::own_drive(const Pin& p, bool out_bit) const {
  switch (p.mode) {
    case PinMode::kAnalog:
    case PinMode::kFloating:
      return 0;
    case PinMode::kPull:
      return out_bit ? kWeakUp : kWeakDown;
    case PinMode::kOutputPushPull:
      return out_bit ? kStrongHigh : kStrongLow;
    case PinMode::kOutputOpenDrain:
      // A high bit releases the line, leaving it to a pull-up or another driver.
      return out_bit ? 0 : kStrongLow;
    case PinMode::kAlternatePushPull:
    case PinMode::kAlternateOpenDrain:
      if (!p.alternate_valid || !gate_.on()) return 0;
      if (!p.alternate_level) return kStrongLow;
      return p.mode == PinMode::kAlternatePushPull ? kStrongHigh : 0;
  }
  return 0;
}

std::uint8_t GpioPort::drive_flags(Drive drive) {
  switch (drive) {
    case Drive::kNone:
      return 0;
    case Drive::kPullDown:
      return kWeakDown;
    case Drive::kPullUp:
      return kWeakUp;
    case Drive::kOpenDrainLow:
    case Drive::kLow:
      return kStrongLow;
    case Drive::kHigh:
      return kStrongHigh;
  }
  return 0;
}

void GpioPort::report_contention(int pin) {
  const Pin& p = pins_[pin];
  const bool output = p.mode == PinMode::kOutputPushPull || p.mode == PinMode::kOutputOpenDrain;
  const char* own = output ? "port output" : "alternate function";
  const std::uint8_t own_flags = own_drive(p, (odr() >> pin) & 1u);
  // The caller has seen both strong forces on the pin, so both sources end up named; the port
  // itself comes before attached drivers, and those go in order of attachment.
  const char* high_source = (own_flags & kStrongHigh) ? own : nullptr;
  const char* low_source = (own_flags & kStrongLow) ? own : nullptr;
  for (const Attached& attached : p.attached) {
    const std::uint8_t flags = drive_flags(attached.drive);
    if ((flags & kStrongHigh) && high_source == nullptr) high_source = attached.name.c_str();
    if ((flags & kStrongLow) && low_source == nullptr) low_source = attached.name.c_str();
  }
  ++contention_events_;
  log_.warn(name_, std::string("P") + letter_ + std::to_string(pin) + " contention: " + high_source +
                       " drives high while " + low_source + " drives low");
}

void GpioPort::resolve(int pin, std::optional<bool> undriven) {
  Pin& p = pins_[pin];
  const std::uint8_t drive = own_drive(p, (odr() >> pin) & 1u) | p.external;
  bool level = undriven.value_or(p.level);  // a floating pin keeps its last level (low at power-up)
  const bool contended = (drive & kStrongHigh) && (drive & kStrongLow);
  if (contended) {
    // Reported once when contention begins; p.contended stays set until a later resolve finds it
    // gone.
    if (!p.contended) report_contention(pin);
    level = false;
  } else if (drive & kStrongLow) {
    // Strong forces beat weak ones: an open-drain low wins over a pull-up.
    level = false;
  } else if (drive & kStrongHigh) {
    level = true;
  } else if (((drive & kWeakUp) != 0) != ((drive & kWeakDown) != 0)) {
    // A single weak side decides. With both pulls or none, the level chosen at the top stands.
    level = (drive & kWeakUp) != 0;
  }
  p.contended = contended;

  if (level == p.level) return;
  p.level = level;
  // Flipping works because levels_ and p.level change together; both are updated before listeners
  // run.
  levels_ ^= 1u << pin;
  if (!p.listeners.empty() || !port_listeners_.empty()) notify(pin, level);
}

void GpioPort::notify(int pin, bool level) {
  for (auto& listener : pins_[pin].listeners) listener(pin, level);
  for (auto& listener : port_listeners_) listener(pin, level);
}

void GpioPort::list_state(StateList& list) {
  regs_.list_state(list);
  list("levels", levels_)("analog", analog_)("lock_step", lock_step_);
  list("locked", locked_)("locked_pins", locked_pins_)("contention_events", contention_events_);
  for (Pin& pin : pins_) {
    list("mode", pin.mode)("level", pin.level)("alternate_valid", pin.alternate_valid);
    list("alternate_level", pin.alternate_level)("contended", pin.contended)("external", pin.external);
    // Drivers are listed by position without their names, so a restore relies on the same ones
    // being attached in the same order.
    for (Attached& attached : pin.attached) list("drive", attached.drive);
  }
}

}  // namespace qor::sim
