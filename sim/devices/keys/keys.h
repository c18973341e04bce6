#pragma once
// The board's two push buttons, KEY1 (mode) and KEY2 (step), on the pins the
// board wires them to. A pressed key drives its pin high; a released one
// leaves it to the board's pull-down.

#include <cstdint>

#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/state_list.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

enum class Key : std::uint8_t { kMode, kStep };

class Keys : public CounterSource, public EventOwner {
 public:
  Keys(VirtualClock& clock, GpioPort& mode_port, int mode_pin, GpioPort& step_port, int step_pin);
  ~Keys() { clock_.remove_owner(owner_); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Test face.
  void set(Key key, bool pressed);
  bool pressed(Key key) const { return key_(key).pressed; }
  // Pressed now, released after `duration`. With `bounces` > 0 the contact first
  // chatters: that many release/press pairs, `bounce_interval` apart.
  void press_for(Key key, Ticks duration, unsigned bounces = 0, Ticks bounce_interval = from_us(200));
  std::uint64_t presses(Key key) const { return key_(key).presses; }
  Counters counters() const override {
    return {{"mode_presses", presses(Key::kMode)}, {"step_presses", presses(Key::kStep)}};
  }

  // The pins' drives are the GPIO's state; the keys keep what they know of them.
  void list_state(StateList& list) { list("mode", mode_)("step", step_); }
  void on_clock_event(std::uint32_t kind, std::uint64_t key) override;

 private:
  struct Button {
    GpioPort* port = nullptr;
    int pin = 0;
    int handle = 0;
    bool pressed = false;
    std::uint64_t presses = 0;

    void list_state(StateList& list) { list("pressed", pressed)("presses", presses); }
  };
  // What a key's pending event does.
  enum Event : std::uint32_t { kRelease, kBounceOpen, kBounceClose };
  Button& key_(Key key) { return key == Key::kMode ? mode_ : step_; }
  const Button& key_(Key key) const { return key == Key::kMode ? mode_ : step_; }

  VirtualClock& clock_;
  VirtualClock::OwnerId owner_;
  Button mode_;
  Button step_;
};

}  // namespace qor::sim
