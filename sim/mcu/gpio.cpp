#include "sim/mcu/gpio.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14, kLckr = 0x18;

// CRL/CRH nibble: CNF[1:0] above MODE[1:0]. MODE 00 is an input.
PinMode decode(std::uint32_t nibble) {
  const std::uint32_t mode = nibble & 0x3u;
  const std::uint32_t cnf = (nibble >> 2) & 0x3u;
  if (mode == 0) {
    static constexpr PinMode kInputs[4] = {PinMode::kAnalog, PinMode::kFloating, PinMode::kPull, PinMode::kFloating};
    return kInputs[cnf];
  }
  static constexpr PinMode kOutputs[4] = {PinMode::kOutputPushPull, PinMode::kOutputOpenDrain,
                                          PinMode::kAlternatePushPull, PinMode::kAlternateOpenDrain};
  return kOutputs[cnf];
}

}  // namespace

GpioPort::GpioPort(char letter, SimLog& log, ClockGate gate)
    : letter_(letter),
      name_(std::string("gpio") + static_cast<char>(letter - 'A' + 'a')),
      log_(log),
      gate_(gate),
      regs_({
          {kCrl, "CRL", 0x4444'4444},
          {kCrh, "CRH", 0x4444'4444},
          {kIdr, "IDR", 0, 0},
          {kOdr, "ODR", 0, 0xFFFF},
          {kBsrr, "BSRR", 0, 0},
          {kBrr, "BRR", 0, 0},
          {kLckr, "LCKR", 0, 0x1FFFF},
      }),
      odr_(regs_.at(kOdr)) {
  regs_.on_write(kCrl, [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
    reconfigure(0, old_value ^ new_value);
  });
  regs_.on_write(kCrh, [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
    reconfigure(8, old_value ^ new_value);
  });
  decode_modes();
}

void GpioPort::reconfigure(int first_pin, std::uint32_t changed_bits) {
  // A bit-banged bus turns its data line round with every byte: only the
  // pins whose nibble changed are looked at again.
  if (changed_bits == 0) return;
  decode_modes();
  for (int nibble = 0; nibble < 8; ++nibble) {
    if ((changed_bits >> (4 * nibble)) & 0xFu) resolve(first_pin + nibble);
  }
  for (auto& listener : config_listeners_) listener();
}

void GpioPort::decode_modes() {
  const std::uint32_t crl = regs_.at(kCrl);
  const std::uint32_t crh = regs_.at(kCrh);
  analog_ = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const std::uint32_t control = pin < 8 ? crl : crh;
    pins_[pin].mode = decode((control >> ((pin % 8) * 4)) & 0xFu);
    if (pins_[pin].mode == PinMode::kAnalog) analog_ |= 1u << pin;
  }
}

ReadResult GpioPort::read(std::uint32_t offset, unsigned size) {
  if (!gate_.on()) return {0, 0};
  // Pins change only at clock events unless a reactive driver sits on the port.
  const bool reactive = (offset & ~3u) == kIdr && reactive_pins_ != 0;
  return {GpioPort::peek(offset, size), reactive ? Ticks{0} : kNever};
}

std::uint32_t GpioPort::peek(std::uint32_t offset, unsigned) const {
  if (!gate_.on()) return 0;
  offset &= ~3u;
  if (offset == kIdr) return idr();
  const int index = regs_.find(offset);
  if (index < 0 || offset == kBsrr || offset == kBrr) return 0;
  return regs_.value(index);
}

void GpioPort::reset() {
  regs_.reset();
  decode_modes();
  for (int pin = 0; pin < 16; ++pin) resolve(pin, false);
  for (auto& listener : config_listeners_) listener();
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  offset &= ~3u;
  switch (offset) {
    case kBsrr:
      // Set wins over reset for the same pin.
      set_odr(((odr() & ~(value >> 16)) | value) & 0xFFFFu);
      return;
    case kBrr:
      set_odr(odr() & ~value & 0xFFFFu);
      return;
    case kOdr:
      set_odr(value & 0xFFFFu);
      return;
    default: {
      const int index = regs_.find(offset);
      if (index >= 0) regs_.write(index, value);
    }
  }
}

void GpioPort::write_bit(std::uint32_t offset, unsigned bit, bool value) {
  if ((offset & ~3u) != kOdr || bit >= 16) {
    BusDevice::write_bit(offset, bit, value);
    return;
  }
  if (!gate_.on()) return;
  set_odr(value ? (odr() | (1u << bit)) : (odr() & ~(1u << bit)));
}

void GpioPort::set_odr(std::uint32_t value) {
  std::uint32_t changed = odr_ ^ value;
  odr_ = value;
  while (changed != 0) {
    resolve(__builtin_ctz(changed));
    changed &= changed - 1;
  }
}

int GpioPort::attach(int pin, std::string driver_name, bool reactive) {
  pins_[pin].attached.push_back(Attached{std::move(driver_name), Drive::kNone, reactive});
  if (reactive) reactive_pins_ |= 1u << pin;
  return static_cast<int>(pins_[pin].attached.size()) - 1;
}

void GpioPort::drive(int pin, int handle, Drive drive) {
  Pin& p = pins_[pin];
  Attached& attached = p.attached[static_cast<std::size_t>(handle)];
  if (attached.drive == drive) return;
  attached.drive = drive;
  p.external = 0;
  for (const Attached& other : p.attached) p.external |= drive_flags(other.drive);
  resolve(pin);
}

void GpioPort::set_alternate(int pin, bool level) {
  Pin& p = pins_[pin];
  if (p.alternate_valid && p.alternate_level == level) return;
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
    if (!p.contended) report_contention(pin);
    level = false;
  } else if (drive & kStrongLow) {
    level = false;
  } else if (drive & kStrongHigh) {
    level = true;
  } else if (((drive & kWeakUp) != 0) != ((drive & kWeakDown) != 0)) {
    level = (drive & kWeakUp) != 0;
  }
  p.contended = contended;

  if (level == p.level) return;
  p.level = level;
  levels_ ^= 1u << pin;
  if (!p.listeners.empty() || !port_listeners_.empty()) notify(pin, level);
}

void GpioPort::notify(int pin, bool level) {
  for (auto& listener : pins_[pin].listeners) listener(pin, level);
  for (auto& listener : port_listeners_) listener(pin, level);
}

}  // namespace qor::sim
