#pragma once
// CST9220 model at 0x5A: 16-bit registers. Writing the register address 0xD109
// selects report mode; the 30-byte report sits at 0xD000 (byte 0: id << 4 |
// event 6, bytes 1..3: 12-bit X and Y, byte 4 pressure, byte 5: bit 7 button,
// bits 3..0 count, byte 6 the marker 0xAB). Writing 0xAB to 0xD000 (the bytes
// D0 00 AB) acknowledges it once it has been read; a new report is latched
// only after that.

#include <array>
#include <cstdint>

#include "sim/devices/touch/touch_controller.h"

namespace qor::sim {

class Cst9220 : public TouchController {
 public:
  static constexpr std::uint8_t kAddress = 0x5A;
  static constexpr std::uint16_t kRegReport = 0xD000;
  static constexpr std::uint16_t kCmdReportMode = 0xD109;
  static constexpr int kReportBytes = 30;

  Cst9220(VirtualClock& clock, TouchPins pins);

  std::uint8_t address() const override { return kAddress; }
  // Test face.
  bool report_mode() const { return report_mode_; }
  std::uint64_t acknowledges_seen() const { return acks_; }
  void force_report(const std::array<std::uint8_t, kReportBytes>& report);

 protected:
  std::uint8_t read_register(std::uint16_t reg) override;
  void write_register(std::uint16_t reg, std::uint8_t value) override;
  void pointer_set(std::uint16_t reg) override;
  void take_sample(const std::array<Finger, kMaxFingers>& fingers) override;
  void load_defaults() override;
  void list_chip_state(StateList& list) override {
    list("report", report_)("pending", pending_)("report_read", report_read_)("report_mode", report_mode_);
    list("acknowledges", acks_);
  }

 private:
  std::array<std::uint8_t, kReportBytes> report_{};
  bool pending_ = false;
  bool report_read_ = false;  // the pending report has been read since it was latched
  bool report_mode_ = false;
  std::uint64_t acks_ = 0;
};

}  // namespace qor::sim
