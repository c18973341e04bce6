/*
 * Joins the SDA pin as an extra driver that a test can make pull the line low or let go.
 */
#include "sim/devices/touch/broken_i2c_slave.h"

namespace qor::sim {

BrokenI2cSlave::BrokenI2cSlave(GpioPort& port, int sda)
    : port_(port), sda_(sda), handle_(port.attach(sda, "broken i2c slave")) {}

void BrokenI2cSlave::hold_sda_low(bool held) {
  if (held == held_) return;
  held_ = held;
  port_.drive(sda_, handle_, held ? Drive::kOpenDrainLow : Drive::kNone);
}

}  // namespace qor::sim
