#pragma once
// One GPIO port: its registers, and the level of each of its 16 pins resolved
// from the port's own output stage and from everything attached to the pin.
// LCKR's key sequence freezes the configuration of the pins it locks until reset.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"
#include "sim/core/state_list.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

// What one attached device does to a pin.
enum class Drive : std::uint8_t {
  kNone,          // high impedance
  kPullDown,      // weak low (a resistor)
  kPullUp,        // weak high
  kOpenDrainLow,  // pulls low; releases to kNone
  kLow,           // strong low
  kHigh,          // strong high
};

// The port's configuration of one pin, decoded from its CRL/CRH nibble.
enum class PinMode : std::uint8_t {
  kAnalog,
  kFloating,
  kPull,  // pull-up or pull-down, chosen by the ODR bit
  kOutputPushPull,
  kOutputOpenDrain,
  kAlternatePushPull,
  kAlternateOpenDrain,
};

class GpioPort : public BusDevice, public CounterSource {
 public:
  using Listener = std::function<void(int pin, bool level)>;

  GpioPort(char letter, SimLog& log, ClockGate gate);

  // Bus face.
  std::string_view name() const override { return name_; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // A bit-band write to ODR changes the one pin.
  void write_bit(std::uint32_t offset, unsigned bit, bool value) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // Power-on state: every pin a floating input at the level its drivers give it
  // (low with none), the listeners told of each pin that changes.
  void reset();
  // Registers, pin levels and modes, and what each attached device drives;
  // who is attached and who listens is wiring. A restore tells no listener.
  void list_state(StateList& list);

  // Pin face, for devices and for peripherals driving alternate functions.
  char letter() const { return letter_; }
  bool level(int pin) const { return pins_[pin].level; }
  PinMode mode(int pin) const { return pins_[pin].mode; }
  bool output_bit(int pin) const { return (odr() >> pin) & 1u; }
  // Attaches a driver to `pin`; returns the handle for drive(). A driver that
  // changes the pin in direct response to other pins (a bus slave) is
  // `reactive`: polls of that port are never skipped, since a bounded poll
  // loop there must keep its real length.
  int attach(int pin, std::string driver_name, bool reactive = false);
  void drive(int pin, int handle, Drive drive);
  // The signal of the peripheral on an alternate-function pin; it reaches the pin
  // only while the pin is in an alternate-function mode and the port is clocked.
  void set_alternate(int pin, bool level);
  void release_alternate(int pin);
  bool carries_alternate(int pin) const;
  void on_change(int pin, Listener listener) { pins_[pin].listeners.push_back(std::move(listener)); }
  void on_any_change(Listener listener) { port_listeners_.push_back(std::move(listener)); }
  // True if something watches this very pin (a trace writer, a test).
  bool has_pin_listeners(int pin) const { return !pins_[pin].listeners.empty(); }
  // The pin configuration (CRL/CRH) was written: peripherals re-derive which pins they reach.
  void on_config_change(std::function<void()> listener) { config_listeners_.push_back(std::move(listener)); }
  // The port's clock gate changed.
  void clock_changed();

  std::uint64_t contention_events() const { return contention_events_; }
  Counters counters() const override { return {{"contention_events", contention_events_}}; }

 private:
  struct Attached {
    std::string name;
    Drive drive = Drive::kNone;
    bool reactive = false;
  };
  struct Pin {
    PinMode mode = PinMode::kFloating;
    bool level = false;
    bool alternate_valid = false;
    bool alternate_level = false;
    bool contended = false;
    std::uint8_t external = 0;  // DriveFlags of everything attached
    std::vector<Attached> attached;
    std::vector<Listener> listeners;
  };

  // What drives a pin, from the port and from outside, as bit flags.
  enum DriveFlags : std::uint8_t { kWeakUp = 1, kWeakDown = 2, kStrongLow = 4, kStrongHigh = 8 };
  std::uint8_t own_drive(const Pin& p, bool out_bit) const;
  static std::uint8_t drive_flags(Drive drive);
  void report_contention(int pin);
  void notify(int pin, bool level);

  // Register hooks.
  void crl_written(const RegisterWrite& write);
  void crh_written(const RegisterWrite& write);
  void config_written(std::uint32_t offset, int first_pin, const RegisterWrite& write);
  std::uint32_t idr_value(std::uint32_t) const { return idr(); }
  [[gnu::always_inline]] inline ReadResult idr_read(std::uint32_t stored);
  void odr_written(const RegisterWrite& write);
  void bsrr_written(const RegisterWrite& write);
  std::uint32_t odr_after_bsrr(std::uint32_t bsrr) const;
  void brr_written(const RegisterWrite& write);
  std::uint32_t lckr_value(std::uint32_t stored) const;
  ReadResult lckr_read(std::uint32_t stored);
  void lckr_written(const RegisterWrite& write);

  std::uint32_t odr() const { return odr_; }
  std::uint32_t idr() const { return levels_ & ~analog_; }
  void decode_modes();
  // CRL (first_pin 0) or CRH (8) was written; `changed_bits` are the bits that changed.
  void reconfigure(int first_pin, std::uint32_t changed_bits);
  // Inline: most writes of a bit-banged bus leave the pins as they are.
  void set_odr(std::uint32_t value) {
    const std::uint32_t changed = odr_ ^ value;
    odr_ = value;
    if (changed != 0) resolve_changed(changed);
  }
  void resolve_changed(std::uint32_t changed_pins);
  // `undriven` is the level of a pin nothing drives: its last level, or low at power-up.
  void resolve(int pin, std::optional<bool> undriven = std::nullopt);
  void resolve_all();

  char letter_;
  std::string name_;
  SimLog& log_;
  ClockGate gate_;
  RegisterBank regs_;
  std::uint32_t& odr_;        // ODR's value in the bank
  std::uint32_t levels_ = 0;  // every pin's level, bit n for pin n
  std::uint32_t analog_ = 0;  // pins in analog mode, which read 0 in IDR
  std::array<Pin, 16> pins_{};
  std::vector<Listener> port_listeners_;
  std::vector<std::function<void()>> config_listeners_;
  std::uint32_t reactive_pins_ = 0;
  // LCKR: key writes seen so far, and once the lock is active the pins it freezes.
  static constexpr unsigned kLockKeyWrites = 3;
  unsigned lock_step_ = 0;
  bool locked_ = false;
  std::uint32_t locked_pins_ = 0;
  std::uint64_t contention_events_ = 0;
};

}  // namespace qor::sim
