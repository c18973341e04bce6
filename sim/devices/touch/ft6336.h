#pragma once
// FT6336 model: 8-bit registers. 0x02 holds the number of points; two point
// records of six bytes from 0x03 (XH with the event flag, XL, YH with the touch
// id, YL, weight, area). Identification at 0xA3 (chip), 0xA6 (firmware),
// 0xA8 (vendor). The registers show the latest sample.

#include <array>
#include <cstdint>

#include "sim/devices/touch/touch_controller.h"

namespace qor::sim {

class Ft6336 : public TouchController {
 public:
  static constexpr std::uint8_t kAddress = 0x38;
  static constexpr std::uint8_t kAlternateAddress = 0x48;

  Ft6336(VirtualClock& clock, TouchPins pins, std::uint8_t address);

  std::uint8_t address() const override { return address_; }
  // Test face: sets registers as if sampled.
  void poke(std::uint8_t reg, std::uint8_t value) { regs_[reg] = value; }

 protected:
  std::uint8_t read_register(std::uint16_t reg) override { return regs_[reg & 0xFF]; }
  void write_register(std::uint16_t reg, std::uint8_t value) override;
  void take_sample(const std::array<Finger, kMaxFingers>& fingers) override;
  void load_defaults() override;
  void list_chip_state(StateList& list) override { list("address", address_)("registers", regs_); }

 private:
  std::uint8_t address_;
  std::array<std::uint8_t, 256> regs_{};
};

}  // namespace qor::sim
