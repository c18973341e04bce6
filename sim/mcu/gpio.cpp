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
      }) {
  regs_.on_write(kCrl, [this](std::uint32_t, std::uint32_t, std::uint32_t) {
    decode_modes();
    resolve_all();
    for (auto& listener : config_listeners_) listener();
  });
  regs_.on_write(kCrh, [this](std::uint32_t, std::uint32_t, std::uint32_t) {
    decode_modes();
    resolve_all();
    for (auto& listener : config_listeners_) listener();
  });
  decode_modes();
}

void GpioPort::decode_modes() {
  const std::uint32_t crl = regs_.at(kCrl);
  const std::uint32_t crh = regs_.at(kCrh);
  for (int pin = 0; pin < 16; ++pin) {
    const std::uint32_t control = pin < 8 ? crl : crh;
    pins_[pin].mode = decode((control >> ((pin % 8) * 4)) & 0xFu);
  }
}

ReadResult GpioPort::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  offset &= ~3u;
  if (offset == kIdr) {
    std::uint32_t idr = 0;
    for (int pin = 0; pin < 16; ++pin) {
      if (pins_[pin].level && pins_[pin].mode != PinMode::kAnalog) idr |= 1u << pin;
    }
    // Pins change only at clock events unless a reactive driver sits on the port.
    return {idr, reactive_pins_ != 0 ? Ticks{0} : kNever};
  }
  const int index = regs_.find(offset);
  if (index < 0 || offset == kBsrr || offset == kBrr) return {0, kNever};
  return {regs_.value(index), kNever};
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

void GpioPort::set_odr(std::uint32_t value) {
  const std::uint32_t changed = odr() ^ value;
  regs_.at(kOdr) = value;
  for (int pin = 0; pin < 16; ++pin) {
    if (changed & (1u << pin)) resolve(pin);
  }
}

int GpioPort::attach(int pin, std::string driver_name, bool reactive) {
  pins_[pin].attached.push_back(Attached{std::move(driver_name), Drive::kNone, reactive});
  if (reactive) reactive_pins_ |= 1u << pin;
  return static_cast<int>(pins_[pin].attached.size()) - 1;
}

void GpioPort::drive(int pin, int handle, Drive drive) {
  Attached& attached = pins_[pin].attached[static_cast<std::size_t>(handle)];
  if (attached.drive == drive) return;
  attached.drive = drive;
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

void GpioPort::resolve(int pin) {
  Pin& p = pins_[pin];
  bool strong_high = false, strong_low = false, weak_up = false, weak_down = false;
  const char* high_source = nullptr;
  const char* low_source = nullptr;

  const bool out_bit = (odr() >> pin) & 1u;
  switch (p.mode) {
    case PinMode::kAnalog:
    case PinMode::kFloating:
      break;
    case PinMode::kPull:
      (out_bit ? weak_up : weak_down) = true;
      break;
    case PinMode::kOutputPushPull:
      (out_bit ? strong_high : strong_low) = true;
      (out_bit ? high_source : low_source) = "port output";
      break;
    case PinMode::kOutputOpenDrain:
      if (!out_bit) {
        strong_low = true;
        low_source = "port output";
      }
      break;
    case PinMode::kAlternatePushPull:
    case PinMode::kAlternateOpenDrain:
      if (p.alternate_valid && gate_.on()) {
        if (p.alternate_level && p.mode == PinMode::kAlternatePushPull) {
          strong_high = true;
          high_source = "alternate function";
        } else if (!p.alternate_level) {
          strong_low = true;
          low_source = "alternate function";
        }
      }
      break;
  }
  for (const Attached& attached : p.attached) {
    switch (attached.drive) {
      case Drive::kNone:
        break;
      case Drive::kPullDown:
        weak_down = true;
        break;
      case Drive::kPullUp:
        weak_up = true;
        break;
      case Drive::kOpenDrainLow:
      case Drive::kLow:
        strong_low = true;
        if (low_source == nullptr) low_source = attached.name.c_str();
        break;
      case Drive::kHigh:
        strong_high = true;
        if (high_source == nullptr) high_source = attached.name.c_str();
        break;
    }
  }

  bool level = p.level;  // a floating pin keeps its last level
  const bool contended = strong_high && strong_low;
  if (contended) {
    if (!p.contended) {
      ++contention_events_;
      log_.warn(name_, std::string("P") + letter_ + std::to_string(pin) + " contention: " + high_source +
                           " drives high while " + low_source + " drives low");
    }
    level = false;
  } else if (strong_low) {
    level = false;
  } else if (strong_high) {
    level = true;
  } else if (weak_up != weak_down) {
    level = weak_up;
  }
  p.contended = contended;

  if (level == p.level) return;
  p.level = level;
  for (auto& listener : p.listeners) listener(pin, level);
  for (auto& listener : port_listeners_) listener(pin, level);
}

}  // namespace qor::sim
