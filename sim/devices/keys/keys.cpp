/*
 * Drives the two button pins high or back to pull-down, at once or through clock events that
 * replay contact chatter and the later release.
 */
#include "sim/devices/keys/keys.h"

namespace qor::sim {

Keys::Keys(VirtualClock& clock, GpioPort& mode_port, int mode_pin, GpioPort& step_port, int step_pin)
    : clock_(clock),
      owner_(clock.add_owner("keys", *this)),
      mode_{&mode_port, mode_pin, mode_port.attach(mode_pin, "KEY1")},
      step_{&step_port, step_pin, step_port.attach(step_pin, "KEY2")} {
  set(Key::kMode, false);
  set(Key::kStep, false);
}

void Keys::set(Key key, bool pressed) {
  Button& button = key_(key);
  // Counts only the change to pressed, so setting a held key again adds nothing.
  if (pressed && !button.pressed) ++button.presses;
  button.pressed = pressed;
  button.port->drive(button.pin, button.handle, pressed ? Drive::kHigh : Drive::kPullDown);
}

void Keys::press_for(Key key, Ticks duration, unsigned bounces, Ticks bounce_interval) {
  set(key, true);
  const auto arg = static_cast<std::uint64_t>(key);
  Ticks at = clock_.now();
  // Two bounces 200 us apart open at 200 and 600 us and close at 400 and 800 us; the release is
  // timed from the press, not from the last bounce.
  for (unsigned i = 0; i < bounces; ++i) {
    at += bounce_interval;
    clock_.schedule_at(at, owner_, kBounceOpen, arg);
    at += bounce_interval;
    clock_.schedule_at(at, owner_, kBounceClose, arg);
  }
  clock_.schedule_at(clock_.now() + duration, owner_, kRelease, arg);
}

void Keys::on_clock_event(std::uint32_t kind, std::uint64_t key) {
  const Key which = static_cast<Key>(key);
  Button& button = key_(which);
  switch (kind) {
    case kBounceOpen:
      // Chatter moves only the pin, so one press stays one count.
      button.port->drive(button.pin, button.handle, Drive::kPullDown);
      break;
    case kBounceClose:
      button.port->drive(button.pin, button.handle, Drive::kHigh);
      break;
    default:
      set(which, false);
      break;
  }
}

}  // namespace qor::sim
