#pragma once
// Common part of the capacitive touch controller models: the I2C slave engine
// on SCL/SDA, the reset input, the interrupt output, and the fingers of the test
// face. A controller starts a fixed time after its reset is released and takes
// a new sample every report period while a finger is down (and one more after
// the last finger lifts), from virtual time only. Like a controller with a
// report buffer, it never changes its report under a transaction that reads
// it: a sample due then goes in once that transaction's stop has come.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/state_list.h"
#include "sim/devices/touch/i2c_slave.h"
#include "sim/devices/touch/touch_input.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

// Where a controller is wired: all four lines on one port.
struct TouchPins {
  GpioPort& port;
  int scl;
  int sda;
  int reset;  // active low
  int irq;    // the controller's interrupt output
};

struct Finger {
  bool down = false;
  int x = 0;
  int y = 0;

  void list_state(StateList& list) { list("down", down)("x", x)("y", y); }
};

class TouchController : public TouchInput, public CounterSource, public EventOwner, protected I2cRegisterChip {
 public:
  static constexpr int kMaxFingers = 5;
  static constexpr Ticks kBootTime = from_ms(50);
  static constexpr Ticks kReportPeriod = from_ms(10);
  static constexpr Ticks kIrqPulse = from_us(100);

  TouchController(std::string name, VirtualClock& clock, TouchPins pins, int register_bytes);
  ~TouchController() override;

  const std::string& name() const { return name_; }

  // Test face: fingers in panel coordinates; finger 0 is the TouchInput one.
  void finger_down(int x, int y) override { set_finger(0, x, y); }
  void finger_move(int x, int y) override { set_finger(0, x, y); }
  void finger_up() override { lift_finger(0); }
  void set_finger(int id, int x, int y);
  void lift_finger(int id);
  I2cSlave& bus() { return slave_; }
  // Board face: power-on state (in reset while its reset line is low, the
  // registers at their defaults, no report or interrupt pulse under way). The
  // fingers are the user's and stay where they are.
  void power_on();
  bool in_reset() const { return in_reset_; }
  std::uint64_t reports() const { return reports_; }
  Counters counters() const override {
    return {{"reports", reports_},
            {"i2c_transactions", slave_.transactions_seen()},
            {"bytes_read", slave_.bytes_read()},
            {"bytes_written", slave_.bytes_written()}};
  }
  // The 7-bit address the controller answers at now (0: none).
  virtual std::uint8_t address() const = 0;

  // The common part, the bus engine and the chip's registers.
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

 protected:
  bool booted() const { return !in_reset_ && clock_.now() >= ready_at_; }
  bool acknowledges(std::uint8_t address) const override { return booted() && address == this->address(); }
  void transaction_ended() override;
  // The chip's registers as they are at power-up.
  virtual void load_defaults() = 0;
  // A new sample of the fingers; called every report period while touched.
  virtual void take_sample(const std::array<Finger, kMaxFingers>& fingers) = 0;
  // Called when the reset line rises, before the boot time starts.
  virtual void reset_released(bool irq_level) { (void)irq_level; }
  virtual void reset_asserted() {}
  // The chip's own registers and flags, as state.
  virtual void list_chip_state(StateList& list) = 0;
  int touched_count() const;
  const std::array<Finger, kMaxFingers>& fingers() const { return fingers_; }

  VirtualClock& clock_;

 private:
  // What a pending event does.
  enum Event : std::uint32_t { kSample, kIrqEnd };

  void on_reset(bool level);
  void arm_sampling();
  void sample();
  void latch_sample();
  void pulse_irq();

  std::string name_;
  VirtualClock::OwnerId owner_;
  TouchPins pins_;
  I2cSlave slave_;
  int irq_handle_;
  bool in_reset_ = true;
  Ticks ready_at_ = 0;
  std::array<Finger, kMaxFingers> fingers_{};
  bool sampling_ = false;
  bool release_pending_ = false;
  bool sample_deferred_ = false;  // a sample came due while the report was being read
  VirtualClock::EventId sample_event_ = 0;
  VirtualClock::EventId irq_event_ = 0;
  std::uint64_t reports_ = 0;
};

// The models `--touch` knows, by name.
enum class TouchModel { kGt911, kGt911Alt, kFt6336, kFt6336Alt, kCst826, kCst9220, kIcnt8952, kResistive, kNone };
// The model of a name; none when it is not one of them.
std::optional<TouchModel> parse_touch_model(std::string_view name);
std::string_view touch_model_name(TouchModel model);
// The names, for messages: "gt911 gt911-alt ... none".
std::string touch_model_names();
// The model that talks to a firmware built with QOR_TOUCH=`touch`.
TouchModel touch_model_for_build(const std::string& touch);
// A capacitive controller model; nullptr for kResistive and kNone.
std::unique_ptr<TouchController> make_touch_controller(TouchModel model, VirtualClock& clock, TouchPins pins);

}  // namespace qor::sim
