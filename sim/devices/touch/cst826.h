#pragma once
// CST826 model at 0x15: 8-bit registers. 0x01 gesture, 0x02 finger count,
// 0x03..0x06 the first point (XH with the event in bits 7..6, XL, YH, YL),
// chip id at 0xA7. The registers show the latest sample.

#include <array>
#include <cstdint>

#include "sim/devices/touch/touch_controller.h"

namespace qor::sim {

class Cst826 : public TouchController {
 public:
  static constexpr std::uint8_t kAddress = 0x15;

  Cst826(VirtualClock& clock, TouchPins pins);

  std::uint8_t address() const override { return kAddress; }
  void poke(std::uint8_t reg, std::uint8_t value) { regs_[reg] = value; }

 protected:
  std::uint8_t read_register(std::uint16_t reg) override { return regs_[reg & 0xFF]; }
  void write_register(std::uint16_t, std::uint8_t) override {}
  void take_sample(const std::array<Finger, kMaxFingers>& fingers) override;
  void load_defaults() override;
  void list_chip_state(StateList& list) override { list("registers", regs_); }

 private:
  std::array<std::uint8_t, 256> regs_{};
};

}  // namespace qor::sim
