/*
 * Keeps the registers 0x8040 to 0x817F in one byte array, register r at index r - kBase. The bus
 * engine reaches them through read_register() and write_register(), and the common controller code
 * calls take_sample() when a report is due. The status byte is the handshake between the two
 * sides: take_sample() sets its ready bit, and the host's write of 0 makes room for the next
 * report. A configuration counts as applied only if its checksum fits when the fresh flag is
 * written.
 */
#include "sim/devices/touch/gt911.h"

namespace qor::sim {
namespace {

constexpr std::uint8_t kStatusReady = 0x80;
constexpr int kRecordBytes = 8;
constexpr std::uint8_t kTouchSize = 0x20;
// The controller's own configuration: version 0x41, 800 x 480 output, five points.
constexpr std::uint8_t kConfigVersion = 0x41;
constexpr std::uint16_t kRangeX = 800;
constexpr std::uint16_t kRangeY = 480;
constexpr std::uint8_t kPointLimit = 5;
// Product id "911", firmware 0x1060, vendor 0.
constexpr std::uint8_t kProductInfo[11] = {
    '9', '1', '1', 0, 0x60, 0x10, kRangeX & 0xFF, kRangeX >> 8, kRangeY & 0xFF, kRangeY >> 8, 0};

}  // namespace

Gt911::Gt911(VirtualClock& clock, TouchPins pins, Strap strap)
    : TouchController(strap == Strap::kFromIntLine ? "gt911" : "gt911-alt", clock, pins, 2),
      strap_(strap),
      address_(strap == Strap::kFromIntLine ? kAddress : kAlternateAddress) {
  Gt911::load_defaults();
}

void Gt911::load_defaults() {
  address_ = strap_ == Strap::kFromIntLine ? kAddress : kAlternateAddress;
  regs_.fill(0);
  std::uint8_t* config = &regs_[kRegConfig - kBase];
  config[0] = kConfigVersion;
  config[1] = kRangeX & 0xFF;
  config[2] = kRangeX >> 8;
  config[3] = kRangeY & 0xFF;
  config[4] = kRangeY >> 8;
  config[5] = kPointLimit;
  std::uint8_t sum = 0;
  for (int i = 0; i < kConfigBytes; ++i) sum = static_cast<std::uint8_t>(sum + config[i]);
  // Two's complement, so that configuration and checksum add up to 0 modulo 256: the defaults sum
  // to 0x4A, which gives 0xB6.
  regs_[kRegChecksum - kBase] = static_cast<std::uint8_t>(~sum + 1);
  for (std::size_t i = 0; i < sizeof kProductInfo; ++i) regs_[kRegProductId - kBase + i] = kProductInfo[i];
}

void Gt911::reset_released(bool irq_level) {
  // The INT level at the rising edge of reset straps the address.
  if (strap_ == Strap::kFromIntLine) address_ = irq_level ? kAlternateAddress : kAddress;
  // Only the status is cleared: a configuration the host wrote outlives a reset, but not a
  // power_on(), which loads the defaults.
  regs_[kRegStatus - kBase] = 0;
}

std::array<std::uint8_t, Gt911::kConfigBytes> Gt911::config() const {
  std::array<std::uint8_t, kConfigBytes> out{};
  for (int i = 0; i < kConfigBytes; ++i) out[static_cast<std::size_t>(i)] = regs_[kRegConfig - kBase + i];
  return out;
}

bool Gt911::config_checksum_ok() const {
  std::uint8_t sum = 0;
  // Runs one byte past the configuration, since 0x8047 + 184 is 0x80FF, the checksum itself.
  for (int i = 0; i <= kConfigBytes; ++i) sum = static_cast<std::uint8_t>(sum + regs_[kRegConfig - kBase + i]);
  return sum == 0;
}

std::uint8_t Gt911::read_register(std::uint16_t reg) {
  if (reg < kBase || reg >= kEnd) return 0;
  return regs_[reg - kBase];
}

void Gt911::write_register(std::uint16_t reg, std::uint8_t value) {
  if (reg < kBase || reg >= kEnd) return;
  // Product information and the point records are read-only.
  if (reg >= kRegProductId && reg < kRegStatus) return;
  if (reg >= kRegPoints) return;
  regs_[reg - kBase] = value;
  if (reg == kRegConfigFresh && value != 0 && config_checksum_ok()) ++configs_applied_;
}

void Gt911::take_sample(const std::array<Finger, kMaxFingers>& fingers) {
  std::uint8_t& status = regs_[kRegStatus - kBase];
  if (status & kStatusReady) return;  // the host has not taken the last report
  int count = 0;
  for (int id = 0; id < kMaxFingers; ++id) {
    const Finger& finger = fingers[static_cast<std::size_t>(id)];
    if (!finger.down) continue;
    // Records are packed without gaps: fingers 0 and 2 fill records 0 and 1, and the status
    // becomes 0x82. Five records end at 0x8176, inside the array.
    std::uint8_t* record = &regs_[kRegPoints - kBase + kRecordBytes * count];
    const auto x = static_cast<std::uint16_t>(finger.x);
    const auto y = static_cast<std::uint16_t>(finger.y);
    record[0] = static_cast<std::uint8_t>(id);
    record[1] = x & 0xFF;
    record[2] = static_cast<std::uint8_t>(x >> 8);
    record[3] = y & 0xFF;
    record[4] = static_cast<std::uint8_t>(y >> 8);
    record[5] = kTouchSize;
    record[6] = 0;
    record[7] = 0;
    ++count;
  }
  status = static_cast<std::uint8_t>(kStatusReady | count);
}

// Replaces even a report the host has not taken yet, and gives no interrupt pulse.
void Gt911::force_report(std::uint8_t status_byte, const std::array<std::uint8_t, 40>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) regs_[kRegPoints - kBase + i] = records[i];
  regs_[kRegStatus - kBase] = status_byte;
}

}  // namespace qor::sim
