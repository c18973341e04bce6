#pragma once
// GT911 model: 16-bit registers. Answers at 0x5D or 0x14, chosen by the INT
// level when the reset is released (the alternative part answers only at 0x14).
// Registers: command 0x8040, configuration 0x8047..0x80FE with its checksum at
// 0x80FF and the fresh flag at 0x8100, product information from 0x8140, the
// status 0x814E (bit 7 buffer ready, bits 3..0 points) and 8-byte point records
// from 0x814F (track id, X, Y, size, reserved; read-only). A new report is latched only
// after the host has written 0 to the status.

#include <array>
#include <cstdint>

#include "sim/devices/touch/touch_controller.h"

namespace qor::sim {

class Gt911 : public TouchController {
 public:
  enum class Strap { kFromIntLine, kAlternateOnly };
  static constexpr std::uint8_t kAddress = 0x5D;
  static constexpr std::uint8_t kAlternateAddress = 0x14;
  static constexpr std::uint16_t kRegCommand = 0x8040;
  static constexpr std::uint16_t kRegConfig = 0x8047;
  static constexpr std::uint16_t kRegChecksum = 0x80FF;
  static constexpr std::uint16_t kRegConfigFresh = 0x8100;
  static constexpr std::uint16_t kRegProductId = 0x8140;
  static constexpr std::uint16_t kRegStatus = 0x814E;
  static constexpr std::uint16_t kRegPoints = 0x814F;
  static constexpr int kConfigBytes = 184;

  Gt911(VirtualClock& clock, TouchPins pins, Strap strap);

  std::uint8_t address() const override { return address_; }

  // Test face.
  std::uint8_t status() const { return regs_[kRegStatus - kBase]; }
  std::uint8_t command() const { return regs_[kRegCommand - kBase]; }
  // The configuration as the controller holds it, and whether its checksum fits.
  std::array<std::uint8_t, kConfigBytes> config() const;
  bool config_checksum_ok() const;
  std::uint64_t configs_applied() const { return configs_applied_; }
  // Puts a raw status byte and point records in place, as if sampled.
  void force_report(std::uint8_t status_byte, const std::array<std::uint8_t, 40>& records);

 protected:
  std::uint8_t read_register(std::uint16_t reg) override;
  void write_register(std::uint16_t reg, std::uint8_t value) override;
  void take_sample(const std::array<Finger, kMaxFingers>& fingers) override;
  void reset_released(bool irq_level) override;
  void load_defaults() override;
  void list_chip_state(StateList& list) override {
    list("address", address_)("registers", regs_)("configs_applied", configs_applied_);
  }

 private:
  static constexpr std::uint16_t kBase = 0x8040;
  static constexpr std::uint16_t kEnd = 0x8180;

  Strap strap_;
  std::uint8_t address_;
  std::array<std::uint8_t, kEnd - kBase> regs_{};
  std::uint64_t configs_applied_ = 0;
};

}  // namespace qor::sim
