#pragma once
// A broken slave on the touch panel's I2C bus: when the fault is on it holds
// SDA low and ignores SCL, so no number of clocks frees the line.

#include "sim/core/state_list.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

class BrokenI2cSlave {
 public:
  BrokenI2cSlave(GpioPort& port, int sda);

  // Test face.
  void hold_sda_low(bool held);
  bool holding_sda_low() const { return held_; }

  // The line's drive is the GPIO's state.
  void list_state(StateList& list) { list("held", held_); }

 private:
  GpioPort& port_;
  int sda_;
  int handle_;
  bool held_ = false;
};

}  // namespace qor::sim
