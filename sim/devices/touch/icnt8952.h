#pragma once
// ICNT8952 model at 0x48: 16-bit registers from 0x1000 (gesture, point count,
// point id, X low/high, Y low/high, pressure, event id, reserved), chip id at
// 0x000A. The registers show the latest sample; pressure 0 means no touch.

#include <array>
#include <cstdint>

#include "sim/devices/touch/touch_controller.h"

namespace qor::sim {

class Icnt8952 : public TouchController {
 public:
  static constexpr std::uint8_t kAddress = 0x48;
  static constexpr std::uint16_t kRegReport = 0x1000;
  static constexpr int kReportBytes = 16;

  Icnt8952(VirtualClock& clock, TouchPins pins);

  std::uint8_t address() const override { return kAddress; }
  void poke(int index, std::uint8_t value) { report_[static_cast<std::size_t>(index)] = value; }

 protected:
  std::uint8_t read_register(std::uint16_t reg) override;
  void write_register(std::uint16_t, std::uint8_t) override {}
  void take_sample(const std::array<Finger, kMaxFingers>& fingers) override;
  void load_defaults() override { report_.fill(0); }
  void list_chip_state(StateList& list) override { list("report", report_); }

 private:
  std::array<std::uint8_t, kReportBytes> report_{};
};

}  // namespace qor::sim
