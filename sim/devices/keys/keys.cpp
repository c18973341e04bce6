#include "sim/devices/keys/keys.h"

namespace qor::sim {

Keys::Keys(VirtualClock& clock, GpioPort& mode_port, int mode_pin, GpioPort& step_port, int step_pin)
    : clock_(clock),
      mode_{&mode_port, mode_pin, mode_port.attach(mode_pin, "KEY1")},
      step_{&step_port, step_pin, step_port.attach(step_pin, "KEY2")} {
  set(Key::kMode, false);
  set(Key::kStep, false);
}

void Keys::set(Key key, bool pressed) {
  Button& button = key_(key);
  if (pressed && !button.pressed) ++button.presses;
  button.pressed = pressed;
  button.port->drive(button.pin, button.handle, pressed ? Drive::kHigh : Drive::kPullDown);
}

void Keys::press_for(Key key, Ticks duration, unsigned bounces, Ticks bounce_interval) {
  set(key, true);
  Ticks at = clock_.now();
  for (unsigned i = 0; i < bounces; ++i) {
    at += bounce_interval;
    clock_.schedule_at(at, [this, key] { key_(key).port->drive(key_(key).pin, key_(key).handle, Drive::kPullDown); });
    at += bounce_interval;
    clock_.schedule_at(at, [this, key] { key_(key).port->drive(key_(key).pin, key_(key).handle, Drive::kHigh); });
  }
  clock_.schedule_at(clock_.now() + duration, [this, key] { set(key, false); });
}

}  // namespace qor::sim
